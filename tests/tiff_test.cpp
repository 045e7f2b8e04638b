// TIFF decoding: layouts, compressions and colour kinds to straight-alpha
// RGBA, the bound on what is read, damage, and pages after the first left
// alone.
#include "extraction/decoders.hpp"
#include "failing_reader.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"
#include "extraction/preview.hpp"
#include "extraction/row_decoding.hpp"
#include "stderr_capture.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace fixtures;
using velquor::decodeTiff;

namespace {

// Runs decodeTiff over bytes held in memory. `step` goes straight to MemoryReader; callers pass
// values from 3 to 65536 and expect the same pixels or error text, so the result must not depend
// on it.
velquor::ImageResult decode(const std::string& tiff, std::size_t step = 4096) {
    MemoryReader reader(tiff, step);
    return decodeTiff(reader);
}

// The first `channels` samples of each RGBA pixel, as the encoder takes them.
std::vector<std::uint16_t> samplesOf(const std::vector<std::uint8_t>& rgba, std::size_t channels) {
    // Keeps index i when i % 4 is below `channels`. With 3 channels the indices 3, 7, 11 and so
    // on, the alphas, drop out; with 4 nothing does. Values are widened to 16 bits but not scaled,
    // so 200 stays 200.
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < rgba.size(); ++i)
        if (i % 4 < channels) out.push_back(rgba[i]);
    return out;
}

// Little-endian read: bytes 0x34 0x12 give 0x1234. The casts to unsigned char matter, because a
// plain char of 0x80 or more may be negative and its sign bits would spill over the upper byte.
// The caller must make sure that both bytes exist.
unsigned get16(const std::string& s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
// Low half first. get16 returns unsigned, so moving a high half of 0x8000 or more up by 16 does
// not overflow a signed int.
std::uint32_t get32(const std::string& s, std::size_t at) { return get16(s, at) | get16(s, at + 2) << 16; }
// Overwrites two bytes in place and never grows the string. Bits of `v` above the sixteenth are
// lost.
void put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    put16(s, at, v & 0xFFFF);
    put16(s, at + 2, v >> 16);
}

// Edits of the first page of a little-endian file. The page is a count of
// 12-byte entries (tag, type, count, value) and the offset of the next page.
std::size_t entryOf(const std::string& tiff, unsigned tag) {
    // Bytes 4 to 7 of the header hold the offset of the first page. Its entry count takes two
    // bytes, so entry 0 starts at page + 2 and entry 1 at page + 14.
    const std::uint32_t page = get32(tiff, 4);
    for (unsigned i = 0; i < get16(tiff, page); ++i)
        if (get16(tiff, page + 2 + 12 * i) == tag) return page + 2 + 12 * i;
    // A tag the encoder did not write stops the test here, so an edit cannot land on unrelated
    // bytes.
    throw std::runtime_error("no tag " + std::to_string(tag));
}

// The tag holds one LONG, `value`.
std::string patched(std::string tiff, unsigned tag, std::uint32_t value) {
    // Within an entry the type is at byte 2, the count at 4 and the value at 8. All three are
    // rewritten, so a tag that held a SHORT, or pointed to a list stored elsewhere, ends up with
    // one inline number. The file arrives by value, which leaves the shared constants untouched
    // and lets calls be nested to change two tags.
    const std::size_t e = entryOf(tiff, tag);
    put16(tiff, e + 2, 4);
    put32(tiff, e + 4, 1);
    put32(tiff, e + 8, value);
    return tiff;
}

// Changes just the tag number. Type, count, value and place in the directory stay, so the entries
// may no longer be in the ascending order that TIFF asks for.
std::string renumbered(std::string tiff, unsigned from, unsigned to) {
    put16(tiff, entryOf(tiff, from), to);
    return tiff;
}

// Where the page at `page` keeps the offset of the next one.
std::size_t nextPointerOf(const std::string& tiff, std::uint32_t page) { return page + 2 + 12 * get16(tiff, page); }

// Redirects the chain after the first page. That page's own entries and pixel data keep their
// bytes, so it should decode as before.
std::string withNextPageAt(std::string tiff, std::uint32_t offset) {
    put32(tiff, nextPointerOf(tiff, get32(tiff, 4)), offset);
    return tiff;
}

// Uncompressed, one strip.
const std::string kPlain =
    encodeTiff({.width = 5, .height = 4, .rowsPerStrip = 4, .samples = samplesOf(patternRgba(5, 4, false), 3)});

// The picture of kPlain again, as LZW. Tests that damage it rely on how it is laid out: strip data
// begins right after the 8-byte header, so bytes 8 to 27 are LZW codes, and the directory comes
// last, so dropping the final 20 bytes cuts into its tags.
const std::string kRgb = encodeTiff({.width = 5,
                                     .height = 4,
                                     .compression = COMPRESSION_LZW,
                                     .rowsPerStrip = 4,
                                     .samples = samplesOf(patternRgba(5, 4, false), 3)});

} // namespace

// One way of storing the same picture. The test fills in width, height and samples, and picks
// three or four channels by samplesPerPixel.
struct Layout {
    const char* what;
    TiffParams params; // all but size and samples
};

namespace {

// What the thumbnailer's decoding gives, within its memory budget: rows in
// bands (a scanline at a time, or strips) or tiles in pieces of rows, put
// together again.
class BudgetedRows final : public velquor::RowReceiver {
public:
    // The whole picture, four bytes per pixel with no gaps between rows. It is sized in begin,
    // which has to run before any band or piece is asked for.
    std::vector<std::uint8_t> rgba;

    std::expected<void, std::string> begin(const velquor_row_layout& layout) override {
        width_ = layout.width;
        // Zeroing leaves a pixel that no band or piece covers as transparent black, which shows up
        // when compared with an opaque picture. Widening to size_t first keeps the product out of
        // 32-bit arithmetic.
        rgba.assign(std::size_t{layout.width} * layout.height * 4, 0);
        return {};
    }
    // Hands out a pointer straight into the picture, so a band needs no copy afterwards. The row
    // count goes unused because the rows up to the bottom are already allocated. Rows must be
    // written at full picture width.
    std::expected<std::uint8_t*, std::string> band(std::uint32_t first, std::uint32_t) override {
        return rgba.data() + std::size_t{first} * width_ * 4;
    }
    // Tells the decoder that it may deliver blocks narrower than the picture through piece and
    // pieceWritten.
    bool takesPieces() const override { return true; }
    // Gives scratch space for one block, its rows packed at the block's own width. Each call
    // reuses the buffer, so pieceWritten has to follow before the next piece is requested. The
    // position is ignored here as pieceWritten gets it again.
    std::expected<std::uint8_t*, std::string> piece(std::uint32_t, std::uint32_t, std::uint32_t width,
                                                    std::uint32_t count) override {
        piece_.assign(std::size_t{width} * count * 4, 0);
        return piece_.data();
    }
    std::expected<void, std::string> pieceWritten(std::uint32_t left, std::uint32_t first, std::uint32_t width,
                                                  std::uint32_t count) override {
        // Copies row by row because the two strides differ. In a picture 37 wide, row 2 of a
        // 16-wide piece at left 16, first 16 goes from byte 2 * 16 * 4 = 128 of the piece to byte
        // (18 * 37 + 16) * 4 = 2728 of the picture. The piece must already be clipped to the
        // picture: with 16-wide tiles the last column has a width of 5.
        for (std::uint32_t i = 0; i < count; ++i)
            std::copy_n(piece_.data() + std::size_t{i} * width * 4, std::size_t{width} * 4,
                        rgba.data() + (std::size_t{first + i} * width_ + left) * 4);
        return {};
    }

private:
    // Picture width in pixels, the row stride for band and pieceWritten.
    std::uint32_t width_ = 0;
    std::vector<std::uint8_t> piece_;
};

// The second route to the pixels: decodeRows drives decodeTiffRows with a budget of 64 MiB and
// BudgetedRows reassembles the output. Errors pass through unchanged, so a caller can print them
// as it does those of decode.
std::expected<std::vector<std::uint8_t>, std::string> decodeWithinBudget(const std::string& tiff) {
    MemoryReader reader(tiff);
    BudgetedRows rows;
    if (auto decoded = velquor::decodeRows(velquor::decodeTiffRows, reader, rows, std::uint64_t{64} << 20); !decoded)
        return std::unexpected(decoded.error());
    return rows.rgba;
}

} // namespace

// Each layout is encoded from one of two pictures and decoded by both routes. All the compressions
// here are lossless, hence the comparison for equality.
TEST(Tiff, EveryLayoutAndCompressionDecodesExactly) {
    // 37 x 23 leaves partial strips and tiles at the right and bottom.
    const std::uint32_t w = 37, h = 23;
    // Serves as source and as expected result. samplesOf drops its fourth channel before encoding,
    // so the decoder has to supply the alpha itself: opaque, 255, for a picture that stores none.
    const auto rgb = patternRgba(w, h, false);
    const auto rgba = patternRgba(w, h, true);
    const std::vector<std::uint16_t> unassoc = {EXTRASAMPLE_UNASSALPHA};
    // Strip heights mostly do not divide 23: with 5 rows the last strip has 3, with 8 it has 7.
    // Tiles of 16 make three columns of widths 16, 16 and 5, and two rows of heights 16 and 7. A
    // tile of 32 leaves 5 columns at the right and overhangs the bottom.
    const std::vector<Layout> layouts = {
        {"strips of a row, uncompressed", {.rowsPerStrip = 1}},
        {"one strip, big-endian", {.rowsPerStrip = h, .bigEndian = true}},
        {"LZW with predictor", {.compression = COMPRESSION_LZW, .predictor = PREDICTOR_HORIZONTAL, .rowsPerStrip = 5}},
        {"LZW, big-endian", {.compression = COMPRESSION_LZW, .rowsPerStrip = 3, .bigEndian = true}},
        {"Deflate", {.compression = COMPRESSION_ADOBE_DEFLATE, .rowsPerStrip = 8}},
        {"Deflate, one strip", {.compression = COMPRESSION_ADOBE_DEFLATE, .rowsPerStrip = h}},
        {"Deflate with predictor", {.compression = COMPRESSION_ADOBE_DEFLATE, .predictor = PREDICTOR_HORIZONTAL}},
        {"PackBits", {.compression = COMPRESSION_PACKBITS, .rowsPerStrip = 2}},
        {"separate planes", {.planar = PLANARCONFIG_SEPARATE, .rowsPerStrip = 4}},
        {"tiles", {.tileSize = 16}},
        {"tiles, LZW, big-endian", {.compression = COMPRESSION_LZW, .tileSize = 16, .bigEndian = true}},
        {"tiles, separate planes, Deflate",
         {.compression = COMPRESSION_ADOBE_DEFLATE, .planar = PLANARCONFIG_SEPARATE, .tileSize = 16}},
        {"RGBA, unassociated alpha", {.samplesPerPixel = 4, .extraSamples = unassoc, .rowsPerStrip = 3}},
        {"RGBA, unassociated alpha, separate planes, PackBits",
         {.samplesPerPixel = 4,
          .extraSamples = unassoc,
          .compression = COMPRESSION_PACKBITS,
          .planar = PLANARCONFIG_SEPARATE}},
        {"RGBA, unassociated alpha, tiles, LZW",
         {.samplesPerPixel = 4, .extraSamples = unassoc, .compression = COMPRESSION_LZW, .tileSize = 32}},
    };
    for (const auto& layout : layouts) {
        TiffParams params = layout.params;
        const bool alpha = params.samplesPerPixel == 4;
        params.width = w;
        params.height = h;
        params.samples = alpha ? samplesOf(rgba, 4) : samplesOf(rgb, 3);
        auto image = decode(encodeTiff(params), 1000);
        // Has to be an ASSERT, since reading the value of a failed expected is undefined. The
        // first layout that is refused therefore ends the test and the later ones are not tried.
        ASSERT_TRUE(image) << layout.what << ": " << image.error();
        EXPECT_EQ(image->width, w) << layout.what;
        EXPECT_EQ(image->height, h) << layout.what;
        EXPECT_EQ(image->rgba, alpha ? rgba : rgb) << layout.what;
        // The same rows read as the thumbnailer reads them.
        const auto budgeted = decodeWithinBudget(encodeTiff(params));
        ASSERT_TRUE(budgeted) << layout.what << ": " << budgeted.error();
        EXPECT_EQ(*budgeted, alpha ? rgba : rgb) << layout.what << ", within a budget";
    }
}

// One pixel format with its expected output. Unlike in Layout, the samples are part of `params`,
// written in the depth and channel order of the format.
struct Kind {
    const char* what;
    TiffParams params;              // a 4 x 1 picture
    std::vector<std::uint8_t> rgba; // expected
};

TEST(Tiff, ColourKindsDecodeExactly) {
    // Sixteen-bit values are multiples of 257, which scale to 8 bits exactly.
    std::vector<std::uint16_t> palette8(3 * 256), palette4(3 * 16);
    // The four colours used by both palettes, as 8-bit RGB. They are spread over the index range:
    // 0, 50, 100, 150 in the 8-bit map and 0, 5, 10, 15 in the 4-bit one.
    const std::uint16_t entries[4][3] = {{255, 0, 0}, {0, 128, 0}, {1, 2, 3}, {250, 250, 250}};
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c) {
            // A TIFF colour map holds all reds, then all greens, then all blues. The green of
            // entry 1 is therefore at 1 * 256 + 50 = 306 and holds 128 * 257 = 0x8080. The 4-bit
            // map works alike with planes of 16.
            palette8[c * 256 + (i * 50)] = static_cast<std::uint16_t>(entries[i][c] * 257);
            palette4[c * 16 + (i * 5)] = static_cast<std::uint16_t>(entries[i][c] * 257);
        }
    const std::vector<std::uint8_t> paletteRgba = {255, 0, 0, 255, 0, 128, 0, 255, 1, 2, 3, 255, 250, 250, 250, 255};
    // Shared by three depths that meet at the same greys: 5 of 15 in 4 bits, 85 of 255 in 8 and
    // 0x5555 of 0xFFFF in 16 are each one third, giving 85.
    const std::vector<std::uint8_t> greyRamp = {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255};
    // Associated alpha means that the colour is stored already multiplied by alpha, and decoding
    // divides it out: 10 at alpha 51 becomes 10 * 255 / 51 = 50, and 100 at alpha 200 becomes
    // 127.5, rounded to 128. At alpha 0 there is nothing to divide by and the pixel stays zero.
    // Unassociated colour is passed on as stored.
    const std::vector<std::uint16_t> assoc = {EXTRASAMPLE_ASSOCALPHA}, unassoc = {EXTRASAMPLE_UNASSALPHA};
    // In the bilevel case sample 0 means white, so 0, 1, 1, 0 comes out white, black, black,
    // white. CMYK samples are amounts of ink: 0, 255, 255, 0 takes away green and blue and leaves
    // red, full black alone gives black, and no ink gives white.
    const std::vector<Kind> kinds = {
        {"grey 8",
         {.photometric = PHOTOMETRIC_MINISBLACK, .samplesPerPixel = 1, .samples = {0, 85, 170, 255}},
         greyRamp},
        {"grey 4",
         {.photometric = PHOTOMETRIC_MINISBLACK, .bitsPerSample = 4, .samplesPerPixel = 1, .samples = {0, 5, 10, 15}},
         greyRamp},
        {"grey 16",
         {.photometric = PHOTOMETRIC_MINISBLACK,
          .bitsPerSample = 16,
          .samplesPerPixel = 1,
          .samples = {0, 0x5555, 0xAAAA, 0xFFFF}},
         greyRamp},
        {"bilevel, white is zero",
         {.photometric = PHOTOMETRIC_MINISWHITE, .bitsPerSample = 1, .samplesPerPixel = 1, .samples = {0, 1, 1, 0}},
         {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"palette 8",
         {.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .colormap = palette8, .samples = {0, 50, 100, 150}},
         paletteRgba},
        {"palette 4",
         {.photometric = PHOTOMETRIC_PALETTE,
          .bitsPerSample = 4,
          .samplesPerPixel = 1,
          .colormap = palette4,
          .samples = {0, 5, 10, 15}},
         paletteRgba},
        {"RGB 16",
         {.bitsPerSample = 16, .samples = {0xFFFF, 0, 0, 0, 0x8080, 0, 0x0101, 0x0202, 0x0303, 0, 0, 0}},
         {255, 0, 0, 255, 0, 128, 0, 255, 1, 2, 3, 255, 0, 0, 0, 255}},
        {"RGBA, unassociated: colour kept even where transparent",
         {.samplesPerPixel = 4,
          .extraSamples = unassoc,
          .samples = {200, 100, 50, 128, 10, 20, 30, 0, 1, 2, 3, 4, 255, 255, 255, 255}},
         {200, 100, 50, 128, 10, 20, 30, 0, 1, 2, 3, 4, 255, 255, 255, 255}},
        {"RGBA 16, unassociated",
         {.bitsPerSample = 16,
          .samplesPerPixel = 4,
          .extraSamples = unassoc,
          .samples = {200 * 257, 100 * 257, 50 * 257, 128 * 257, 10 * 257, 20 * 257, 30 * 257, 0, 0, 0, 0, 0, 65535,
                      65535, 65535, 65535}},
         {200, 100, 50, 128, 10, 20, 30, 0, 0, 0, 0, 0, 255, 255, 255, 255}},
        {"RGBA, associated: made straight",
         {.samplesPerPixel = 4,
          .extraSamples = assoc,
          .samples = {10, 20, 51, 51, 0, 0, 0, 0, 100, 50, 0, 200, 255, 128, 0, 255}},
         {50, 100, 255, 51, 0, 0, 0, 0, 128, 64, 0, 200, 255, 128, 0, 255}},
        {"RGBA 16, associated",
         {.bitsPerSample = 16,
          .samplesPerPixel = 4,
          .extraSamples = assoc,
          .samples = {10 * 257, 20 * 257, 51 * 257, 51 * 257, 0, 0, 0, 0, 0, 0, 0, 65535, 1 * 257, 2 * 257, 3 * 257,
                      65535}},
         {50, 100, 255, 51, 0, 0, 0, 0, 0, 0, 0, 255, 1, 2, 3, 255}},
        {"grey with unassociated alpha",
         {.photometric = PHOTOMETRIC_MINISBLACK,
          .samplesPerPixel = 2,
          .extraSamples = unassoc,
          .samples = {100, 128, 7, 0, 0, 255, 255, 1}},
         {100, 100, 100, 128, 7, 7, 7, 0, 0, 0, 0, 255, 255, 255, 255, 1}},
        {"grey with associated alpha",
         {.photometric = PHOTOMETRIC_MINISBLACK,
          .samplesPerPixel = 2,
          .extraSamples = assoc,
          .samples = {20, 51, 0, 0, 0, 255, 255, 255}},
         {100, 100, 100, 51, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"CMYK",
         {.photometric = PHOTOMETRIC_SEPARATED,
          .samplesPerPixel = 4,
          .samples = {0, 255, 255, 0, 255, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0}},
         {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
    };
    for (const auto& k : kinds) {
        TiffParams params = k.params;
        params.width = 4;
        params.height = 1;
        // A step of 3 is smaller than the 8-byte header, so even that has to be put together from
        // what the reader supplies.
        auto image = decode(encodeTiff(params), 3);
        ASSERT_TRUE(image) << k.what << ": " << image.error();
        EXPECT_EQ(image->width, 4u) << k.what;
        EXPECT_EQ(image->height, 1u) << k.what;
        EXPECT_EQ(image->rgba, k.rgba) << k.what;
    }
}

TEST(Tiff, RowsComeInStoredOrderWhateverTheOrientationTag) {
    // Orientation is not applied: a bottom-up file shows its first stored
    // row at the top, as a top-down one does.
    const std::vector<std::uint16_t> rows = {10, 20, 30, 200, 210, 220};
    // If the tag were honoured, BOTLEFT would put the second stored row, 200, 210, 220, on top.
    // Both tags must give the same bytes.
    for (std::uint16_t orientation : {ORIENTATION_TOPLEFT, ORIENTATION_BOTLEFT}) {
        auto image = decode(encodeTiff({.width = 1, .height = 2, .orientation = orientation, .samples = rows}));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{10, 20, 30, 255, 200, 210, 220, 255})) << orientation;
    }
}

TEST(Tiff, JpegCompressedWithinTolerance) {
    // Four flat blocks of 16 x 16 in a 32 x 32 picture. Flat colour survives JPEG nearly
    // unchanged, which allows a narrow tolerance.
    const auto samples = quadrants(16, {{200, 30, 40}, {20, 180, 60}, {40, 60, 220}, {250, 245, 5}});
    // Both kinds are given the same RGB samples and must come back as RGB, so the YCbCr case also
    // covers the colour conversion.
    for (std::uint16_t photometric : {PHOTOMETRIC_RGB, PHOTOMETRIC_YCBCR}) {
        TiffParams params{.width = 32,
                          .height = 32,
                          .photometric = photometric,
                          .compression = COMPRESSION_JPEG,
                          .rowsPerStrip = 16,
                          .samples = {samples.begin(), samples.end()}};
        auto image = decode(encodeTiff(params));
        ASSERT_TRUE(image) << photometric << ": " << image.error();
        // Checked before raw pointers are taken into the buffer below, which would otherwise run
        // past the end of a short result.
        ASSERT_EQ(image->rgba.size(), 32u * 32 * 4);
        // One point in each quadrant, well away from the borders at 16, where JPEG blurs
        // neighbouring colours. The strides differ: the point at x 4, y 27 is pixel 868, at byte
        // 3472 of the RGBA result and byte 2604 of the RGB source.
        for (std::uint32_t y : {4u, 27u})
            for (std::uint32_t x : {4u, 27u}) {
                const std::uint8_t* got = &image->rgba[(y * 32 + x) * 4];
                const std::uint8_t* want = &samples[(y * 32 + x) * 3];
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 4) << photometric << " at " << x << "," << y;
                EXPECT_EQ(got[3], 255);
            }
    }
}

namespace {

// A TIFF header followed by zeros that never end.
class EndlessReader final : public velquor::ByteReader {
public:
    std::expected<std::size_t, std::string> read(std::span<unsigned char> buf) override {
        std::fill(buf.begin(), buf.end(), 0);
        // The directory 2 GiB on: reading towards it passes the bound.
        static constexpr unsigned char header[] = {'I', 'I', 42, 0, 0, 0, 0, 0x80};
        // Lays the header over the zeros wherever this read overlaps the first eight bytes,
        // whatever the buffer sizes. With at_ at 6, a read of 4 bytes gives 0, 0x80, 0, 0.
        for (std::size_t i = 0; i < buf.size() && at_ + i < sizeof header; ++i) buf[i] = header[at_ + i];
        at_ += buf.size();
        // Fills the whole buffer on each call and never reports the end, so only the decoder's own
        // limit can stop the reading.
        return buf.size();
    }

private:
    // Position in the stream, wide enough to count far beyond the 2 GiB offset.
    std::uint64_t at_ = 0;
};

} // namespace

// A file that must be refused, with the message a caller sees. The prefix form is for messages
// whose ending is not pinned down here.
struct ErrorCase {
    const char* what;
    std::string tiff;
    std::string error; // exact, or a prefix when it ends with ": "
};

TEST(Tiff, ErrorTexts) {
    std::string scrambled = kRgb;
    // TIFF reads LZW codes from the high bit down, starting at 9 bits, so a run of ones gives code
    // 511. New table entries start at 258, so that code has no meaning yet.
    for (std::size_t i = 8; i < 28; ++i) scrambled[i] = static_cast<char>(0xFF); // LZW data of the one strip
    // The second case passes its length of 8 because the zero bytes would end a plain C string;
    // its page offset is 0x100, far past the end. In kPlain the strip is 5 * 4 * 3 = 60 bytes, so
    // starting it 10 bytes before the end leaves 50 missing. 20000 x 20000 pixels would take 1.6
    // GB as RGBA.
    const std::vector<ErrorCase> cases = {
        {"header cut short", "II*\0\x08\0", "unexpected EOF"},
        {"pages start past the end", std::string("II*\0\x00\x01\0\0", 8), "unexpected EOF"},
        {"cut inside the page's tags", kRgb.substr(0, kRgb.size() - 20), "unexpected EOF"},
        {"picture data running past the end", patched(kPlain, TIFFTAG_STRIPOFFSETS, kPlain.size() - 10),
         "unexpected EOF"},
        {"scrambled LZW data", scrambled, "tiff: invalid format: "},
        {"unknown compression", patched(kRgb, TIFFTAG_COMPRESSION, 12345),
         "tiff: unsupported feature: compression scheme 12345"},
        {"too large for a preview", patched(patched(kRgb, TIFFTAG_IMAGEWIDTH, 20000), TIFFTAG_IMAGELENGTH, 20000),
         "tiff: unsupported feature: picture of 20000x20000 pixels is too large"},
        {"32-bit samples", patched(kRgb, TIFFTAG_BITSPERSAMPLE, 32), "tiff: "},
    };
    for (const auto& c : cases) {
        auto image = decode(c.tiff, 7);
        ASSERT_FALSE(image) << c.what;
        if (c.error.ends_with(": ")) EXPECT_TRUE(image.error().starts_with(c.error)) << c.what << ": " << image.error();
        else EXPECT_EQ(image.error(), c.error) << c.what;
    }
}

// A file whose first page is sound and shows the 5 x 4 pattern; only what follows that page is
// odd.
struct ChainCase {
    const char* what;
    std::string tiff;
};

TEST(Tiff, OnlyTheFirstPageCounts) {
    // The second page differs in size and pixels, so showing it instead of
    // the first would not pass unnoticed.
    const auto first = patternRgba(5, 4, false);
    const std::string twoPages = encodeTiffPages(
        {{.width = 5, .height = 4, .compression = COMPRESSION_LZW, .rowsPerStrip = 4, .samples = samplesOf(first, 3)},
         {.width = 3, .height = 2, .rowsPerStrip = 2, .samples = samplesOf(patternRgba(3, 2, false), 3)}});
    const std::uint32_t page1 = get32(twoPages, 4);
    const std::uint32_t page2 = get32(twoPages, nextPointerOf(twoPages, page1));
    // The edits below depend on this order. Cutting shortly after page2 must leave the first page
    // and its strip whole, and bytes 8 to 27 must belong to the first page's data.
    ASSERT_GT(page2, page1) << "the encoder writes pages in order";

    std::string backToFirst = twoPages;
    // Makes a loop of two pages, where a walk that merely compares a page with the one before it
    // would not notice the repeat.
    put32(backToFirst, nextPointerOf(twoPages, page2), page1);
    std::string countPastTheEnd = twoPages;
    // Claims 65535 entries, or 786420 bytes of tags, far more than the file holds.
    put16(countPastTheEnd, page2, 0xFFFF);

    // The cut at page2 + 20 leaves the count and one and a half entries. At 0xFFFFFFFE the
    // two-byte count alone would end at 2^32, where a 32-bit sum wraps to 0.
    const std::vector<ChainCase> later = {
        {"next page is the first again", withNextPageAt(kRgb, get32(kRgb, 4))},
        {"second page leads back to the first", backToFirst},
        {"next page past the end", withNextPageAt(kRgb, static_cast<std::uint32_t>(kRgb.size()) + 1000)},
        {"next page at the very last offset", withNextPageAt(kRgb, 0xFFFFFFFE)},
        {"cut inside the second page's tags", twoPages.substr(0, page2 + 20)},
        {"second page's tags running past the end", countPastTheEnd},
    };
    for (const auto& c : later) {
        // Made afresh for each case and before decoding, so that printed text is blamed on the
        // file that caused it.
        StderrCapture capture;
        auto image = decode(c.tiff, 7);
        if (!image) {
            // Recorded by hand and skipped, where an ASSERT would end the test, so one failing
            // chain does not hide the others.
            ADD_FAILURE() << c.what << ": " << image.error();
            continue;
        }
        EXPECT_EQ(image->width, 5u) << c.what;
        EXPECT_EQ(image->height, 4u) << c.what;
        EXPECT_EQ(image->rgba, first) << c.what;
        EXPECT_EQ(capture.text(), "") << c.what;
    }

    // A damaged first page fails as it would alone; the sound second page
    // does not stand in for it.
    std::string scrambled = twoPages;
    for (std::size_t i = 8; i < 28; ++i) scrambled[i] = static_cast<char>(0xFF); // LZW data of the first page
    // patched follows the header's offset and so edits the first page. The second page keeps its
    // valid strip offset, yet the whole decode must fail.
    auto cut = decode(patched(twoPages, TIFFTAG_STRIPOFFSETS, twoPages.size() - 10));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "unexpected EOF");
    auto bad = decode(scrambled);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("tiff: invalid format: ")) << bad.error();
}

TEST(Tiff, NeverHoldsMoreThanTheBound) {
    EndlessReader endless;
    // The reader never ends, so this test finishes only if the decoder gives up by itself on its
    // way to the directory.
    auto image = decodeTiff(endless);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), "tiff: unsupported feature: picture data larger than 256 MiB");
}

// Counts what the decoder reads.
class CountingReader final : public velquor::ByteReader {
public:
    explicit CountingReader(std::string data) : inner_(std::move(data)) {}
    std::expected<std::size_t, std::string> read(std::span<unsigned char> buf) override {
        auto got = inner_.read(buf);
        // Adds what was really delivered, which may be less than the buffer's size; a failed read
        // adds nothing.
        if (got) count += *got;
        return got;
    }
    std::uint64_t count = 0;

private:
    MemoryReader inner_;
};

// Padding after the last byte the picture uses is never read; between the
// directory and a strip it is held, and refused past a few megabytes.
TEST(Tiff, PaddingIsReadOnlyWhereThePictureNeedsIt) {
    // The file is over 63 MiB, yet fewer than 1 MiB may be read. This shows that the decoder stops
    // at the last byte it needs and does not load the input first.
    CountingReader trailing(paddedTiff(kRgb, std::size_t{63} << 20, false));
    const auto image = decodeTiff(trailing);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->rgba, patternRgba(5, 4, false));
    EXPECT_LT(trailing.count, std::uint64_t{1} << 20);

    // 4096 bytes below the limit here and 4096 above it in the loop. The margin keeps the few
    // other unused bytes of the file from deciding the outcome.
    const auto within = decode(paddedTiff(kRgb, (std::size_t{4} << 20) - 4096, true), 1 << 16);
    ASSERT_TRUE(within.has_value()) << within.error();
    EXPECT_EQ(within->rgba, patternRgba(5, 4, false));
    for (std::size_t padding : {(std::size_t{4} << 20) + 4096, std::size_t{63} << 20}) {
        const auto held = decode(paddedTiff(kRgb, padding, true), 1 << 16);
        ASSERT_FALSE(held.has_value()) << padding;
        EXPECT_EQ(held.error(), "tiff: unsupported feature: more than 4 MiB of the entry unused by the picture");
    }
}

TEST(Tiff, NothingIsPrinted) {
    // libtiff's default handlers write warnings and errors to stderr. One capture spans all four
    // calls: a looping chain, a cut directory, an unknown compression and an unknown tag.
    StderrCapture capture;
    EXPECT_TRUE(decode(withNextPageAt(kRgb, get32(kRgb, 4)))) << "pages looping back are never followed";
    EXPECT_FALSE(decode(kRgb.substr(0, kRgb.size() - 20)));
    EXPECT_FALSE(decode(patched(kRgb, TIFFTAG_COMPRESSION, 12345)));
    EXPECT_TRUE(decode(renumbered(kRgb, TIFFTAG_ORIENTATION, 65000))) << "an unknown tag is only worth a warning";
    EXPECT_EQ(capture.text(), "");
}

TEST(Tiff, Corpus) {
    if (corpusDir().empty()) GTEST_SKIP() << "no shared corpus";
    const auto dir = corpusDir() / "tiff";
    // Damaged or hostile on purpose, and floating-point samples, which
    // libtiff's RGBA reader does not convert.
    const std::set<std::string> refused = {"libtiff_segfault.tif", "oom-225817ca0f8c663be7ab4b9e717b02c661e66834.tif",
                                           "seek_too_large.tif", "gradient-1c-32b-float.tiff"};
    // Counted so that a nearly empty folder cannot pass: the loop alone would succeed with no
    // files at all.
    int decoded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        StderrCapture capture;
        auto image = decode(readFile(entry.path()));
        EXPECT_EQ(capture.text(), "") << name;
        // A file not named in the set must decode, so adding a damaged one to the corpus means
        // listing it here. Refused files must still fail with one of the two known forms of
        // message, and silently.
        if (refused.contains(name)) {
            ASSERT_FALSE(image) << name << " decoded";
            EXPECT_TRUE(image.error() == "unexpected EOF" || image.error().starts_with("tiff: "))
                << name << ": " << image.error();
        } else {
            ASSERT_TRUE(image) << name << ": " << image.error();
            EXPECT_EQ(image->rgba.size(), std::size_t{image->width} * image->height * 4) << name;
            ++decoded;
        }
    }
    EXPECT_GE(decoded, 25);
}

TEST(Tiff, CorpusPixelsOfKnownFiles) {
    if (corpusDir().empty()) GTEST_SKIP() << "no shared corpus";
    auto load = [](const char* name) {
        MemoryReader reader(readFile(corpusDir() / "tiff" / name));
        return decodeTiff(reader);
    };
    // The same picture uncompressed, LZW with predictor, and as BigTIFF.
    auto plain = load("hopper.tif");
    ASSERT_TRUE(plain) << plain.error();
    // Compared with each other and not with stored pixels, so this shows that the three encodings
    // agree.
    for (const char* same : {"hopper_lzw.tif", "hopper_bigtiff.tif"}) {
        auto other = load(same);
        ASSERT_TRUE(other) << same << ": " << other.error();
        EXPECT_EQ(other->rgba, plain->rgba) << same;
    }
    // A page whose pointer to the next leads back to itself, and otherwise
    // the same bytes as the first of three sound pages.
    auto pages = load("multipage.tiff"), loop = load("multipage_single_frame_loop.tiff");
    ASSERT_TRUE(pages) << pages.error();
    ASSERT_TRUE(loop) << loop.error();
    EXPECT_EQ(loop->width, pages->width);
    EXPECT_EQ(loop->rgba, pages->rgba);
    // The 16-bit twin of an 8-bit file comes to the same pixels, give or
    // take rounding.
    auto rgb8 = load("rgb-3c-8b.tiff"), rgb16 = load("rgb-3c-16b.tiff");
    ASSERT_TRUE(rgb8 && rgb16);
    int worst = 0;
    // The bytes are promoted to int before subtracting, so the difference can be negative. One
    // step is allowed because ways of narrowing differ: 511 gives 1 when shifted right by 8, but 2
    // when divided by 257 and rounded.
    for (std::size_t i = 0; i < rgb8->rgba.size(); ++i)
        worst = std::max(worst, std::abs(rgb8->rgba[i] - rgb16->rgba[i]));
    EXPECT_LE(worst, 1);
}
