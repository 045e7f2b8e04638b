// The thumbnailer on hostile previews: pictures a few kilobytes or
// megabytes declare at up to 2^28 pixels, thumbnailed in an address space
// that a whole decoded picture (a gigabyte) could not fit in. Each gives a
// thumbnail, built while the preview is decoded, or one dated line and
// status 1, leaving no output; a bomb within a moment of CPU time, and in
// the memory of a few rows, or of the budget for what cannot be streamed.
#include "child_process.hpp"
#include "bmp_encoder.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"
#include "extraction/decoders.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Room for the program, its libraries and what the thumbnailer may hold
// (64 MiB for what cannot be streamed, each of libjpeg's and libtiff's
// allocations as much), not for a 16384 x 16384 picture of 1 GiB.
#ifdef VELQUOR_SANITIZED
// AddressSanitizer reserves terabytes of address space for its shadow at
// start: the memory bound is the unsanitized run's to check.
constexpr std::uint64_t kAddressSpace = 0;
#else
constexpr std::uint64_t kAddressSpace = std::uint64_t{384} << 20;
#endif

// Every file costs at most a moment, whatever it claims: CPU time, the
// thumbnailer's and the system's for it. The sanitizers slow a run down
// several times over.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 6;
#else
constexpr int kSlowdown = 1;
#endif
constexpr std::chrono::milliseconds kMoment{1000};

// The most memory a run holds at once, the program itself included: where
// the preview is streamed, a few rows and the thumbnail; where it cannot be
// (rows in passes, a picture held whole by its decoder), the budget for
// that, and a little.
constexpr std::uint64_t kStreamed = std::uint64_t{16} << 20;
constexpr std::uint64_t kHeld = velquor::kThumbnailMemoryBudget + (std::uint64_t{8} << 20);

// The largest preview the thumbnailer takes (kMaxThumbnailPixels): in each
// decoder's slowest form, still a thumbnail within a moment; twice as wide,
// refused from its header.
constexpr std::uint32_t kLargest = 4096;
const std::string kTooLarge = "превью 8192x4096 пикселей, всего больше 16777216";

// The most memory a run of the thumbnailer on `drawing` held at once
// (peak_memory.c), in bytes, and how it ended.
struct Measured {
    std::optional<fixtures::Finished> finished;
    std::uint64_t peak = 0;
};
Measured measuredRun(const std::string& drawing, const std::string& out) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {};
    Measured measured;
    {
        fixtures::ChildProcess child({PEAK_MEMORY, VELQUOR_THUMBNAILER, "-s", "256", drawing, out},
                                     fixtures::environmentWithoutDisplay(),
                                     {.passFd = report[1], .addressSpace = kAddressSpace});
        ::close(report[1]);
        measured.finished = child.finish(std::chrono::seconds(60));
    }
    char text[32] = {};
    const ssize_t n = ::read(report[0], text, sizeof text - 1);
    ::close(report[0]);
    if (n > 0) measured.peak = std::strtoull(text, nullptr, 10) * 1024;
    return measured;
}

// Reading an archive's directory once, at most 1 MiB of it.
constexpr std::chrono::milliseconds kOneDirectoryRead{250};

struct Bomb {
    const char* name;
    std::function<std::string()> preview;
    std::string refusal; // empty: a white 256 x 256 thumbnail is expected; else a part of the one line
    std::chrono::milliseconds cpu = kMoment;                                           // the most CPU time it may cost
    std::function<std::string(std::string)> archive = [](std::string a) { return a; }; // the drawing, altered
    bool wholeDrawing = false;        // `preview` makes the drawing itself
    std::uint64_t memory = kStreamed; // the most memory the run may hold at once
};

// A BMP whose header is `bmp`'s with the 32-bit field at `at` set to `value`.
std::string withField(std::string bmp, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>(value >> (8 * i));
    return bmp;
}

// A drawing with a white 256 x 256 preview, then `directoryBytes` of
// central records (46 bytes each, naming nothing), then its last 64 KiB
// full of end records, each naming those bytes as a directory of as many
// entries as fit (at most 65535), which they do not fill exactly.
std::string endRecordsNaming(std::uint32_t directoryBytes) {
    std::string drawing = fixtures::drawingWith(fixtures::flatPng(256, 256, SPNG_COLOR_TYPE_GRAYSCALE, 8));
    const auto offset = static_cast<std::uint32_t>(drawing.size());
    std::string record(46, '\0');
    record.replace(0, 4, "PK\x01\x02");
    for (std::uint32_t n = 0; n + record.size() <= directoryBytes; n += record.size()) drawing += record;
    drawing.append(directoryBytes - (drawing.size() - offset), '\0');
    std::string end(22, '\0');
    end.replace(0, 4, "PK\x05\x06");
    const auto entries = std::min<std::uint32_t>(0xFFFF, directoryBytes / 46);
    for (int i = 0; i < 2; ++i) end[8 + i] = end[10 + i] = static_cast<char>(entries >> (8 * i));
    for (int i = 0; i < 4; ++i) {
        end[12 + i] = static_cast<char>(directoryBytes >> (8 * i));
        end[16 + i] = static_cast<char>(offset >> (8 * i));
    }
    for (std::size_t n = 0; n + end.size() <= 0xFFFF; n += end.size()) drawing += end;
    return drawing;
}

// A valid drawing whose central directory is a little under 1 MiB: the
// preview, then 4,200 empty entries of 200-byte names.
std::string drawingWithLargeDirectory() {
    std::vector<fixtures::ZipEntry> entries = {
        {"previews/thumbnail.png", fixtures::flatPng(256, 256, SPNG_COLOR_TYPE_GRAYSCALE, 8)}};
    for (int i = 0; i < 4200; ++i) {
        std::string name = "content/" + std::to_string(i) + "/";
        entries.push_back({name + std::string(200 - name.size(), 'x'), "", 0});
    }
    return fixtures::makeZip(entries);
}

TEST(ThumbnailBounds, HostilePreviewsGiveAThumbnailOrOneLine) {
    const std::vector<Bomb> bombs{
        {"PNG, 1-bit grey, 4096 x 4096",
         [] { return fixtures::flatPng(kLargest, kLargest, SPNG_COLOR_TYPE_GRAYSCALE, 1); }, ""},
        {"PNG, 16-bit RGBA, 4096 x 4096",
         [] { return fixtures::flatPng(kLargest, kLargest, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16); }, ""},
        {.name = "PNG, interlaced, 4096 x 4096",
         .preview = [] { return fixtures::flatPng(kLargest, kLargest, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, true); },
         .memory = kHeld},
        {"PNG, 1-bit grey, 8192 x 4096",
         [] { return fixtures::flatPng(2 * kLargest, kLargest, SPNG_COLOR_TYPE_GRAYSCALE, 1); }, kTooLarge},
        {"PNG, 1-bit grey, 16384 x 16384", [] { return fixtures::flatPng(16384, 16384, SPNG_COLOR_TYPE_GRAYSCALE, 1); },
         "превью 16384x16384 пикселей, всего больше 16777216"},
        {"PNG, RGBA, 16384 x 16384", [] { return fixtures::flatPng(16384, 16384, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8); },
         "превью 16384x16384 пикселей, всего больше 16777216"},
        {"PNG, interlaced, 16384 x 16384",
         [] { return fixtures::flatPng(16384, 16384, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, true); },
         "превью 16384x16384 пикселей, всего больше 16777216"},
        {"PNG, 8 chunks of 8 MiB of zeros before its pixels", [] { return fixtures::pngWithChunks(8, 8u << 20); },
         "png: unsupported feature: more than 4 MiB of chunks before the picture data"},
        {"PNG, 268435456 x 1", [] { return fixtures::flatPng(268435456, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1); },
         "превью 268435456x1 пикселей, сторона больше 65536"},
        {"PNG, 1 x 16777216", [] { return fixtures::flatPng(1, 16777216, SPNG_COLOR_TYPE_GRAYSCALE, 1); },
         "превью 1x16777216 пикселей, сторона больше 65536"},
        {.name = "JPEG, progressive, 4096 x 4096",
         .preview = [] { return fixtures::flatJpeg(kLargest, kLargest, JCS_RGB, true); },
         .memory = kHeld},
        {"JPEG, CMYK, 4096 x 4096", [] { return fixtures::flatJpeg(kLargest, kLargest, JCS_CMYK); }, ""},
        {"JPEG, baseline, 8192 x 4096", [] { return fixtures::flatJpeg(2 * kLargest, kLargest, JCS_RGB); }, kTooLarge},
        {"JPEG, progressive, declaring 16384 x 16384", [] { return fixtures::declaredProgressiveJpeg(16384, 16384); },
         "превью 16384x16384 пикселей, всего больше 16777216"},
        {"TIFF, deflated, tiles of 16, 4096 x 4096",
         [] { return fixtures::flatTiledTiff(kLargest, kLargest, 16, COMPRESSION_ADOBE_DEFLATE); }, ""},
        {"TIFF, deflated, one-row strips, 4096 x 4096",
         [] { return fixtures::flatTiff(kLargest, kLargest, 1, COMPRESSION_ADOBE_DEFLATE); }, ""},
        {"TIFF, deflated, one strip, 4096 x 4096",
         [] { return fixtures::flatTiff(kLargest, kLargest, kLargest, COMPRESSION_ADOBE_DEFLATE); }, ""},
        {"TIFF, 64 x 64, its strip past 63 MiB of padding",
         [] {
             return fixtures::paddedTiff(fixtures::flatTiff(64, 64, 64, COMPRESSION_ADOBE_DEFLATE), 63u << 20, true);
         },
         "tiff: unsupported feature: more than 4 MiB of the entry unused by the picture"},
        // Its directory (a million tiles' offsets and sizes) is read whole
        // before the size is known, within the budget.
        {.name = "TIFF, deflated, tiles of 16, 16384 x 16384",
         .preview = [] { return fixtures::flatTiledTiff(16384, 16384, 16, COMPRESSION_ADOBE_DEFLATE); },
         .refusal = "превью 16384x16384 пикселей, всего больше 16777216",
         .memory = kHeld},
        {"TIFF, deflated, one-row strips, 8192 x 4096",
         [] { return fixtures::flatTiff(2 * kLargest, kLargest, 1, COMPRESSION_ADOBE_DEFLATE); }, kTooLarge},
        // The archive's word is the limit: reading stops at the declared
        // size, where the entry does not end.
        {"PNG of 64 KiB declared as 1000 bytes",
         [] { return fixtures::flatPng(4096, 4096, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8); }, "zip: checksum error",
         kMoment,
         [](std::string a) { return fixtures::withDeclaredSize(std::move(a), "previews/thumbnail.png", 1000); }},
        // A drawing costs one directory read, however many end records its
        // tail holds: thousands of 22-byte checks, not a second (each
        // directory read and parsed took 7-9 s of CPU at 16 MiB, 0.7-1 s at
        // 1 MiB).
        {.name = "3,000 end records naming a 16 MiB directory",
         .preview = [] { return endRecordsNaming(16 << 20); },
         .refusal = "zip: the archive's directory is larger than 1 MiB",
         .cpu = kOneDirectoryRead,
         .wholeDrawing = true},
        {.name = "3,000 end records naming a 1 MiB directory",
         .preview = [] { return endRecordsNaming(1 << 20); },
         .refusal = "zip: not a valid zip file",
         .cpu = kOneDirectoryRead,
         .wholeDrawing = true},
        {.name = "a directory of 4,200 entries", .preview = drawingWithLargeDirectory, .wholeDrawing = true},
        {.name = "JPEG, progressive, 4096 x 4096, its AC scan 2,000 times",
         .preview = [] { return fixtures::repeatedScanJpeg(4096, 2000); },
         .refusal = "unsupported JPEG feature: more than 100 scans",
         .memory = kHeld},
        {.name = "JPEG, progressive, 4096 x 4096, its AC scan 20,000 times",
         .preview = [] { return fixtures::repeatedScanJpeg(4096, 20000); },
         .refusal = "unsupported JPEG feature: more than 100 scans",
         .memory = kHeld},
        {.name = "BMP entry, 24 bits, 4096 x 4096",
         .preview = [] { return fixtures::flatBmpDrawing(kLargest, kLargest); },
         .wholeDrawing = true},
        {.name = "BMP entry, 24 bits, 8192 x 4096",
         .preview = [] { return fixtures::flatBmpDrawing(2 * kLargest, kLargest); },
         .refusal = kTooLarge,
         .wholeDrawing = true},
        {.name = "BMP entry claiming 65535 x 65535",
         .preview =
             [] {
                 return fixtures::bmpDrawingWith(
                     fixtures::encodeBmp({.width = 65535, .height = 65535, .rows = {{1, 2, 3}}}));
             },
         .refusal = "bmp: unsupported feature: picture of 65535x65535 pixels is too large",
         .wholeDrawing = true},
        {.name = "BMP entry claiming 4096 x 4096, rows missing",
         .preview =
             [] {
                 return fixtures::bmpDrawingWith(
                     fixtures::encodeBmp({.width = kLargest, .height = kLargest, .rows = {{1, 2, 3}}}));
             },
         .refusal = "Ошибка: unexpected EOF",
         .wholeDrawing = true},
        {.name = "BMP entry with a header of 4 GB",
         .preview =
             [] {
                 return fixtures::bmpDrawingWith(
                     withField(fixtures::encodeBmp({.width = 1, .height = 1, .rows = {{1}}}), 14, 0xFFFFFFFF));
             },
         .refusal = "bmp: unsupported feature: header of 4294967295 bytes",
         .wholeDrawing = true},
        {.name = "BMP entry with its rows 4 GB on",
         .preview =
             [] {
                 return fixtures::bmpDrawingWith(
                     withField(fixtures::encodeBmp({.width = 1, .height = 1, .rows = {{1}}}), 10, 0xFFFFFFFF));
             },
         .refusal = "bmp: unsupported feature: more than 4 MiB between the header and the rows",
         .wholeDrawing = true},
        {.name = "BMP entry with its rows past 256 MiB of deflated zeros",
         .preview = [] { return fixtures::flatBmpDrawing(1, 1, 256u << 20); },
         .refusal = "bmp: unsupported feature: more than 4 MiB between the header and the rows",
         .wholeDrawing = true},
        {.name = "BMP entry with a table of 4294967295 colours",
         .preview =
             [] {
                 return fixtures::bmpDrawingWith(
                     fixtures::encodeBmp({.width = 1, .height = 1, .bits = 8, .coloursUsed = 0xFFFFFFFF}));
             },
         .refusal = "bmp: invalid format: colour table of 4294967295 entries",
         .wholeDrawing = true},
        {.name = "DISP chunk of 4 GB",
         .preview =
             [] {
                 return fixtures::riffDrawingWith(
                     fixtures::encodeBmp({.width = 1, .height = 1, .rows = {{1}}, .fileHeader = false}), 0xFFFFFFFF);
             },
         .refusal = "riff: invalid format: DISP chunk of 4294967295 bytes",
         .wholeDrawing = true},
        {.name = "DISP chunk's DIB claiming 4096 x 4096 within its 60 bytes",
         .preview =
             [] {
                 return fixtures::riffDrawingWith(
                     fixtures::encodeBmp({.width = kLargest, .height = kLargest, .rows = {{1}}, .fileHeader = false}));
             },
         .refusal = "Ошибка: unexpected EOF",
         .wholeDrawing = true},
    };
    const fixtures::TempDir dir;
    for (const Bomb& bomb : bombs) {
        SCOPED_TRACE(bomb.name);
        const fixtures::TempFile drawing(bomb.wholeDrawing ? bomb.preview()
                                                           : bomb.archive(fixtures::drawingWith(bomb.preview())));
        const fs::path out = dir.path() / "out.png";
        const Measured run = measuredRun(drawing.path(), out.string());
        const auto& finished = run.finished;
        ASSERT_TRUE(finished.has_value()) << "still running after a minute";
        const fixtures::Ending ending{finished->exited, finished->code};
        EXPECT_LE(finished->cpu, bomb.cpu * kSlowdown) << "CPU time";
        if (kAddressSpace != 0) {
            EXPECT_LE(run.peak, bomb.memory) << "memory held at once";
        }
        std::printf("%-60s %6lld ms CPU %6llu KiB\n", bomb.name, static_cast<long long>(finished->cpu.count() / 1000),
                    static_cast<unsigned long long>(run.peak >> 10));
        if (bomb.refusal.empty()) {
            ASSERT_EQ(ending, fixtures::exitedWith(0)) << finished->err;
            fixtures::MemoryReader reader(fixtures::readFile(out));
            const auto thumbnail = velquor::decodePng(reader);
            ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error();
            EXPECT_EQ(thumbnail->width, 256u);
            EXPECT_EQ(thumbnail->height, 256u);
            std::size_t off = 0;
            for (const std::uint8_t v : thumbnail->rgba) off += v != 255;
            EXPECT_EQ(off, 0u) << "channels not white";
            fs::remove(out);
        } else {
            EXPECT_EQ(ending, fixtures::exitedWith(1));
            const std::string& err = finished->err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find("Ошибка: "), std::string::npos) << err;
            EXPECT_NE(err.find(bomb.refusal), std::string::npos) << err;
            EXPECT_FALSE(fs::exists(out) && fs::file_size(out) > 0);
        }
    }
}

// The viewer on the same kind of previews: it decodes before it looks for
// a window, so without a display a picture it takes ends, once decoded,
// with the line that no display is set, and one it refuses with its own.
// The largest it takes, in each decoder's slowest form, within a few
// seconds; everything it refuses within a moment. Each row's `refusal` is
// a part of the one line it ends with.
TEST(ViewerBounds, HostilePreviewsAreShownOrRefusedInOneLine) {
    constexpr std::chrono::milliseconds kLargestPicture{3000};
    const std::string shown = "не задан DISPLAY";
    const std::string tooLarge =
        "пикселей слишком велико: просмотр показывает до 33554432 пикселей, до 65536 по стороне";
    const std::vector<Bomb> bombs{
        {"PNG, 1-bit grey, 8192 x 4096", [] { return fixtures::flatPng(8192, 4096, SPNG_COLOR_TYPE_GRAYSCALE, 1); },
         shown, kLargestPicture},
        {"PNG, 16-bit RGBA, 8192 x 4096",
         [] { return fixtures::flatPng(8192, 4096, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16); }, shown, kLargestPicture},
        {"PNG, interlaced, 8192 x 4096",
         [] { return fixtures::flatPng(8192, 4096, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, true); }, shown,
         kLargestPicture},
        {"JPEG, progressive, 8192 x 4096", [] { return fixtures::flatJpeg(8192, 4096, JCS_RGB, true); }, shown,
         kLargestPicture},
        {"JPEG, CMYK, 8192 x 4096", [] { return fixtures::flatJpeg(8192, 4096, JCS_CMYK); }, shown, kLargestPicture},
        {"TIFF, deflated, tiles of 16, 8192 x 4096",
         [] { return fixtures::flatTiledTiff(8192, 4096, 16, COMPRESSION_ADOBE_DEFLATE); }, shown, kLargestPicture},
        {"TIFF, deflated, one-row strips, 8192 x 4096",
         [] { return fixtures::flatTiff(8192, 4096, 1, COMPRESSION_ADOBE_DEFLATE); }, shown, kLargestPicture},
        {"PNG, 1-bit grey, 16384 x 16384", [] { return fixtures::flatPng(16384, 16384, SPNG_COLOR_TYPE_GRAYSCALE, 1); },
         "превью 16384x16384 " + tooLarge},
        {"PNG, 1-bit grey, 8192 x 4097", [] { return fixtures::flatPng(8192, 4097, SPNG_COLOR_TYPE_GRAYSCALE, 1); },
         "превью 8192x4097 " + tooLarge},
        {"PNG, 1 x 268435456", [] { return fixtures::flatPng(1, 268435456, SPNG_COLOR_TYPE_GRAYSCALE, 1); },
         "превью 1x268435456 " + tooLarge},
        {"PNG, 65537 x 1", [] { return fixtures::flatPng(65537, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1); },
         "превью 65537x1 " + tooLarge},
        {"PNG, 8 chunks of 8 MiB of zeros before its pixels", [] { return fixtures::pngWithChunks(8, 8u << 20); },
         "png: unsupported feature: more than 4 MiB of chunks before the picture data"},
        {"JPEG, progressive, 16384 x 16384", [] { return fixtures::declaredProgressiveJpeg(16384, 16384); },
         "превью 16384x16384 " + tooLarge},
    };
    for (const Bomb& bomb : bombs) {
        SCOPED_TRACE(bomb.name);
        const fixtures::TempFile drawing(fixtures::drawingWith(bomb.preview()));
        fixtures::ChildProcess child({VELQUOR_BINARY, drawing.path()}, fixtures::environmentWithoutDisplay());
        const auto finished = child.finish(60s);
        ASSERT_TRUE(finished.has_value()) << "still running after a minute";
        EXPECT_LE(finished->cpu, bomb.cpu * kSlowdown) << "CPU time";
        std::printf("%-60s %6lld ms CPU\n", bomb.name, static_cast<long long>(finished->cpu.count() / 1000));
        EXPECT_EQ(fixtures::Ending(finished->exited, finished->code), fixtures::exitedWith(1));
        const std::string& err = finished->err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(bomb.refusal), std::string::npos) << err;
    }
}

} // namespace
