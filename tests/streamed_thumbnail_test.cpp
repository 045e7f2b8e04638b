// Thumbnails made while the preview is decoded come out as the whole
// decoded preview shrunk would: each way rows can arrive (strips, rows of
// tiles, an interlaced picture's passes, JPEG decoded reduced).
#include "child_process.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"
#include "extraction/decoders.hpp"
#include "extraction/preview.hpp"
#include "thumbnailer/area_downscale.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The whole picture shrunk at once: the reference.
std::vector<std::uint8_t> shrunkWhole(const velquor::Image& picture, velquor::PictureSize size) {
    std::vector<std::uint8_t> rows;
    velquor::AreaShrinker shrinker({picture.width, picture.height}, size, [&rows](std::span<const std::uint8_t> row) {
        rows.insert(rows.end(), row.begin(), row.end());
        return std::expected<void, std::string>{};
    });
    for (std::uint32_t y = 0; y < picture.height; ++y)
        EXPECT_TRUE(shrinker.addRow(picture.rgba.data() + std::size_t{y} * picture.width * 4));
    return rows;
}

// A smooth picture: JPEG's reduced decoding averages blocks as the
// thumbnail would, so only its rounding differs.
std::vector<std::uint8_t> gradient(std::uint32_t width, std::uint32_t height, unsigned channels) {
    std::vector<std::uint8_t> samples;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t v[4] = {std::uint8_t(x * 255 / width), std::uint8_t(y * 255 / height),
                                       std::uint8_t((x + y) * 127 / (width + height)),
                                       std::uint8_t(255 - y * 200 / height)};
            samples.insert(samples.end(), v, v + channels);
        }
    return samples;
}

TEST(StreamedThumbnail, EveryWayOfArrivingRowsGivesTheWholePictureShrunk) {
    struct Case {
        const char* name;
        std::string preview;
        int tolerance;            // per channel
        std::uint32_t limit = 77; // 77: no old pixel count divides evenly, so old pixels straddle new
                                  // ones both ways, and tile edges fall inside new pixels
    };
    // Every strip form goes through the scanline reading: its converted
    // rows must be libtiff's own. Premultiplied and 16-bit samples, a
    // palette and a predictor take other conversion routines.
    const auto tiff = [](std::uint32_t rowsPerStrip, std::uint32_t tileSize, fixtures::TiffParams params = {}) {
        params.width = 300;
        params.height = 200;
        params.rowsPerStrip = rowsPerStrip;
        params.tileSize = tileSize;
        if (params.samplesPerPixel == 3 && params.photometric == PHOTOMETRIC_RGB && params.extraSamples.empty()) {
            params.samplesPerPixel = 4;
            params.extraSamples = {EXTRASAMPLE_UNASSALPHA};
        }
        if (params.compression == COMPRESSION_NONE) params.compression = COMPRESSION_ADOBE_DEFLATE;
        const unsigned spp = params.samplesPerPixel;
        const std::uint16_t scale = params.bitsPerSample == 16 ? 257 : 1;
        if (params.photometric == PHOTOMETRIC_PALETTE) {
            for (unsigned i = 0; i < 3 * 256; ++i) params.colormap.push_back(std::uint16_t((i * 97 % 256) * 257));
            for (auto v : gradient(300, 200, 1)) params.samples.push_back(v);
        } else {
            for (auto v : gradient(300, 200, spp)) params.samples.push_back(std::uint16_t(v * scale));
        }
        return fixtures::encodeTiff(params);
    };
    const std::vector<Case> cases{
        {"PNG, interlaced",
         fixtures::encodePng(
             {.width = 300, .height = 200, .interlaced = true, .pixels = fixtures::patternRgba(300, 200, true)}),
         0},
        {"TIFF, strips of 7 rows", tiff(7, 0), 0},
        {"TIFF, one strip", tiff(200, 0), 0},
        {"TIFF, strips of 64 rows, premultiplied, LZW with a predictor",
         tiff(64, 0,
              {.samplesPerPixel = 4,
               .extraSamples = {EXTRASAMPLE_ASSOCALPHA},
               .compression = COMPRESSION_LZW,
               .predictor = PREDICTOR_HORIZONTAL}),
         0},
        {"TIFF, strips of 50 rows, 16 bits", tiff(50, 0, {.bitsPerSample = 16}), 0},
        {"TIFF, strips of 30 rows, palette",
         tiff(30, 0, {.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .compression = COMPRESSION_PACKBITS}),
         0},
        {"TIFF, tiles of 32", tiff(0, 32), 0},
        {"TIFF, tiles of 48, 16 bits, premultiplied",
         tiff(0, 48, {.bitsPerSample = 16, .samplesPerPixel = 4, .extraSamples = {EXTRASAMPLE_ASSOCALPHA}}), 0},
        {"TIFF, tiles of 32, kept at its size", tiff(0, 32), 0, 300},
        {"JPEG, decoded at 1/8",
         fixtures::encodeJpeg(
             {.width = 1024, .height = 512, .subsampled = true, .quality = 95, .samples = gradient(1024, 512, 3)}),
         3},
    };
    const fixtures::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fixtures::TempFile drawing(fixtures::drawingWith(c.preview));
        const auto picture = velquor::loadCdrPreview(drawing.path());
        ASSERT_TRUE(picture.has_value()) << picture.error();
        const velquor::PictureSize size = velquor::fittedSize(picture->width, picture->height, c.limit);
        const std::vector<std::uint8_t> expected = shrunkWhole(*picture, size);

        const fs::path out = dir.path() / "out.png";
        fixtures::ChildProcess child({VELQUOR_THUMBNAILER, "-s", std::to_string(c.limit), drawing.path(), out.string()},
                                     fixtures::environmentWithoutDisplay());
        const auto finished = child.finish(30s);
        ASSERT_TRUE(finished && finished->exited && finished->code == 0) << (finished ? finished->err : "");
        fixtures::MemoryReader png(fixtures::readFile(out));
        const auto thumbnail = velquor::decodePng(png);
        ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error();
        ASSERT_EQ(thumbnail->width, size.width);
        ASSERT_EQ(thumbnail->height, size.height);
        int worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::abs(int(thumbnail->rgba[i]) - int(expected[i])));
        EXPECT_LE(worst, c.tolerance);
    }
}

// Deflated strips are inflated for the thumbnail by other code than the
// viewer's: what the viewer refuses, the thumbnailer refuses, and what it
// lets through (libtiff stops a strip whose data goes on past its rows
// without looking further), the thumbnailer lets through alike.
TEST(StreamedThumbnail, DamagedDeflatedStripsAreRefusedLikeTheViewerRefusesThem) {
    fixtures::TiffParams params{
        .width = 300, .height = 200, .compression = COMPRESSION_ADOBE_DEFLATE, .rowsPerStrip = 50};
    for (auto v : gradient(300, 200, 3)) params.samples.push_back(v);
    const std::string tiff = fixtures::encodeTiff(params);
    // Where the second strip lies, as the file says.
    std::uint64_t offset = 0, count = 0;
    {
        const fixtures::TempFile file(tiff, ".tif");
        TIFF* tif = TIFFOpen(file.path().c_str(), "r");
        ASSERT_NE(tif, nullptr);
        offset = TIFFGetStrileOffset(tif, 1);
        count = TIFFGetStrileByteCount(tif, 1);
        TIFFClose(tif);
    }
    ASSERT_GT(count, 8u);
    const struct {
        const char* name;
        std::uint64_t at; // the byte flipped, from the strip's start
    } cases[] = {{"its stored checksum", count - 1}, {"its compressed data", count / 2}};
    // The viewer's verdict on each, its pixels or its refusal: the reference.
    const fixtures::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = tiff;
        damaged[offset + c.at] = static_cast<char>(damaged[offset + c.at] ^ 0x5A);
        const fixtures::TempFile drawing(fixtures::drawingWith(damaged));
        const auto picture = velquor::loadCdrPreview(drawing.path());
        const fs::path out = dir.path() / "out.png";
        fixtures::ChildProcess child({VELQUOR_THUMBNAILER, "-s", "77", drawing.path(), out.string()},
                                     fixtures::environmentWithoutDisplay());
        const auto finished = child.finish(30s);
        ASSERT_TRUE(finished.has_value());
        if (!picture) {
            EXPECT_EQ((fixtures::Ending{finished->exited, finished->code}), fixtures::exitedWith(1)) << finished->err;
            EXPECT_NE(finished->err.find("tiff: invalid format"), std::string::npos) << finished->err;
            continue;
        }
        ASSERT_EQ((fixtures::Ending{finished->exited, finished->code}), fixtures::exitedWith(0)) << finished->err;
        fixtures::MemoryReader png(fixtures::readFile(out));
        const auto thumbnail = velquor::decodePng(png);
        ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error();
        EXPECT_EQ(thumbnail->rgba, shrunkWhole(*picture, velquor::fittedSize(300, 200, 77)));
    }
}

} // namespace
