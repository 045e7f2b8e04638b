// PNG decoding: every colour type and depth to straight-alpha RGBA.
#include "extraction/decoders.hpp"
#include "fixtures.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

#include <set>

#include <zlib.h>

using namespace fixtures;
using velquor::decodePng;

namespace {

// Each call builds its own reader over the whole byte string, so a test can decode the same bytes
// twice. The step goes to the reader; the tests vary it from 1 to 65536 to show that the pixels
// don't depend on it.
velquor::ImageResult decode(const std::string& png, std::size_t step = 4096) {
    MemoryReader reader(png, step);
    return decodePng(reader);
}

// Overwrites four existing bytes, highest first, as PNG stores its numbers: 0x01020304 becomes 01
// 02 03 04. The string must already reach to at + 4, since nothing is appended.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A chunk with its length and checksum.
std::string chunk(const std::string& type, const std::string& data) {
    // Four zero bytes hold the place of the length until it is filled in, and four more at the end
    // do so for the checksum. An empty chunk is therefore 12 bytes long.
    std::string out(4, '\0');
    put32(out, 0, static_cast<std::uint32_t>(data.size()));
    out += type + data + std::string(4, '\0');
    const auto* typeAndData = reinterpret_cast<const Bytef*>(out.data() + 4);
    // The checksum covers the type and the data but not the length field, hence the start at
    // offset 4 and the count of 4 + data.size(). This relies on a type of exactly four characters.
    put32(out, out.size() - 4, static_cast<std::uint32_t>(crc32(0, typeAndData, static_cast<uInt>(4 + data.size()))));
    return out;
}

} // namespace

// One picture in the file's own sample layout, paired with the RGBA bytes it must decode to.
struct PngKind {
    const char* what;
    PngParams params;
    std::vector<std::uint8_t> rgba; // expected, 2x2 pixels
};

TEST(Png, EveryColourTypeAndDepthDecodesExactly) {
    // Shallow greys are stretched to the full range: the 4-bit samples 5 and 1 become 5 * 17 = 85
    // and 17. Of 16-bit samples the high byte is expected, so 0x1234 gives 0x12. Rows of less than
    // a byte start on a new byte, which is why the 1-bit picture needs two. Colours under zero
    // alpha must survive, as in the palette's third entry, 0, 0, 255, 0: the alpha is straight,
    // not multiplied in.
    const std::vector<PngKind> kinds = {
        {"grey 8",
         {2, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8, false, {0, 85, 170, 255}},
         {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        {"grey 1",
         {2, 2, SPNG_COLOR_TYPE_GRAYSCALE, 1, false, {0b1000'0000, 0b0100'0000}},
         {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"grey 4",
         {2, 2, SPNG_COLOR_TYPE_GRAYSCALE, 4, false, {0x0F, 0x51}},
         {0, 0, 0, 255, 255, 255, 255, 255, 85, 85, 85, 255, 17, 17, 17, 255}},
        {"grey 16",
         {2, 2, SPNG_COLOR_TYPE_GRAYSCALE, 16, false, {0x12, 0x34, 0xAB, 0xCD, 0, 0, 0xFF, 0xFF}},
         {0x12, 0x12, 0x12, 255, 0xAB, 0xAB, 0xAB, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"grey+alpha 8",
         {2, 2, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false, {10, 0, 20, 128, 30, 255, 40, 7}},
         {10, 10, 10, 0, 20, 20, 20, 128, 30, 30, 30, 255, 40, 40, 40, 7}},
        {"rgb 8",
         {2, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
         {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}},
        {"rgba 16",
         {2, 2, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, false, {0x10, 0, 0x20, 0,    0x30, 0, 0x80, 0, 0xFF, 0xFF, 0,
                                                             0,    0, 0,    0xFF, 0xFF, 1, 1,    2, 2,    3,    3,
                                                             0,    0, 0xAA, 0,    0xBB, 0, 0xCC, 0, 0xDD, 0}},
         {0x10, 0x20, 0x30, 0x80, 0xFF, 0, 0, 0xFF, 1, 2, 3, 0, 0xAA, 0xBB, 0xCC, 0xDD}},
        {"palette 2-bit with tRNS",
         {2,
          2,
          SPNG_COLOR_TYPE_INDEXED,
          2,
          false,
          {0b0001'0000, 0b1011'0000},
          {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255}},
         {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255}},
        {"rgb 8 interlaced",
         {2, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
         {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}},
    };
    for (const auto& k : kinds) {
        auto image = decode(encodePng(k.params), 3);
        // ASSERT rather than EXPECT, because the lines below dereference the image.
        ASSERT_TRUE(image) << k.what << ": " << image.error();
        EXPECT_EQ(image->width, 2u) << k.what;
        EXPECT_EQ(image->height, 2u) << k.what;
        EXPECT_EQ(image->rgba, k.rgba) << k.what;
    }
}

TEST(Png, LargeInterlacedPatternSurvivesSmallReads) {
    // Neither 67 nor 45 is a multiple of 8, the interlacing grid's period, so the passes end in
    // partly filled blocks. Their rows differ in length, and each pixel must still land in its
    // place.
    const auto pixels = patternRgba(67, 45, true);
    PngParams params{.width = 67, .height = 45, .interlaced = true, .pixels = pixels};
    auto image = decode(encodePng(params), 1);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->rgba, pixels);
}

TEST(Png, DamageIsReportedUnderThePngPrefix) {
    std::string png = encodeRgbaPng(4, 4, patternRgba(4, 4, false));
    std::string badCrc = png;
    // The signature takes 8 bytes, the length and type 4 each and the header data 13, so the
    // checksum starts at 8 + 4 + 4 + 13 = 29.
    badCrc[29] ^= 0x01; // inside IHDR's CRC
    EXPECT_TRUE(decode(badCrc).error().starts_with("png: invalid format: ")) << decode(badCrc).error();
    // The header chunk ends at byte 33, so 40 bytes stop within the next chunk's length and type.
    // A cut file is reported with this bare text, without the prefix.
    EXPECT_EQ(decode(png.substr(0, 40)).error(), "unexpected EOF");
}

// A file whose picture data is whole, with something amiss only behind it.
struct TailCase {
    const char* what;
    std::string png;
};

TEST(Png, NothingAfterThePictureDataIsRead) {
    // Once the last row is decoded the rest of the file is left unread, so
    // nothing there refuses the picture.
    const auto pixels = patternRgba(6, 5, true);
    const std::string png = encodeRgbaPng(6, 5, pixels);
    const std::string data = png.substr(0, png.size() - 12); // up to the end marker
    // Guards the 12 bytes cut off above: an empty end chunk has its type 8 bytes before the end of
    // the file. If the encoder appended anything else, the cases below would damage the wrong
    // bytes.
    ASSERT_EQ(png.substr(png.size() - 8, 4), "IEND");
    std::string lastChecksumWrong = png;
    lastChecksumWrong[data.size() - 1] ^= 0x01;
    // In the last case the checksum of an empty chunk lies at offset 8, after its length and type,
    // so replacing four bytes there leaves the rest of the marker intact.
    const std::vector<TailCase> tails = {
        {"no end marker", data},
        {"cut inside the last data chunk's checksum", data.substr(0, data.size() - 2)},
        {"last data chunk's checksum wrong", lastChecksumWrong},
        {"unknown critical chunk after the data", data + chunk("QXYZ", "abc") + chunk("IEND", "")},
        {"garbage after the data", data + std::string(20, '\xFF')},
        {"end marker's checksum wrong", data + chunk("IEND", "").replace(8, 4, "CSUM")},
    };
    for (const auto& c : tails) {
        auto image = decode(c.png, 5);
        // Reports and goes on instead of asserting, so one refused tail does not hide the results
        // of the others.
        if (!image) {
            ADD_FAILURE() << c.what << ": " << image.error();
            continue;
        }
        EXPECT_EQ(image->rgba, pixels) << c.what;
    }
}

// Bytes that make no pixels are read through only so far: a few megabytes
// of chunks before the picture data, however many libspng would step
// over, and picture data no longer than its rows could need.
TEST(Png, BytesThatMakeNoPixelsAreBounded) {
    const auto pixels = patternRgba(64, 64, true);
    const std::string png = encodeRgbaPng(64, 64, pixels);
    constexpr std::size_t kHeader = 8 + 25; // the signature and IHDR
    // The search finds the chunk's type; its length field begins four bytes earlier.
    const std::size_t idat = png.find("IDAT") - 4;
    // The casts to an unsigned byte matter: a plain char of 0x80 or more may be negative and would
    // spill ones into the higher bits.
    const std::size_t idatLength = (std::uint8_t(png[idat]) << 24 | std::uint8_t(png[idat + 1]) << 16 |
                                    std::uint8_t(png[idat + 2]) << 8 | std::uint8_t(png[idat + 3]));
    const std::string payload = png.substr(idat + 8, idatLength);
    // Unknown ancillary chunks of 1 MiB each (12 bytes of their own), `n`
    // of them and one of `last` bytes, after the header.
    const auto withChunks = [&](int n, std::size_t last) {
        std::string out = png.substr(0, kHeader);
        // With its 12 bytes of framing each of these chunks takes exactly 1 MiB, which lets the
        // cases below aim at the limit byte by byte.
        for (int i = 0; i < n; ++i) out += chunk("vlQr", std::string((1 << 20) - 12, '\0'));
        out += chunk("vlQr", std::string(last, '\0'));
        return out + png.substr(kHeader);
    };
    // The first half of the picture data, then empty data chunks, then
    // the rest.
    const std::size_t half = payload.size() / 2;
    std::string emptyData = png.substr(0, idat) + chunk("IDAT", payload.substr(0, half));
    // 174762 chunks of 12 bytes come to just under 2 MiB. They carry no data, so the compressed
    // stream is the same as before; only the bytes to be read through grow.
    for (int i = 0; i < (2 << 20) / 12; ++i) emptyData += chunk("IDAT", "");
    emptyData += chunk("IDAT", payload.substr(half)) + png.substr(idat + 12 + idatLength);

    // Room left for the first data chunk, which is read before the rows.
    auto within = decode(withChunks(3, (1 << 20) - 12 - kHeader - 4096), 1 << 16);
    // Before the picture data this file holds 33 bytes of header, three chunks of 1 MiB and a last
    // one of 1 MiB - 33 - 4096 with its framing: 4 MiB less 4096 bytes.
    ASSERT_TRUE(within.has_value()) << within.error();
    EXPECT_EQ(within->rgba, pixels);
    // The first case is the same sum without the 4096 and with one byte added, 4 MiB + 1 in all.
    // The second has over 511 MiB of chunks and must end in the same error.
    const std::vector<std::pair<std::string, std::string>> refused{
        {withChunks(3, (1 << 20) - 12 - kHeader + 1),
         "png: unsupported feature: more than 4 MiB of chunks before the picture data"},
        {withChunks(511, 8), "png: unsupported feature: more than 4 MiB of chunks before the picture data"},
        {emptyData, "png: invalid format: picture data far longer than its rows"},
    };
    // The name png here hides the sound picture of the outer scope.
    for (const auto& [png, error] : refused) {
        const auto image = decode(png, 1 << 16);
        ASSERT_FALSE(image.has_value()) << error;
        EXPECT_EQ(image.error(), error);
    }
}

TEST(Png, PngSuite) {
    const auto dir = corpusDir() / "pngsuite";
    if (corpusDir().empty()) GTEST_SKIP() << "no shared corpus";
    // The corrupt files start with "x"; the damage of one of them, the
    // checksum of its last data chunk, lies after its picture data.
    const std::set<std::string> sound = {"xcsn0g01.png"};
    // Counted so that the test can't pass on a directory that is empty or only partly filled.
    int decoded = 0, refused = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".png") continue;
        auto image = decode(readFile(entry.path()));
        if (name.starts_with("x") && !sound.contains(name)) {
            ASSERT_FALSE(image) << name << " is corrupt but decoded";
            // Either the data ran out or the decoder objected; any other wording would mean that
            // an error got out without its prefix.
            EXPECT_TRUE(image.error() == "unexpected EOF" || image.error().starts_with("png: "))
                << name << ": " << image.error();
            ++refused;
        } else {
            ASSERT_TRUE(image) << name << ": " << image.error();
            EXPECT_EQ(image->rgba.size(), std::size_t{image->width} * image->height * 4) << name;
            ++decoded;
        }
    }
    EXPECT_GT(decoded, 100);
    EXPECT_GT(refused, 10);

    // xcsn0g01 is basn0g01 with a wrong checksum after the picture data.
    auto plain = decode(readFile(dir / "basn0g01.png"));
    auto badSum = decode(readFile(dir / "xcsn0g01.png"));
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_TRUE(badSum) << badSum.error();
    // Comparing with the undamaged twin shows that the pixels are right, not merely that the file
    // was accepted.
    EXPECT_EQ(badSum->rgba, plain->rgba);
}

TEST(Png, PngSuiteGreyAndTransparency) {
    // basn0g08 is grey throughout; tbbn0g04 is grey with a tRNS colour.
    if (corpusDir().empty()) GTEST_SKIP() << "no shared corpus";
    auto grey = decode(readFile(corpusDir() / "pngsuite" / "basn0g08.png"));
    ASSERT_TRUE(grey) << grey.error();
    // Steps from pixel to pixel: equal red, green and blue with full alpha is what a grey picture
    // without transparency must give.
    for (std::size_t i = 0; i < grey->rgba.size(); i += 4) {
        ASSERT_EQ(grey->rgba[i], grey->rgba[i + 1]);
        ASSERT_EQ(grey->rgba[i], grey->rgba[i + 2]);
        ASSERT_EQ(grey->rgba[i + 3], 255);
    }
    auto tbbn = decode(readFile(corpusDir() / "pngsuite" / "tbbn0g04.png"));
    ASSERT_TRUE(tbbn) << tbbn.error();
    bool anyTransparent = false;
    // Starts at 3 to look at the alpha bytes alone.
    for (std::size_t i = 3; i < tbbn->rgba.size(); i += 4) anyTransparent |= tbbn->rgba[i] == 0;
    EXPECT_TRUE(anyTransparent) << "tRNS on a grey picture gives transparent pixels";
}
