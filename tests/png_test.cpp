// PNG decoding: every colour type and depth to straight-alpha RGBA.
#include "extraction/decoders.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

using namespace fixtures;
using velquor::decodePng;

namespace {

velquor::ImageResult decode(const std::string& png, std::size_t step = 4096) {
    MemoryReader reader(png, step);
    return decodePng(reader);
}

} // namespace

struct PngKind {
    const char* what;
    PngParams params;
    std::vector<std::uint8_t> rgba; // expected, 2x2 pixels
};

TEST(Png, EveryColourTypeAndDepthDecodesExactly) {
    const std::vector<PngKind> kinds = {
        {"grey 8", {2, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8, false, {0, 85, 170, 255}},
         {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        {"grey 1", {2, 2, SPNG_COLOR_TYPE_GRAYSCALE, 1, false, {0b1000'0000, 0b0100'0000}},
         {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"grey 4", {2, 2, SPNG_COLOR_TYPE_GRAYSCALE, 4, false, {0x0F, 0x51}},
         {0, 0, 0, 255, 255, 255, 255, 255, 85, 85, 85, 255, 17, 17, 17, 255}},
        {"grey 16", {2, 2, SPNG_COLOR_TYPE_GRAYSCALE, 16, false, {0x12, 0x34, 0xAB, 0xCD, 0, 0, 0xFF, 0xFF}},
         {0x12, 0x12, 0x12, 255, 0xAB, 0xAB, 0xAB, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"grey+alpha 8", {2, 2, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false, {10, 0, 20, 128, 30, 255, 40, 7}},
         {10, 10, 10, 0, 20, 20, 20, 128, 30, 30, 30, 255, 40, 40, 40, 7}},
        {"rgb 8", {2, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
         {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}},
        {"rgba 16",
         {2, 2, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, false,
          {0x10, 0, 0x20, 0, 0x30, 0, 0x80, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 1, 1, 2, 2, 3, 3, 0, 0,
           0xAA, 0, 0xBB, 0, 0xCC, 0, 0xDD, 0}},
         {0x10, 0x20, 0x30, 0x80, 0xFF, 0, 0, 0xFF, 1, 2, 3, 0, 0xAA, 0xBB, 0xCC, 0xDD}},
        {"palette 2-bit with tRNS",
         {2, 2, SPNG_COLOR_TYPE_INDEXED, 2, false, {0b0001'0000, 0b1011'0000}, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255}},
         {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255}},
        {"rgb 8 interlaced", {2, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
         {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}},
    };
    for (const auto& k : kinds) {
        auto image = decode(encodePng(k.params), 3);
        ASSERT_TRUE(image) << k.what << ": " << image.error();
        EXPECT_EQ(image->width, 2u) << k.what;
        EXPECT_EQ(image->height, 2u) << k.what;
        EXPECT_EQ(image->rgba, k.rgba) << k.what;
    }
}

TEST(Png, LargeInterlacedPatternSurvivesSmallReads) {
    const auto pixels = patternRgba(67, 45, true);
    PngParams params{.width = 67, .height = 45, .interlaced = true, .pixels = pixels};
    auto image = decode(encodePng(params), 1);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->rgba, pixels);
}

TEST(Png, DamageIsReportedUnderThePngPrefix) {
    std::string png = encodeRgbaPng(4, 4, patternRgba(4, 4, false));
    std::string badCrc = png;
    badCrc[29] ^= 0x01; // inside IHDR's CRC
    EXPECT_TRUE(decode(badCrc).error().starts_with("png: invalid format: ")) << decode(badCrc).error();
    EXPECT_EQ(decode(png.substr(0, 40)).error(), "unexpected EOF");
}

TEST(Png, PngSuite) {
    const auto dir = corpusDir() / "pngsuite";
    if (corpusDir().empty()) GTEST_SKIP() << "no shared corpus";
    int decoded = 0, refused = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".png") continue;
        auto image = decode(readFile(entry.path()));
        if (name.starts_with("x")) {
            ASSERT_FALSE(image) << name << " is corrupt but decoded";
            EXPECT_TRUE(image.error() == "unexpected EOF" || image.error().starts_with("png: ")) << name << ": "
                                                                                              << image.error();
            ++refused;
        } else {
            ASSERT_TRUE(image) << name << ": " << image.error();
            EXPECT_EQ(image->rgba.size(), std::size_t{image->width} * image->height * 4) << name;
            ++decoded;
        }
    }
    EXPECT_GT(decoded, 100);
    EXPECT_GT(refused, 10);
}

TEST(Png, PngSuiteGreyAndTransparency) {
    // basn0g08 is grey throughout; tbbn0g04 is grey with a tRNS colour.
    if (corpusDir().empty()) GTEST_SKIP() << "no shared corpus";
    auto grey = decode(readFile(corpusDir() / "pngsuite" / "basn0g08.png"));
    ASSERT_TRUE(grey) << grey.error();
    for (std::size_t i = 0; i < grey->rgba.size(); i += 4) {
        ASSERT_EQ(grey->rgba[i], grey->rgba[i + 1]);
        ASSERT_EQ(grey->rgba[i], grey->rgba[i + 2]);
        ASSERT_EQ(grey->rgba[i + 3], 255);
    }
    auto tbbn = decode(readFile(corpusDir() / "pngsuite" / "tbbn0g04.png"));
    ASSERT_TRUE(tbbn) << tbbn.error();
    bool anyTransparent = false;
    for (std::size_t i = 3; i < tbbn->rgba.size(); i += 4) anyTransparent |= tbbn->rgba[i] == 0;
    EXPECT_TRUE(anyTransparent) << "tRNS on a grey picture gives transparent pixels";
}
