// velquor-thumbnailer from the outside: the PNG it writes for each size,
// its failures and what it leaves behind; and, from the Debian package
// unpacked by make_test_package.sh, the file managers' own services finding
// the installed thumbnailer: GNOME's thumbnail factory running it in its
// sandbox, as GNOME Files does, and tumbler, as Thunar does.
#include "child_process.hpp"
#include "dialog_session.hpp"
#include "bmp_encoder.hpp"
#include "fixtures.hpp"
#include "extraction/decoders.hpp"
#include "extraction/preview.hpp"
#include "extraction/zip_archive.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fixtures::ChildProcess;
using fixtures::Environment;
using fixtures::TempDir;

const std::string kThumbnailer = VELQUOR_THUMBNAILER;
const std::string kViewer = VELQUOR_BINARY;

fixtures::Finished run(const std::vector<std::string>& argv,
                       const Environment& env = fixtures::environmentWithoutDisplay()) {
    ChildProcess child(argv, env);
    // Tumbler's queue of every drawing, a 16384-pixel bomb among them, twice:
    // a minute or more on a loaded machine.
    auto finished = child.finish(150s);
    if (!finished) throw std::runtime_error(argv[0] + " did not finish within 150 seconds");
    return *finished;
}

fixtures::Finished thumbnail(const std::string& size, const std::string& input, const std::string& output) {
    return run({kThumbnailer, "-s", size, input, output});
}

// The message of a single dated report line ("YYYY/MM/DD HH:MM:SS message\n"),
// or what is wrong with `err`.
using fixtures::reportedMessage;

std::set<std::string> filesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// What a failed run may leave where OUTPUT was to go: OUTPUT empty, or
// nothing; never a part of a picture, never a file beside it.
testing::AssertionResult leftEmptyOrAbsent(const fs::path& output) {
    const auto files = filesIn(output.parent_path());
    if (files.empty()) return testing::AssertionSuccess();
    if (files != std::set<std::string>{output.filename().string()}) {
        std::string names;
        for (const auto& name : files) names += " " + name;
        return testing::AssertionFailure() << "left in " << output.parent_path() << ":" << names;
    }
    if (const auto size = fs::file_size(output); size != 0)
        return testing::AssertionFailure() << output << " holds " << size << " bytes";
    return testing::AssertionSuccess();
}

// An 8-bit RGBA PNG decoded; fails the test when the file is anything else.
velquor::Image readThumbnail(const fs::path& path) {
    const std::string png = fixtures::readFile(path);
    // IHDR: bit depth at byte 24, colour type at byte 25.
    if (png.size() < 26 || png[24] != 8 || png[25] != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA)
        throw std::runtime_error(path.string() + " is not an 8-bit RGBA PNG");
    fixtures::MemoryReader reader(png);
    auto image = velquor::decodePng(reader);
    if (!image) throw std::runtime_error(path.string() + ": " + image.error());
    return std::move(*image);
}

struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The reference: each thumbnail pixel integrates the picture over the
// rectangle it covers, in floating point, colours weighed by alpha.
Pixels areaAverage(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba, std::uint32_t toWidth,
                   std::uint32_t toHeight) {
    Pixels out{toWidth, toHeight, std::vector<std::uint8_t>(std::size_t{toWidth} * toHeight * 4)};
    const double sx = double(width) / toWidth, sy = double(height) / toHeight;
    for (std::uint32_t oy = 0; oy < toHeight; ++oy)
        for (std::uint32_t ox = 0; ox < toWidth; ++ox) {
            const double x0 = ox * sx, x1 = (ox + 1) * sx, y0 = oy * sy, y1 = (oy + 1) * sy;
            double alpha = 0, colour[3] = {0, 0, 0};
            for (auto y = std::uint32_t(y0); y < std::min<double>(std::ceil(y1), height); ++y)
                for (auto x = std::uint32_t(x0); x < std::min<double>(std::ceil(x1), width); ++x) {
                    const double cover = (std::min(x1, x + 1.0) - std::max(x0, double(x))) *
                                         (std::min(y1, y + 1.0) - std::max(y0, double(y)));
                    const std::uint8_t* p = rgba + (std::size_t{y} * width + x) * 4;
                    alpha += cover * p[3];
                    for (int c = 0; c < 3; ++c) colour[c] += cover * p[3] * p[c];
                }
            std::uint8_t* q = &out.rgba[(std::size_t{oy} * toWidth + ox) * 4];
            for (int c = 0; c < 3; ++c) q[c] = alpha > 0 ? std::uint8_t(std::lround(colour[c] / alpha)) : 0;
            q[3] = std::uint8_t(std::lround(alpha / (sx * sy)));
        }
    return out;
}

// What a thumbnail of `size` must be: the preview itself when it fits,
// else its area average at the size that fits, aspect kept.
Pixels expectedThumbnail(const Pixels& preview, std::uint32_t size) {
    const std::uint32_t w = preview.width, h = preview.height;
    if (w <= size && h <= size) return preview;
    const std::uint32_t longer = std::max(w, h), shorter = std::min(w, h);
    const auto scaled = std::max<std::uint32_t>(1, std::uint32_t(std::lround(double(shorter) * size / longer)));
    return areaAverage(w, h, preview.rgba.data(), w >= h ? size : scaled, w >= h ? scaled : size);
}

Pixels expectedThumbnail(const velquor::Image& preview, std::uint32_t size) {
    return expectedThumbnail(Pixels{preview.width, preview.height, {preview.rgba.begin(), preview.rgba.end()}}, size);
}

std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
    return v;
}

// An uncompressed bottom-up DIB of 8 bits (with its table) or 24 bits, as
// the real drawings hold them, read here from its whole bytes: `rows` is
// where its rows begin.
Pixels dibPixels(const std::string& dib, std::size_t rows) {
    const std::uint32_t header = le32(dib, 0), width = le32(dib, 4), height = le32(dib, 8);
    const std::uint32_t bits = le32(dib, 14) & 0xFFFF;
    if (le32(dib, 16) != 0 || (bits != 8 && bits != 24) || height > 0x7FFFFFFF)
        throw std::runtime_error("a DIB of a form the corpus did not hold");
    const std::size_t stride = (std::size_t{width} * bits + 31) / 32 * 4;
    Pixels out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t at = rows + std::size_t{height - 1 - y} * stride;
            const std::size_t bgr = bits == 24 ? at + 3 * std::size_t{x}
                                               : header + 4 * std::size_t(static_cast<unsigned char>(dib.at(at + x)));
            std::uint8_t* p = &out.rgba[(std::size_t{y} * width + x) * 4];
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(dib.at(bgr + 2 - c));
            p[3] = 255;
        }
    return out;
}

// The picture a real drawing carries, read independently of the
// thumbnailer's own readers: the preview entry as the viewer decodes it;
// the BMP entry of an X4 to X6 drawing; a RIFF drawing's DISP chunk, whose
// DIB's rows follow its header and table (the 24-bit one has 1024 bytes
// after them that are no part of it).
// Nothing for a file that carries none of them.
std::optional<Pixels> carriedPicture(const fs::path& drawing) {
    const std::string file = fixtures::readFile(drawing);
    if (file.starts_with("RIFF")) {
        for (std::size_t at = 12; at + 8 <= file.size(); at += 8 + le32(file, at + 4) + (le32(file, at + 4) & 1))
            if (file.compare(at, 4, "DISP") == 0) {
                const std::string dib = file.substr(at + 12, le32(file, at + 4) - 4);
                const std::uint32_t bits = le32(dib, 14) & 0xFFFF, used = le32(dib, 32);
                const std::uint32_t colours = bits > 8 ? used : used != 0 ? used : 1u << bits;
                return dibPixels(dib, le32(dib, 0) + 4 * std::size_t{colours});
            }
        return std::nullopt;
    }
    if (const auto preview = velquor::loadCdrPreview(drawing))
        return Pixels{preview->width, preview->height, {preview->rgba.begin(), preview->rgba.end()}};
    auto archive = velquor::ZipArchive::open(drawing.string());
    for (std::uint64_t i = 0; archive && i < archive->entryCount(); ++i)
        if (archive->rawName(i) == "metadata/thumbnails/thumbnail.bmp") {
            auto entry = archive->openEntry(i);
            std::string bmp;
            std::array<unsigned char, 65536> buffer;
            for (auto n = entry->read(buffer); n && *n > 0; n = entry->read(buffer))
                bmp.append(reinterpret_cast<const char*>(buffer.data()), *n);
            return dibPixels(bmp.substr(14), le32(bmp, 10) - 14);
        }
    return std::nullopt;
}

// `rgba` (opaque) as a 24-bit BMP file or packed DIB, its rows bottom-up
// unless `topDown`.
std::string bmpOf(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba, bool topDown, bool file) {
    fixtures::BmpParams bmp{.width = int(w), .height = topDown ? -int(h) : int(h), .fileHeader = file};
    for (std::uint32_t i = 0; i < h; ++i) {
        const std::uint32_t y = topDown ? i : h - 1 - i;
        std::vector<std::uint8_t> row;
        for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 2; c >= 0; --c) row.push_back(rgba[(std::size_t{y} * w + x) * 4 + c]);
        bmp.rows.push_back(std::move(row));
    }
    return fixtures::encodeBmp(bmp);
}

// Same size, and no channel more than one step off the reference (rounding).
testing::AssertionResult matches(const velquor::Image& seen, const Pixels& expected) {
    if (seen.width != expected.width || seen.height != expected.height)
        return testing::AssertionFailure() << "size " << seen.width << "x" << seen.height << ", expected "
                                           << expected.width << "x" << expected.height;
    for (std::size_t i = 0; i < expected.rgba.size(); ++i)
        if (std::abs(int(seen.rgba[i]) - int(expected.rgba[i])) > 1)
            return testing::AssertionFailure()
                   << "pixel (" << i / 4 % expected.width << ", " << i / 4 / expected.width << ") channel " << i % 4
                   << " is " << int(seen.rgba[i]) << ", expected " << int(expected.rgba[i]);
    return testing::AssertionSuccess();
}

velquor::Image loadImage(const std::uint32_t w, const std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
    const fixtures::TempFile drawing(fixtures::drawingWith(fixtures::encodeRgbaPng(w, h, rgba)));
    return *velquor::loadCdrPreview(drawing.path());
}

// The real drawings of the shared corpus, or none when it is absent.
std::vector<fs::path> corpusDrawings() {
    std::vector<fs::path> drawings;
    if (const fs::path corpus = fixtures::corpusDir(); !corpus.empty())
        for (const auto& entry : fs::directory_iterator(corpus / "cdr"))
            if (entry.path().extension() == ".cdr") drawings.push_back(entry.path());
    std::sort(drawings.begin(), drawings.end());
    return drawings;
}

// What a file manager meets in a folder of drawings, appended to `inputs`:
// every real drawing, one written into `dir` whose preview has transparency
// (the real ones are opaque), one as X6 writes them (a BMP entry) and one as
// X3 does (RIFF, a DIB in DISP), a drawing with no picture, and a file that
// only has a drawing's name.
void addFolderOfDrawings(const fs::path& dir, std::vector<std::string>& inputs) {
    for (const auto& drawing : corpusDrawings()) inputs.push_back(drawing.string());
    const auto rgba = fixtures::patternRgba(300, 200, true);
    const auto opaque = fixtures::patternRgba(300, 200, false);
    const std::vector<std::pair<const char*, std::string>> made = {
        {"transparent.cdr", fixtures::drawingWith(fixtures::encodeRgbaPng(300, 200, rgba))},
        {"x6.cdr", fixtures::bmpDrawingWith(bmpOf(300, 200, opaque, false, true))},
        {"x3.cdr", fixtures::riffDrawingWith(bmpOf(300, 200, opaque, false, false))},
        {"no-picture.cdr", fixtures::makeZip({{"content/root.dat", "R"}})},
        {"notes.cdr", "not a drawing at all"},
    };
    for (const auto& [name, bytes] : made) {
        fixtures::writeFile(dir / name, bytes);
        inputs.push_back((dir / name).string());
    }
}

TEST(Thumbnailer, FitsThePreviewIntoTheSquareWithoutEnlargingIt) {
    struct Case {
        std::uint32_t width, height;
        std::string size;
        std::uint32_t expectedWidth, expectedHeight;
    };
    const std::vector<Case> cases = {
        {300, 200, "1", 1, 1},       {300, 200, "128", 128, 85},   {300, 200, "256", 256, 171},
        {300, 200, "300", 300, 200}, {300, 200, "4096", 300, 200}, {200, 300, "128", 85, 128},
        {1000, 3, "128", 128, 1},    {5, 700, "256", 2, 256},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + c.size;
        const auto rgba = fixtures::patternRgba(c.width, c.height, true);
        const fixtures::TempFile drawing(fixtures::drawingWith(fixtures::encodeRgbaPng(c.width, c.height, rgba)));
        const fs::path output = dir.path() / "thumbnail.png";

        const auto result = thumbnail(c.size, drawing.path(), output);
        ASSERT_TRUE(result.exited && result.code == 0) << what << ": " << result.err;
        EXPECT_EQ(result.out + result.err, "") << what;

        const velquor::Image seen = readThumbnail(output);
        EXPECT_EQ(seen.width, c.expectedWidth) << what;
        EXPECT_EQ(seen.height, c.expectedHeight) << what;
        EXPECT_TRUE(matches(seen, expectedThumbnail(loadImage(c.width, c.height, rgba), std::stoul(c.size)))) << what;
        EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"thumbnail.png"}) << what;
    }
}

// The pixels a program that shows the picture asks for: the thumbnail's
// own, or the whole picture's, after a header of their size; nothing on
// standard output when the drawing fails.
TEST(Thumbnailer, HandsOverThePicturesPixels) {
    const auto rgba = fixtures::patternRgba(300, 200, true);
    const fixtures::TempFile drawing(fixtures::drawingWith(fixtures::encodeRgbaPng(300, 200, rgba)));
    const auto header = fixtures::pixelStreamHeader;
    const auto asText = [](const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };

    const auto whole = run({kThumbnailer, "--pixels", drawing.path()});
    ASSERT_TRUE(whole.exited && whole.code == 0) << whole.err;
    EXPECT_EQ(whole.err, "");
    EXPECT_EQ(whole.out, header(300, 200) + asText(rgba));

    const TempDir dir;
    const auto shrunk = run({kThumbnailer, "--pixels", "-s", "128", drawing.path()});
    const auto png = thumbnail("128", drawing.path(), dir.path() / "t.png");
    ASSERT_TRUE(shrunk.exited && shrunk.code == 0 && png.exited && png.code == 0) << shrunk.err << png.err;
    const velquor::Image seen = readThumbnail(dir.path() / "t.png");
    ASSERT_EQ(seen.width, 128u);
    EXPECT_EQ(shrunk.out, header(128, 85) + std::string(seen.rgba.begin(), seen.rgba.end()));

    const fixtures::TempFile notes(std::string("not a drawing at all"));
    const auto failed = run({kThumbnailer, "--pixels", notes.path()});
    EXPECT_TRUE(failed.exited && failed.code == 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(reportedMessage(failed.err), "Ошибка: zip: not a valid zip file");
}

// Alpha is averaged like any channel, but colours only over the covered
// pixels' opaque parts: a transparent pixel's colour never shows.
TEST(Thumbnailer, TransparentPixelsLendNoColour) {
    struct Case {
        const char* what;
        std::uint32_t width, height;
        std::vector<std::uint8_t> rgba;
        std::vector<std::uint8_t> expected; // the one pixel at size 1
    };
    const std::vector<Case> cases = {
        {"red beside transparent green", 2, 1, {255, 0, 0, 255, 0, 255, 0, 0}, {255, 0, 0, 128}},
        {"half-transparent blue over white", 1, 2, {0, 0, 255, 64, 255, 255, 255, 192}, {191, 191, 255, 128}},
        {"all transparent", 2, 2, {9, 9, 9, 0, 200, 1, 1, 0, 1, 200, 1, 0, 1, 1, 200, 0}, {0, 0, 0, 0}},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        const fixtures::TempFile drawing(fixtures::drawingWith(fixtures::encodeRgbaPng(c.width, c.height, c.rgba)));
        const auto result = thumbnail("1", drawing.path(), dir.path() / "t.png");
        ASSERT_EQ(result.code, 0) << c.what << ": " << result.err;
        EXPECT_EQ(readThumbnail(dir.path() / "t.png").rgba, c.expected) << c.what;
    }
}

// The drawings a file manager meets, of every CorelDRAW era: each gets the
// picture it carries at the two sizes file managers ask for.
TEST(Thumbnailer, RealDrawings) {
    const auto drawings = corpusDrawings();
    if (drawings.empty()) GTEST_SKIP() << "no shared corpus beside the project";
    const TempDir dir;
    for (const auto& drawing : drawings) {
        const auto picture = carriedPicture(drawing);
        ASSERT_TRUE(picture.has_value()) << drawing;
        for (const std::uint32_t size : {128u, 256u}) {
            const fs::path output = dir.path() / "thumbnail.png";
            const auto result = thumbnail(std::to_string(size), drawing, output);
            ASSERT_EQ(result.code, 0) << drawing << ": " << result.err;
            EXPECT_TRUE(matches(readThumbnail(output), expectedThumbnail(*picture, size))) << drawing << " at " << size;
            EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"thumbnail.png"}) << drawing << " at " << size;
            fs::remove(output);
        }
    }
}

// The pictures drawings before X7 carry instead of a preview entry: shown
// by the thumbnailer though the viewer shows none, the preview entry still
// first where there is one; damaged, one line.
TEST(Thumbnailer, BmpAndRiffDrawings) {
    const std::uint32_t w = 300, h = 200;
    const auto rgba = fixtures::patternRgba(w, h, false);
    // The pattern as a 24-bit DIB's rows, bottom-up unless `topDown`.
    const auto bmpOf = [&](bool topDown, bool file) { return ::bmpOf(w, h, rgba, topDown, file); };
    const std::string bmp = bmpOf(false, true);
    const auto otherPng = fixtures::encodeRgbaPng(30, 20, fixtures::patternRgba(30, 20, true));
    struct Case {
        const char* what;
        std::string drawing;
        std::string viewer;      // the viewer's message
        std::string thumbnailer; // empty: the pattern's thumbnail; else the one line
    };
    const std::vector<Case> cases = {
        {"BMP entry, bottom-up (X4 to X6)", fixtures::bmpDrawingWith(bmp), "превью не найдено", ""},
        {"BMP entry, top-down", fixtures::bmpDrawingWith(bmpOf(true, true)), "превью не найдено", ""},
        {"RIFF drawing's DISP", fixtures::riffDrawingWith(bmpOf(false, false)), "zip: not a valid zip file", ""},
        {"BMP entry cut short", fixtures::bmpDrawingWith(bmp.substr(0, bmp.size() - 1)), "превью не найдено",
         "unexpected EOF"},
        {"BMP entry in RLE",
         fixtures::bmpDrawingWith(fixtures::encodeBmp({.width = 2, .height = 2, .bits = 8, .compression = 1})),
         "превью не найдено", "bmp: unsupported feature: RLE compression"},
        {"DISP chunk past the end of the file", fixtures::riffDrawingWith(bmpOf(false, false), 0x7FFFFFF0),
         "zip: not a valid zip file", "riff: invalid format: DISP chunk of 2147483632 bytes at 34 in a file of "},
        {"a damaged preview entry beside a BMP",
         fixtures::makeZip(
             {{"previews/thumbnail.png", otherPng.substr(0, 40)}, {"metadata/thumbnails/thumbnail.bmp", bmp}}),
         "unexpected EOF", "unexpected EOF"},
    };
    const TempDir dir;
    const fs::path output = dir.path() / "thumbnail.png";
    for (const Case& c : cases) {
        const fixtures::TempFile drawing(c.drawing);
        EXPECT_EQ(reportedMessage(run({kViewer, drawing.path()}).err), "Ошибка: " + c.viewer) << c.what;
        const auto result = thumbnail("128", drawing.path(), output);
        if (c.thumbnailer.empty()) {
            ASSERT_EQ(result.code, 0) << c.what << ": " << result.err;
            EXPECT_TRUE(matches(readThumbnail(output), expectedThumbnail(Pixels{w, h, rgba}, 128))) << c.what;
        } else {
            EXPECT_EQ(result.code, 1) << c.what;
            EXPECT_TRUE(reportedMessage(result.err).starts_with("Ошибка: " + c.thumbnailer))
                << c.what << ": " << result.err;
            EXPECT_TRUE(leftEmptyOrAbsent(output)) << c.what;
        }
        fs::remove(output);
    }
    // Where both are, the preview entry is shown.
    const fixtures::TempFile both(
        fixtures::makeZip({{"metadata/thumbnails/thumbnail.bmp", bmp}, {"previews/thumbnail.png", otherPng}}));
    ASSERT_EQ(thumbnail("128", both.path(), output).code, 0);
    EXPECT_EQ(readThumbnail(output).width, 30u);
}

// Every failure: status 1, one dated line with the viewer's own message for
// that file, and OUTPUT left empty or absent, whether or not there was a
// file by that name before (an old thumbnail no longer stands for the
// drawing), with nothing beside it.
TEST(Thumbnailer, FailuresLeaveOutputEmptyAndSayWhatTheViewerSays) {
    const auto rgba = fixtures::patternRgba(40, 30, false);
    const std::string png = fixtures::encodeRgbaPng(40, 30, rgba);
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"no preview (only a page's BMP)", fixtures::makeZip({{"metadata/thumbnails/page1.bmp", "BM....."}})},
        {"not a drawing", "just some text"},
        {"empty file", ""},
        {"older drawing (RIFF) without DISP", "RIFF\x10\x00\x00\x00"
                                              "CDRDvrsn"},
        {"damaged preview", fixtures::drawingWith(png.substr(0, png.size() / 2))},
        {"GIF preview", fixtures::drawingWith("GIF89a\x01\x00\x01\x00\x00\x00\x00;")},
        {"JPEG preview cut short", fixtures::drawingWith("\xFF\xD8\xFF\xE0\x00\x10JFIF")},
        {"TIFF preview cut short", fixtures::drawingWith(std::string("II*\x00\x08\x00\x00\x00", 8))},
    };
    const TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    const auto failsLikeTheViewer = [&](const std::string& what, const std::string& input) {
        const auto viewer = run({kViewer, input});
        ASSERT_EQ(viewer.code, 1) << what << ": " << viewer.err;
        for (const bool existing : {false, true}) {
            if (existing) fixtures::writeFile(out / "thumbnail.png", "the old one");
            const auto result = thumbnail("128", input, out / "thumbnail.png");
            EXPECT_TRUE(result.exited && result.code == 1) << what;
            EXPECT_EQ(result.out, "") << what;
            EXPECT_EQ(reportedMessage(result.err), reportedMessage(viewer.err)) << what;
            EXPECT_TRUE(leftEmptyOrAbsent(out / "thumbnail.png")) << what << (existing ? " over an old file" : "");
            fs::remove(out / "thumbnail.png");
        }
    };
    for (const auto& [what, bytes] : inputs) {
        const fixtures::TempFile drawing(bytes);
        failsLikeTheViewer(what, drawing.path());
    }
    failsLikeTheViewer("missing", (dir.path() / "missing.cdr").string());
    failsLikeTheViewer("a directory", dir.path() / "out");
    EXPECT_EQ(reportedMessage(thumbnail("128", (dir.path() / "missing.cdr").string(), out / "thumbnail.png").err),
              "Ошибка: open " + (dir.path() / "missing.cdr").string() + ": no such file or directory");
}

// A named pipe (or a device) named like a drawing holds nothing to show: a
// file manager listing its folder must not hang on it, so both programs turn
// it down at once, without waiting for a writer, as a file that is no archive.
TEST(Thumbnailer, RefusesAPipeNamedLikeADrawingAtOnce) {
    const TempDir dir;
    const fs::path pipe = dir.path() / "drawing.cdr";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path output = dir.path() / "out" / "thumbnail.png";
    fs::create_directory(output.parent_path());
    const std::vector<std::pair<const char*, std::vector<std::string>>> programs = {
        {"viewer", {kViewer, pipe}},
        {"thumbnailer", {kThumbnailer, "-s", "256", pipe, output}},
        {"viewer on a device", {kViewer, "/dev/zero"}},
        {"thumbnailer on a device", {kThumbnailer, "-s", "256", "/dev/zero", output}},
    };
    for (const auto& [what, argv] : programs) {
        ChildProcess child(argv, fixtures::environmentWithoutDisplay());
        const auto finished = child.finish(10s);
        ASSERT_TRUE(finished) << what << " still waits on the pipe";
        EXPECT_TRUE(finished->exited && finished->code == 1) << what;
        EXPECT_EQ(reportedMessage(finished->err), "Ошибка: zip: not a valid zip file") << what;
        EXPECT_TRUE(leftEmptyOrAbsent(output)) << what;
    }
}

TEST(Thumbnailer, RefusesAMalformedCommandLine) {
    const TempDir dir;
    const fixtures::TempFile drawing(
        fixtures::drawingWith(fixtures::encodeRgbaPng(2, 2, fixtures::patternRgba(2, 2, true))));
    const std::string in = drawing.path(), out = (dir.path() / "t.png").string();
    const std::string usage = "Ошибка: использование: velquor-thumbnailer -s SIZE INPUT OUTPUT";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, usage},
        {{"-s", "128", in}, usage},
        {{"-s", "128", in, out, "extra"}, usage},
        {{"--size", "128", in, out}, usage},
        {{"128", in, out, "-s"}, usage},
        {{"-s", "0", in, out}, "Ошибка: неверный размер миниатюры: 0"},
        {{"-s", "-128", in, out}, "Ошибка: неверный размер миниатюры: -128"},
        {{"-s", "+128", in, out}, "Ошибка: неверный размер миниатюры: +128"},
        {{"-s", "12x", in, out}, "Ошибка: неверный размер миниатюры: 12x"},
        {{"-s", " 12", in, out}, "Ошибка: неверный размер миниатюры:  12"},
        {{"-s", "", in, out}, "Ошибка: неверный размер миниатюры: "},
        {{"-s", "99999999999", in, out}, "Ошибка: неверный размер миниатюры: 99999999999"},
        {{"--pixels"}, usage},
        {{"--pixels", in, out}, usage},
        {{"--pixels", "-s", "128"}, usage},
        {{"--pixels", "-s", "128", in, out}, usage},
        {{"--pixels", "-s", "0", in}, "Ошибка: неверный размер миниатюры: 0"},
        {{"--serve", in}, usage},
        {{"--serve", "-s", "128", in}, usage},
        {{"--pixels", "--serve", in}, usage},
    };
    for (const auto& [args, message] : cases) {
        std::vector<std::string> argv{kThumbnailer};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto result = run(argv);
        EXPECT_TRUE(result.exited && result.code == 1) << message;
        EXPECT_EQ(reportedMessage(result.err), message);
        EXPECT_TRUE(filesIn(dir.path()).empty()) << message;
    }
}

// A directory it may not write in, an output that is a directory, and a
// named pipe nobody reads (refused at once, not waited on): the reason
// names the output, and nothing is left beside it.
TEST(Thumbnailer, ReportsAnOutputItCannotWrite) {
    const TempDir dir;
    // Root writes anywhere; the program then runs as nobody, so that the
    // directory's permissions count.
    std::vector<std::string> asUser;
    if (geteuid() == 0) {
        ASSERT_TRUE(fixtures::haveProgram("setpriv")) << "setpriv (util-linux) is missing";
        asUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    const fixtures::TempFile source(
        fixtures::drawingWith(fixtures::encodeRgbaPng(4, 4, fixtures::patternRgba(4, 4, true))));
    const fs::path drawing = dir.path() / "drawing.cdr";
    fs::copy_file(source.path(), drawing);
    fs::permissions(drawing, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const fs::path readOnly = dir.path() / "read-only";
    fs::create_directory(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const fs::path isDirectory = dir.path() / "writable" / "thumbnail.png";
    fs::create_directories(isDirectory);
    fs::permissions(dir.path() / "writable", fs::perms::all);
    const fs::path pipe = dir.path() / "pipe" / "thumbnail.png";
    fs::create_directory(pipe.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::permissions(pipe, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);

    const std::vector<std::pair<fs::path, std::string>> cases = {
        {readOnly / "thumbnail.png", "permission denied"},
        {isDirectory, "is a directory"},
        {pipe, "no such device or address"},
    };
    for (const auto& [output, reason] : cases) {
        std::vector<std::string> argv = asUser;
        argv.insert(argv.end(), {kThumbnailer, "-s", "128", drawing.string(), output.string()});
        const auto result = run(argv);
        EXPECT_TRUE(result.exited && result.code == 1) << output;
        EXPECT_EQ(reportedMessage(result.err), "Ошибка: write " + output.string() + ": " + reason);
        EXPECT_TRUE(filesIn(output.parent_path()) == std::set<std::string>{} ||
                    filesIn(output.parent_path()) == std::set<std::string>{"thumbnail.png"})
            << "left in " << output.parent_path();
    }
    EXPECT_TRUE(filesIn(readOnly).empty());
    EXPECT_TRUE(filesIn(isDirectory).empty());
}

// The PNG goes into the very file OUTPUT names, as tumbler needs it: it
// creates OUTPUT, keeps a descriptor on it and reads through that. An old,
// longer content leaves nothing behind; the file keeps its mode. A file
// that was not there gets the mode any new file gets under the caller's umask.
TEST(Thumbnailer, WritesIntoTheFileItIsGiven) {
    const TempDir dir;
    const auto rgba = fixtures::patternRgba(6, 5, true);
    const fixtures::TempFile drawing(fixtures::drawingWith(fixtures::encodeRgbaPng(6, 5, rgba)));

    const fs::path held = dir.path() / "held.png";
    fixtures::writeFile(held, std::string(100000, 'x'));
    fs::permissions(held, fs::perms::owner_read | fs::perms::owner_write);
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto result = thumbnail("256", drawing.path(), held);
    ASSERT_EQ(result.code, 0) << result.err;
    std::string seen(200000, '\0');
    const ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    seen.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(seen, fixtures::readFile(held)) << "the held descriptor reads another file";
    EXPECT_EQ(readThumbnail(held).rgba, rgba);
    EXPECT_EQ(fs::status(held).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const fs::path created = dir.path() / "created.png";
    ASSERT_EQ(thumbnail("256", drawing.path(), created).code, 0);
    EXPECT_EQ(readThumbnail(created).rgba, rgba);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"held.png", "created.png"}));

    // The drawing itself as OUTPUT, by its name or another link to it: refused, and left whole.
    const fs::path link = dir.path() / "link.png";
    fs::create_hard_link(drawing.path(), link);
    const std::string before = fixtures::readFile(drawing.path());
    for (const std::string& output : {drawing.path(), link.string()}) {
        const auto refused = thumbnail("256", drawing.path(), output);
        EXPECT_EQ(refused.code, 1) << output;
        EXPECT_EQ(reportedMessage(refused.err), "Ошибка: write " + output + ": is the drawing itself");
        EXPECT_EQ(fixtures::readFile(drawing.path()), before) << output;
    }
}

// ---- The installed package, through the desktop's own clients ----

const fs::path kRoot = fs::path(VELQUOR_PACKAGE_DIR) / "root";
const fs::path kClient = fs::path(VELQUOR_SOURCE_DIR) / "tests" / "thumbnail_factory_client.py";

std::map<std::string, std::string> keyFileEntries(const fs::path& path) {
    std::map<std::string, std::string> entries;
    std::istringstream in(fixtures::readFile(path));
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos && !line.starts_with('#'))
            entries[line.substr(0, eq)] = line.substr(eq + 1);
    return entries;
}

std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> items;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ';');)
        if (!item.empty()) items.push_back(item);
    return items;
}

std::vector<std::string> desktopEntryTypes() {
    return splitList(keyFileEntries(kRoot / "usr/share/applications/velquor.desktop").at("MimeType"));
}

TEST(InstalledMetadata, ThumbnailerEntryServesTheDesktopEntrysTypes) {
    const auto entry = keyFileEntries(kRoot / "usr/share/thumbnailers/velquor.thumbnailer");
    EXPECT_EQ(splitList(entry.at("MimeType")), desktopEntryTypes());
    EXPECT_EQ(entry.at("TryExec"), "velquor-thumbnailer");
    EXPECT_EQ(entry.at("Exec"), "velquor-thumbnailer -s %s %i %o");
    EXPECT_TRUE(fs::is_regular_file(kRoot / "usr/bin/velquor-thumbnailer"));
}

TEST(InstalledMetadata, MetainfoIsValidAndMatchesThePackage) {
    const fs::path metainfo = kRoot / "usr/share/metainfo/io.github.velquor.Velquor.metainfo.xml";
    ASSERT_TRUE(fs::is_regular_file(metainfo));
    ASSERT_TRUE(fixtures::haveProgram("appstreamcli")) << "appstreamcli is missing (scripts/install-deps)";
    const auto check = run({fixtures::programPath("appstreamcli"), "validate", "--no-net", "--no-color", metainfo});
    // Errors and warnings fail; infos and pedantic notes do not. AppStream
    // 1.0 (Debian 13) warns that the entry names no homepage: the project
    // has none yet, and that warning alone waits for its owner to give one.
    const std::string awaited = "W: io.github.velquor.Velquor:~: url-homepage-missing\n";
    std::string out = "\n" + check.out;
    const bool homepageAwaited = out.find("\n" + awaited) != std::string::npos;
    if (homepageAwaited) out.erase(out.find("\n" + awaited) + 1, awaited.size());
    if (!homepageAwaited) {
        EXPECT_EQ(check.code, 0) << check.out << check.err;
    }
    EXPECT_EQ(out.find("\nE: "), std::string::npos) << check.out;
    EXPECT_EQ(out.find("\nW: "), std::string::npos) << check.out;

    const std::string xml = fixtures::readFile(metainfo);
    std::vector<std::string> mediatypes;
    const std::string open = "<mediatype>", close = "</mediatype>";
    for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const auto start = at + open.size();
        mediatypes.push_back(xml.substr(start, xml.find(close, start) - start));
    }
    EXPECT_EQ(mediatypes, desktopEntryTypes());
    EXPECT_NE(xml.find("<release version=\"" VELQUOR_VERSION "\""), std::string::npos) << "no release " VELQUOR_VERSION;
    EXPECT_NE(xml.find("<launchable type=\"desktop-id\">velquor.desktop</launchable>"), std::string::npos);
}

// The factory's sandbox (bubblewrap) shows the thumbnailer only /usr of the
// system. The package is laid over /usr in a private mount namespace (an
// overlay: the system itself is not touched, other processes see nothing),
// so the factory finds the thumbnailer entry and the program exactly where
// installing the package puts them.
std::vector<std::string> inInstalledSystem(const std::vector<std::string>& argv) {
    std::vector<std::string> wrapped{"unshare", "--mount", "--propagation", "private"};
    if (geteuid() != 0) wrapped.insert(wrapped.begin() + 1, {"--user", "--map-root-user"});
    std::string command = "mount -t overlay overlay -o lowerdir=" + (kRoot / "usr").string() + ":/usr /usr && exec";
    for (const auto& arg : argv) command += " '" + arg + "'";
    wrapped.insert(wrapped.end(), {"sh", "-c", command});
    return wrapped;
}

class ThumbnailFactory : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skipReason_ = "";
        for (const char* program : {"unshare", "bwrap"})
            if (!fixtures::haveProgram(program))
                skipReason_ = std::string(program) + " is missing (scripts/install-deps)";
        if (!skipReason_.empty()) return;
        // The factory's own bubblewrap call, in short, on the overlaid /usr.
        const auto probe = run(inInstalledSystem({"bwrap",
                                                  "--ro-bind",
                                                  "/usr",
                                                  "/usr",
                                                  "--symlink",
                                                  "usr/lib",
                                                  "/lib",
                                                  "--symlink",
                                                  "usr/lib64",
                                                  "/lib64",
                                                  "--symlink",
                                                  "usr/bin",
                                                  "/bin",
                                                  "--proc",
                                                  "/proc",
                                                  "--dev",
                                                  "/dev",
                                                  "--unshare-all",
                                                  "--die-with-parent",
                                                  "velquor-thumbnailer"}));
        if (reportedMessage(probe.err).find("использование") == std::string::npos)
            skipReason_ = "this machine cannot lay the package over /usr in a mount namespace and sandbox a program "
                          "there as the factory does: " +
                          probe.err;
    }
    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    }

    // Runs the client for `size` ("normal" or "large") over `inputs` with a
    // fresh home; returns each input's result line (status, detail).
    std::map<std::string, std::pair<std::string, std::string>> factory(const std::string& size,
                                                                       const std::vector<std::string>& inputs) {
        Environment env = fixtures::environmentWithoutDisplay();
        env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
        env["HOME"] = home_.path().string();
        env["XDG_CACHE_HOME"] = (home_.path() / "cache").string();
        env["XDG_DATA_HOME"] = (home_.path() / "data").string();
        env["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
        env["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
        env["GSETTINGS_BACKEND"] = "memory";
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-bus").string();
        std::vector<std::string> argv{"/usr/bin/python3", kClient.string(), size};
        argv.insert(argv.end(), inputs.begin(), inputs.end());
        const auto result = run(inInstalledSystem(argv), env);
        EXPECT_EQ(result.code, 0) << result.err;

        std::map<std::string, std::pair<std::string, std::string>> lines;
        std::istringstream out(result.out);
        for (std::string line; std::getline(out, line);) {
            const auto tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
            lines[line.substr(0, tab1)] = {line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)};
        }
        return lines;
    }

    fs::path cache(const std::string& size) const { return home_.path() / "cache" / "thumbnails" / size; }

    TempDir home_;
    TempDir inputs_;
    static inline std::string skipReason_;
};

// Every drawing that carries a picture (a preview entry, a BMP entry, a
// DISP chunk) gets the thumbnail the program makes, at both sizes GNOME
// Files asks for; the factory stores it in the cache. A drawing with none,
// and a file that only has the name of a drawing, fail, and the factory
// records the failure instead of a thumbnail.
TEST_F(ThumbnailFactory, ThumbnailsWhatGnomeFilesWouldShow) {
    ASSERT_TRUE(fs::is_regular_file(kRoot / "usr/bin/velquor-thumbnailer")) << "packaging.make_package unpacks it";
    std::vector<std::string> inputs;
    addFolderOfDrawings(inputs_.path(), inputs);

    for (const auto& [size, pixels] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"normal", 128}, {"large", 256}}) {
        const auto results = factory(size, inputs);
        int saved = 0, failed = 0;
        for (const auto& input : inputs) {
            ASSERT_TRUE(results.contains(input)) << input << " at " << size;
            const auto& [status, detail] = results.at(input);
            const auto picture = carriedPicture(input);
            if (picture) {
                ASSERT_EQ(status, "saved") << input << " at " << size << ": " << detail;
                EXPECT_TRUE(matches(readThumbnail(detail), expectedThumbnail(*picture, pixels)))
                    << input << " at " << size;
                ++saved;
            } else {
                EXPECT_EQ(status, "failed") << input << " at " << size << ": " << detail;
                ++failed;
            }
        }
        EXPECT_EQ(filesIn(cache(size)).size(), std::size_t(saved)) << size;
        EXPECT_GE(saved, 1);
        EXPECT_GE(failed, 1);
        EXPECT_EQ(filesIn(cache("fail") / "gnome-thumbnail-factory").size(), std::size_t(failed)) << size;
        fs::remove_all(cache("fail"));
    }
}

// A PNG of side × side opaque white pixels, deflated as it is made: a
// picture that takes a gigabyte decoded, in a file of about a megabyte.
std::string whitePng(std::uint32_t side) {
    std::string png = "\x89PNG\r\n\x1a\n";
    const auto bigEndian = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const auto chunk = [&](const char* type, const std::string& data) {
        const std::string body = type + data;
        png += bigEndian(static_cast<std::uint32_t>(data.size())) + body;
        png += bigEndian(static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    };
    chunk("IHDR", bigEndian(side) + bigEndian(side) + std::string("\x08\x06\x00\x00\x00", 5));

    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 9, Z_RLE);
    std::string row = '\0' + std::string(std::size_t{side} * 4, '\xff'), idat;
    std::vector<Bytef> out(1 << 16);
    for (std::uint32_t y = 0; y <= side; ++y) {
        const bool last = y == side;
        z.next_in = reinterpret_cast<Bytef*>(row.data());
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        int rc = Z_OK;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    chunk("IDAT", idat);
    chunk("IEND", "");
    return png;
}

// tumbler (Thunar's, and Xfce's, thumbnail service) from the package laid
// out under a private prefix, found the way any installed thumbnailer is:
// its entry through XDG_DATA_DIRS, the program through PATH. tumblerd runs
// on a private session bus with a private home, cache and temporary folder;
// tumbler_client.py asks it as Thunar does.
class Tumbler : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& lib : fs::directory_iterator("/usr/lib"))
            if (fs::is_regular_file(lib.path() / "tumbler-1" / "tumblerd"))
                tumblerd_ = lib.path() / "tumbler-1" / "tumblerd";
        if (tumblerd_.empty()) GTEST_SKIP() << "tumbler is not installed (scripts/install-deps)";
        ASSERT_TRUE(fs::is_regular_file(kRoot / "usr/bin/velquor-thumbnailer")) << "packaging.make_package unpacks it";
        ASSERT_TRUE(fixtures::haveProgram("dbus-daemon")) << "dbus-daemon is missing (scripts/install-deps)";

        for (const char* dir : {"home", "home/cache", "home/data", "home/config", "tmp", "bus"})
            fs::create_directories(session_.path() / dir);
        bus_.emplace(session_.path() / "bus");
        env_ = fixtures::environmentWithoutDisplay();
        env_["PATH"] = (kRoot / "usr/bin").string() + ":/usr/bin:/bin";
        env_["XDG_DATA_DIRS"] = (kRoot / "usr/share").string() + ":/usr/share";
        env_["HOME"] = (session_.path() / "home").string();
        env_["XDG_CACHE_HOME"] = (session_.path() / "home/cache").string();
        env_["XDG_DATA_HOME"] = (session_.path() / "home/data").string();
        env_["XDG_CONFIG_HOME"] = (session_.path() / "home/config").string();
        env_["TMPDIR"] = (session_.path() / "tmp").string();
        env_["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
        tumbler_.emplace(std::vector<std::string>{tumblerd_}, env_);
        ASSERT_TRUE(dialog_session::waitForBusName(bus_->address(), "org.freedesktop.thumbnails.Thumbnailer1", 30s))
            << "tumblerd did not take its name: " << tumbler_->err();
    }

    // Each file's answer (status, detail) to one request of `flavor`.
    std::map<std::string, std::pair<std::string, std::string>> queue(const std::string& flavor,
                                                                     const std::vector<std::string>& files) {
        std::vector<std::string> argv{"/usr/bin/python3", (fs::path(VELQUOR_SOURCE_DIR) / "tests/tumbler_client.py"),
                                      flavor};
        argv.insert(argv.end(), files.begin(), files.end());
        const auto result = run(argv, env_);
        EXPECT_EQ(result.code, 0) << result.err;
        std::map<std::string, std::pair<std::string, std::string>> lines;
        std::istringstream out(result.out);
        for (std::string line; std::getline(out, line);) {
            const auto tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
            lines[line.substr(0, tab1)] = {line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)};
        }
        return lines;
    }

    fs::path cache(const std::string& flavor) const { return session_.path() / "home/cache/thumbnails" / flavor; }

    TempDir session_;
    TempDir inputs_;
    fs::path tumblerd_;
    Environment env_;
    std::optional<dialog_session::PrivateBus> bus_;
    std::optional<ChildProcess> tumbler_;
};

// Every drawing that carries a picture, of whichever CorelDRAW version, gets,
// in tumbler's cache, the thumbnail the program makes, at the two sizes
// Thunar asks for; a drawing without one and a file that only has a
// drawing's name get none.
// A drawing whose preview declares 16384 × 16384 pixels comes first and
// holds up none of the others.
TEST_F(Tumbler, ThumbnailsWhatThunarWouldShow) {
    const fs::path bomb = inputs_.path() / "bomb.cdr";
    fixtures::writeFile(bomb, fixtures::drawingWith(whitePng(16384)));
    std::vector<std::string> inputs{bomb.string()};
    addFolderOfDrawings(inputs_.path(), inputs);

    for (const auto& [flavor, pixels] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"normal", 128}, {"large", 256}}) {
        const auto results = queue(flavor, inputs);
        std::size_t ready = 0, refused = 0;
        for (const auto& input : inputs) {
            ASSERT_TRUE(results.contains(input)) << input << " at " << flavor;
            const auto& [status, detail] = results.at(input);
            if (input == bomb) {
                // A thumbnail (all white) or a refusal: either way, an answer.
                EXPECT_NE(status, "none") << "no answer for the large preview at " << flavor;
                if (status == "ready") {
                    const velquor::Image white = readThumbnail(detail);
                    EXPECT_TRUE(std::all_of(white.rgba.begin(), white.rgba.end(), [](auto v) { return v == 255; }));
                    ++ready;
                }
                continue;
            }
            const auto picture = carriedPicture(input);
            if (picture) {
                ASSERT_EQ(status, "ready") << input << " at " << flavor << ": " << detail;
                EXPECT_TRUE(matches(readThumbnail(detail), expectedThumbnail(*picture, pixels)))
                    << input << " at " << flavor;
                ++ready;
            } else {
                EXPECT_EQ(status, "error") << input << " at " << flavor;
                ++refused;
            }
        }
        EXPECT_EQ(filesIn(cache(flavor)).size(), ready) << flavor;
        EXPECT_GE(ready, 2u);
        EXPECT_GE(refused, 1u);
        EXPECT_TRUE(filesIn(session_.path() / "tmp").empty()) << "left in tumbler's temporary folder";
    }
}

} // namespace
