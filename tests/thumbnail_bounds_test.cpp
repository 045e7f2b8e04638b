// The thumbnailer on hostile previews: pictures a few kilobytes or
// megabytes declare at up to 2^28 pixels, thumbnailed in an address space
// that a whole decoded picture (a gigabyte) could not fit in. Each gives a
// thumbnail, built while the preview is decoded, or one dated line and
// status 1, leaving no output; a bomb within a moment of CPU time.
#include "child_process.hpp"
#include "bmp_encoder.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"
#include "extraction/decoders.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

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
// A legitimate preview of 2^28 pixels is decoded whole to be averaged
// down: seconds, not a moment, but well within the thumbnailer's CPU limit.
constexpr std::chrono::milliseconds kWholeGigabyte{6000};
// Reading an archive's directory once, at most 1 MiB of it.
constexpr std::chrono::milliseconds kOneDirectoryRead{250};

struct Bomb {
    const char* name;
    std::function<std::string()> preview;
    std::string refusal; // empty: a white 256 x 256 thumbnail is expected; else a part of the one line
    std::chrono::milliseconds cpu = kMoment; // the most CPU time it may cost
    std::function<std::string(std::string)> archive = [](std::string a) { return a; }; // the drawing, altered
    bool wholeDrawing = false; // `preview` makes the drawing itself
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
        {"PNG, RGBA, 16384 x 16384", [] { return fixtures::flatPng(16384, 16384, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8); },
         "", kWholeGigabyte},
        {"PNG, interlaced, 16384 x 16384",
         [] { return fixtures::flatPng(16384, 16384, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, true); },
         "требует больше 64 МиБ"},
        {"PNG, 268435456 x 1", [] { return fixtures::flatPng(268435456, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1); },
         "превью 268435456x1 пикселей, сторона больше 65536"},
        {"PNG, 1 x 16777216", [] { return fixtures::flatPng(1, 16777216, SPNG_COLOR_TYPE_GRAYSCALE, 1); },
         "превью 1x16777216 пикселей, сторона больше 65536"},
        {"JPEG, baseline, 16384 x 16384", [] { return fixtures::flatJpeg(16384, 16384, JCS_RGB); }, "", kWholeGigabyte},
        {"JPEG, progressive, declaring 16384 x 16384", [] { return fixtures::declaredProgressiveJpeg(16384, 16384); },
         "unsupported JPEG feature: decoding needs more than 64 MiB"},
        {"TIFF, deflated, one-row strips, 16384 x 16384",
         [] { return fixtures::flatTiff(16384, 16384, 1, COMPRESSION_ADOBE_DEFLATE); }, "", kWholeGigabyte},
        {"TIFF, deflated, strips of 256 rows, 16384 x 16384",
         [] { return fixtures::flatTiff(16384, 16384, 256, COMPRESSION_ADOBE_DEFLATE); }, "", kWholeGigabyte},
        {"TIFF, deflated, one strip, 16384 x 16384",
         [] { return fixtures::flatTiff(16384, 16384, 16384, COMPRESSION_ADOBE_DEFLATE); }, "", kWholeGigabyte},
        {"TIFF, deflated, tiles of 256, 16384 x 16384",
         [] { return fixtures::flatTiledTiff(16384, 16384, 256, COMPRESSION_ADOBE_DEFLATE); }, "", kWholeGigabyte},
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
        {.name = "3,000 end records naming a 16 MiB directory", .preview = [] { return endRecordsNaming(16 << 20); },
         .refusal = "zip: the archive's directory is larger than 1 MiB", .cpu = kOneDirectoryRead, .wholeDrawing = true},
        {.name = "3,000 end records naming a 1 MiB directory", .preview = [] { return endRecordsNaming(1 << 20); },
         .refusal = "zip: not a valid zip file", .cpu = kOneDirectoryRead, .wholeDrawing = true},
        {.name = "a directory of 4,200 entries", .preview = drawingWithLargeDirectory, .wholeDrawing = true},
        {"JPEG, progressive, 4096 x 4096, its AC scan 2,000 times", [] { return fixtures::repeatedScanJpeg(4096, 2000); },
         "unsupported JPEG feature: more than 100 scans"},
        {"JPEG, progressive, 4096 x 4096, its AC scan 20,000 times",
         [] { return fixtures::repeatedScanJpeg(4096, 20000); }, "unsupported JPEG feature: more than 100 scans"},
        {.name = "BMP entry, 24 bits, 16384 x 16384", .preview = [] { return fixtures::flatBmpDrawing(16384, 16384); },
         .cpu = kWholeGigabyte, .wholeDrawing = true},
        {.name = "BMP entry claiming 65535 x 65535",
         .preview = [] { return fixtures::bmpDrawingWith(fixtures::encodeBmp({.width = 65535, .height = 65535, .rows = {{1, 2, 3}}})); },
         .refusal = "bmp: unsupported feature: picture of 65535x65535 pixels is too large", .wholeDrawing = true},
        {.name = "BMP entry claiming 16384 x 16384, rows missing",
         .preview = [] { return fixtures::bmpDrawingWith(fixtures::encodeBmp({.width = 16384, .height = 16384, .rows = {{1, 2, 3}}})); },
         .refusal = "Ошибка: unexpected EOF", .wholeDrawing = true},
        {.name = "BMP entry with a header of 4 GB",
         .preview = [] { return fixtures::bmpDrawingWith(withField(fixtures::encodeBmp({.width = 1, .height = 1, .rows = {{1}}}), 14, 0xFFFFFFFF)); },
         .refusal = "bmp: unsupported feature: header of 4294967295 bytes", .wholeDrawing = true},
        {.name = "BMP entry with its rows 4 GB on",
         .preview = [] { return fixtures::bmpDrawingWith(withField(fixtures::encodeBmp({.width = 1, .height = 1, .rows = {{1}}}), 10, 0xFFFFFFFF)); },
         .refusal = "Ошибка: unexpected EOF", .wholeDrawing = true},
        {.name = "BMP entry with a table of 4294967295 colours",
         .preview = [] { return fixtures::bmpDrawingWith(fixtures::encodeBmp({.width = 1, .height = 1, .bits = 8, .coloursUsed = 0xFFFFFFFF})); },
         .refusal = "bmp: invalid format: colour table of 4294967295 entries", .wholeDrawing = true},
        {.name = "DISP chunk of 4 GB",
         .preview = [] { return fixtures::riffDrawingWith(fixtures::encodeBmp({.width = 1, .height = 1, .rows = {{1}}, .fileHeader = false}), 0xFFFFFFFF); },
         .refusal = "riff: invalid format: DISP chunk of 4294967295 bytes", .wholeDrawing = true},
        {.name = "DISP chunk's DIB claiming 16384 x 16384 within its 60 bytes",
         .preview = [] { return fixtures::riffDrawingWith(fixtures::encodeBmp({.width = 16384, .height = 16384, .rows = {{1}}, .fileHeader = false})); },
         .refusal = "Ошибка: unexpected EOF", .wholeDrawing = true},
    };
    const fixtures::TempDir dir;
    for (const Bomb& bomb : bombs) {
        SCOPED_TRACE(bomb.name);
        const fixtures::TempFile drawing(bomb.wholeDrawing ? bomb.preview()
                                                           : bomb.archive(fixtures::drawingWith(bomb.preview())));
        const fs::path out = dir.path() / "out.png";
        fixtures::ChildProcess child({VELQUOR_THUMBNAILER, "-s", "256", drawing.path(), out.string()},
                                     fixtures::environmentWithoutDisplay(), {.addressSpace = kAddressSpace});
        const auto finished = child.finish(60s);
        ASSERT_TRUE(finished.has_value()) << "still running after a minute";
        const fixtures::Ending ending{finished->exited, finished->code};
        EXPECT_LE(finished->cpu, bomb.cpu * kSlowdown) << "CPU time";
        std::printf("%-60s %6lld ms CPU\n", bomb.name, static_cast<long long>(finished->cpu.count() / 1000));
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

} // namespace
