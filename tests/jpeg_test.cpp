// JPEG decoding: colour spaces to RGBA, the stream source, and damage.
#include "extraction/decoders.hpp"
#include "failing_reader.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"
#include "extraction/preview.hpp"
#include "stderr_capture.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>

using namespace fixtures;
using velquor::decodeJpeg;
using velquor::Image;

namespace {

velquor::ImageResult decode(const std::string& jpeg, std::size_t step = 4096) {
    MemoryReader reader(jpeg, step);
    return decodeJpeg(reader);
}

using Rgb = std::array<int, 3>;

// Every pixel of each quadrant, away from the seams where chroma
// upsampling blends neighbours, is within `tolerance` of its colour.
::testing::AssertionResult quadrantsNear(const Image& image, std::uint32_t side, const std::array<Rgb, 4>& colours,
                                         int tolerance) {
    if (image.width != 2 * side || image.height != 2 * side)
        return ::testing::AssertionFailure() << "size " << image.width << "x" << image.height;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint32_t qx = x % side, qy = y % side;
            if (qx < 2 || qy < 2 || qx >= side - 2 || qy >= side - 2) continue;
            const Rgb& want = colours[(y / side) * 2 + x / side];
            const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
            for (int c = 0; c < 3; ++c)
                if (std::abs(p[c] - want[c]) > tolerance)
                    return ::testing::AssertionFailure()
                           << "pixel " << x << "," << y << " is " << +p[0] << "," << +p[1] << "," << +p[2] << ", want "
                           << want[0] << "," << want[1] << "," << want[2];
            if (p[3] != 255) return ::testing::AssertionFailure() << "pixel " << x << "," << y << " not opaque";
        }
    return ::testing::AssertionSuccess();
}

// Where the frame header (SOF0..SOF2) starts: its FF byte.
std::size_t frameHeader(const std::string& jpeg) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        if (marker >= 0xC0 && marker <= 0xC2) return at;
        at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]));
    }
    throw std::runtime_error("no frame header");
}

// The same picture with the frame header declaring other dimensions.
std::string withSize(std::string jpeg, std::uint16_t width, std::uint16_t height) {
    const std::size_t sof = frameHeader(jpeg);
    jpeg[sof + 5] = static_cast<char>(height >> 8);
    jpeg[sof + 6] = static_cast<char>(height & 0xFF);
    jpeg[sof + 7] = static_cast<char>(width >> 8);
    jpeg[sof + 8] = static_cast<char>(width & 0xFF);
    return jpeg;
}

std::vector<std::uint8_t> withoutAlpha(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i] + 3);
    return rgb;
}

const std::vector<std::vector<std::uint8_t>> kRgbColours = {{200, 30, 40}, {20, 180, 60}, {40, 60, 220}, {250, 245, 5}};
const std::array<Rgb, 4> kRgbExpected = {{{200, 30, 40}, {20, 180, 60}, {40, 60, 220}, {250, 245, 5}}};

// Inks (C, M, Y, K) of red, a mid grey, a mixed colour and paper white,
// and the RGB they come to without a colour profile.
const std::vector<std::vector<std::uint8_t>> kInks = {{0, 255, 255, 0}, {0, 0, 0, 128}, {100, 0, 50, 30}, {0, 0, 0, 0}};
const std::array<Rgb, 4> kInkExpected = {{{255, 0, 0}, {127, 127, 127}, {137, 225, 181}, {255, 255, 255}}};

// Photoshop's convention: 255 is no ink.
std::vector<std::vector<std::uint8_t>> inverted(std::vector<std::vector<std::uint8_t>> inks) {
    for (auto& c : inks)
        for (auto& v : c) v = static_cast<std::uint8_t>(255 - v);
    return inks;
}

const std::string kSmall = encodeJpeg({.width = 32, .height = 32, .samples = quadrants(16, kRgbColours)});

} // namespace

struct ColourCase {
    const char* what;
    JpegParams params;
    std::array<Rgb, 4> expected;
    int tolerance;
};

TEST(Jpeg, ColourSpacesComeOutAsRgba) {
    const auto rgb = quadrants(16, kRgbColours);
    const auto grey = quadrants(16, {{30}, {100}, {170}, {240}});
    const std::array<Rgb, 4> greyExpected = {{{30, 30, 30}, {100, 100, 100}, {170, 170, 170}, {240, 240, 240}}};
    const auto adobeInks = quadrants(16, inverted(kInks));
    const auto plainInks = quadrants(16, kInks);
    const std::vector<ColourCase> cases = {
        {"baseline YCbCr 4:4:4", {32, 32, JCS_RGB, JCS_YCbCr, true, false, false, 100, 0, rgb}, kRgbExpected, 3},
        {"baseline YCbCr 4:2:0", {32, 32, JCS_RGB, JCS_YCbCr, true, false, true, 100, 0, rgb}, kRgbExpected, 3},
        {"progressive 4:2:0", {32, 32, JCS_RGB, JCS_YCbCr, true, true, true, 100, 0, rgb}, kRgbExpected, 3},
        {"stored as RGB", {32, 32, JCS_RGB, JCS_RGB, true, false, false, 100, 0, rgb}, kRgbExpected, 2},
        {"greyscale", {32, 32, JCS_GRAYSCALE, JCS_GRAYSCALE, true, false, false, 100, 0, grey}, greyExpected, 2},
        {"progressive greyscale",
         {32, 32, JCS_GRAYSCALE, JCS_GRAYSCALE, true, true, false, 100, 0, grey},
         greyExpected,
         2},
        {"CMYK, Adobe-inverted", {32, 32, JCS_CMYK, JCS_CMYK, true, false, false, 100, 0, adobeInks}, kInkExpected, 3},
        {"CMYK without Adobe marker",
         {32, 32, JCS_CMYK, JCS_CMYK, false, false, false, 100, 0, plainInks},
         kInkExpected,
         3},
        {"YCCK, Adobe-inverted", {32, 32, JCS_CMYK, JCS_YCCK, true, false, false, 100, 0, adobeInks}, kInkExpected, 4},
        {"progressive YCCK", {32, 32, JCS_CMYK, JCS_YCCK, true, true, false, 100, 0, adobeInks}, kInkExpected, 4},
    };
    for (const auto& c : cases) {
        auto image = decode(encodeJpeg(c.params), 7);
        ASSERT_TRUE(image) << c.what << ": " << image.error();
        EXPECT_TRUE(quadrantsNear(*image, 16, c.expected, c.tolerance)) << c.what;
    }
}

TEST(Jpeg, OddSizedPictureSurvivesOneByteReadsAndLongMarkers) {
    // 37 x 23 leaves partial blocks at the right and bottom; the 60000-byte
    // APP5 marker is skipped across many refills of the source.
    const auto pattern = patternRgba(37, 23, false);
    const std::string jpeg =
        encodeJpeg({.width = 37, .height = 23, .appBytes = 60000, .samples = withoutAlpha(pattern)});
    auto whole = decode(jpeg, jpeg.size());
    auto byByte = decode(jpeg, 1);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_TRUE(byByte) << byByte.error();
    EXPECT_EQ(byByte->rgba, whole->rgba);
    ASSERT_EQ(whole->width, 37u);
    ASSERT_EQ(whole->height, 23u);
    int worst = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) worst = std::max(worst, std::abs(whole->rgba[i] - pattern[i]));
    EXPECT_LE(worst, 12) << "quality 100 at full chroma stays close to the samples";
}

TEST(Jpeg, StrayBytesBetweenMarkersAreStepped) {
    // Some cameras pad between segments; libjpeg skips the bytes and no
    // pixel is lost, so the picture decodes as without them.
    std::string padded = kSmall;
    padded.insert(frameHeader(padded), "\x00\x00\x00", 3);
    auto image = decode(padded);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->rgba, decode(kSmall)->rgba);
}

struct ErrorCase {
    const char* what;
    std::string jpeg;
    std::string error;
};

TEST(Jpeg, ErrorTexts) {
    std::string twelveBit = kSmall;
    twelveBit[frameHeader(twelveBit) + 4] = 12;
    const std::vector<ErrorCase> cases = {
        {"signature only", "\xFF\xD8", "unexpected EOF"},
        {"cut inside the headers", kSmall.substr(0, 100), "unexpected EOF"},
        {"cut inside the scan", kSmall.substr(0, kSmall.size() - 40), "unexpected EOF"},
        {"no end marker", kSmall.substr(0, kSmall.size() - 2), "unexpected EOF"},
        {"scan ended by the end marker", kSmall.substr(0, kSmall.size() - 40) + "\xFF\xD9",
         "invalid JPEG format: Corrupt JPEG data: premature end of data segment"},
        {"no picture", "\xFF\xD8\xFF\xD9", "invalid JPEG format: JPEG datastream contains no image"},
        {"12-bit samples", twelveBit, "unsupported JPEG feature: Unsupported JPEG data precision 12"},
        {"height 0", withSize(kSmall, 32, 0), "invalid JPEG format: Empty JPEG image (DNL not supported)"},
        {"too large for a preview", withSize(kSmall, 20000, 20000),
         "unsupported JPEG feature: picture of 20000x20000 pixels is too large"},
        {"too large for libjpeg", withSize(kSmall, 65535, 65535),
         "unsupported JPEG feature: Maximum supported image dimension is 65500 pixels"},
    };
    for (const auto& c : cases) {
        auto image = decode(c.jpeg, 5);
        ASSERT_FALSE(image) << c.what;
        EXPECT_EQ(image.error(), c.error) << c.what;
    }
}

struct TailCase {
    const char* what;
    std::string jpeg;
};

TEST(Jpeg, NothingAfterTheLastRowIsRead) {
    // Once the last row is out the rest of the file is left unread, so
    // whatever stands there in place of the end marker refuses nothing. A
    // file that ends with no marker at all still fails (above): libjpeg
    // reads a few bytes ahead of the last rows' data.
    const std::string scan = kSmall.substr(0, kSmall.size() - 2); // no end marker
    std::size_t sos = frameHeader(kSmall);
    while (static_cast<unsigned char>(kSmall[sos + 1]) != 0xDA)
        sos += 2 + (static_cast<unsigned char>(kSmall[sos + 2]) << 8 | static_cast<unsigned char>(kSmall[sos + 3]));
    const std::string scanHeader = kSmall.substr(
        sos, 2 + (static_cast<unsigned char>(kSmall[sos + 2]) << 8 | static_cast<unsigned char>(kSmall[sos + 3])));
    const auto whole = decode(kSmall);
    ASSERT_TRUE(whole) << whole.error();
    const std::vector<TailCase> tails = {
        {"a comment cut short", scan + std::string("\xFF\xFE\x00\x40short", 9)},
        {"a second scan where the one was all", scan + scanHeader + "\xFF\xD9"},
        {"a lone marker, then nothing", scan + "\xFF\x01"},
    };
    for (const auto& c : tails) {
        auto image = decode(c.jpeg, 5);
        if (!image) {
            ADD_FAILURE() << c.what << ": " << image.error();
            continue;
        }
        EXPECT_EQ(image->rgba, whole->rgba) << c.what;
    }
}

// Scans are time: a progressive picture is refused past the scan cap, and
// a scan that refines coefficients never sent is damage. Up to the cap it
// decodes as any other.
TEST(Jpeg, ScansBeyondTheCapOrOutOfOrderAreRefused) {
    const auto withScans = [](int scans) { return decode(fixtures::repeatedScanJpeg(64, scans)); };
    const auto within = withScans(velquor::kMaxProgressiveScans - 1);
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(within->width, 64u);
    EXPECT_EQ(withScans(velquor::kMaxProgressiveScans).error(),
              "unsupported JPEG feature: more than " + std::to_string(velquor::kMaxProgressiveScans) + " scans");
    EXPECT_EQ(withScans(2000).error(), withScans(velquor::kMaxProgressiveScans).error());

    // The AC scan as a refinement (Ah 1) of bits never sent.
    std::string refining = fixtures::repeatedScanJpeg(64, 1);
    const auto sos = refining.rfind("\xFF\xDA");
    ASSERT_NE(sos, std::string::npos);
    refining[sos + 9] = '\x10'; // Ah 1, Al 0 (after length, one component, its table, Ss, Se)
    const auto refused = decode(refining);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("invalid JPEG format: ")) << refused.error();
}

TEST(Jpeg, NothingIsPrinted) {
    std::string padded = kSmall;
    padded.insert(frameHeader(padded), "\x00\x00", 2);
    StderrCapture capture;
    EXPECT_TRUE(decode(padded));
    EXPECT_FALSE(decode(kSmall.substr(0, kSmall.size() - 40) + "\xFF\xD9"));
    EXPECT_FALSE(decode(withSize(kSmall, 65535, 65535)));
    EXPECT_FALSE(decode(kSmall.substr(0, 300)));
    EXPECT_EQ(capture.text(), "");
}

TEST(Jpeg, Corpus) {
    if (corpusDir().empty()) GTEST_SKIP() << "no shared corpus";
    const auto dir = corpusDir() / "jpeg";
    // Damaged or hostile on purpose, and the variants libjpeg-turbo's
    // 8-bit build does not decode (lossless, 12-bit).
    const std::set<std::string> refused = {"truncated_jpeg.jpg",     "derive-huffman-codes-overflow.jpg",
                                           "max_size.jpg",           "null_height.jpg",
                                           "missing-sos.jpg",        "empty.jpg",
                                           "jpeg_lossless_sel1.jpg", "monkey12.jpg"};
    int decoded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        StderrCapture capture;
        auto image = decode(readFile(entry.path()));
        EXPECT_EQ(capture.text(), "") << name;
        if (refused.contains(name)) {
            ASSERT_FALSE(image) << name << " decoded";
            EXPECT_TRUE(image.error() == "unexpected EOF" || image.error().starts_with("invalid JPEG format: ") ||
                        image.error().starts_with("unsupported JPEG feature: "))
                << name << ": " << image.error();
        } else {
            ASSERT_TRUE(image) << name << ": " << image.error();
            EXPECT_EQ(image->rgba.size(), std::size_t{image->width} * image->height * 4) << name;
            ++decoded;
        }
    }
    EXPECT_GE(decoded, 15);
}

TEST(Jpeg, CorpusColoursOfKnownFiles) {
    if (corpusDir().empty()) GTEST_SKIP() << "no shared corpus";
    // The same photograph as YCCK and as CMYK inside a TIFF, which libtiff
    // converts itself: the two agree, so the Adobe inversion is right.
    auto ycck = decode(readFile(corpusDir() / "jpeg" / "pil_sample_cmyk.jpg"));
    auto tiff = [&] {
        MemoryReader reader(readFile(corpusDir() / "tiff" / "tiff_strip_cmyk_jpeg.tif"));
        return velquor::decodeTiff(reader);
    }();
    ASSERT_TRUE(ycck) << ycck.error();
    ASSERT_TRUE(tiff) << tiff.error();
    ASSERT_EQ(ycck->rgba.size(), tiff->rgba.size());
    double total = 0;
    for (std::size_t i = 0; i < ycck->rgba.size(); ++i) total += std::abs(ycck->rgba[i] - tiff->rgba[i]);
    EXPECT_LT(total / static_cast<double>(ycck->rgba.size()), 3.0);

    // The greyscale file is grey throughout.
    auto grey = decode(readFile(corpusDir() / "jpeg" / "jpg-gray.jpg"));
    ASSERT_TRUE(grey) << grey.error();
    for (std::size_t i = 0; i < grey->rgba.size(); i += 4) {
        ASSERT_EQ(grey->rgba[i], grey->rgba[i + 1]);
        ASSERT_EQ(grey->rgba[i], grey->rgba[i + 2]);
        ASSERT_EQ(grey->rgba[i + 3], 255);
    }
}
