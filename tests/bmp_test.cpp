// BMP files and packed DIBs: each depth, header form and row direction
// against the picture it stores, and each lie refused with one line.
#include "bmp_encoder.hpp"
#include "fixtures.hpp"
#include "extraction/decoders.hpp"
#include "extraction/drawing_picture.hpp"
#include "extraction/row_decoding.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

using fixtures::BmpParams;
using fixtures::encodeBmp;

namespace {

// Runs the decoder for a whole file or for a packed DIB over bytes in memory, and gives back the
// picture or the error text. The flag must match how the bytes were encoded, since the two forms
// begin with different headers.
velquor::ImageResult decode(const std::string& bytes, bool file = true) {
    fixtures::MemoryReader reader(bytes, 7); // short reads, as an inflated entry gives them
    return velquor::decodeImage(file ? velquor::decodeBmpRows : velquor::decodeDibRows, reader);
}

// The 2 x 2 picture most cases store: red, green over blue, white.
const std::vector<std::uint8_t> kQuadrants{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
// The same four colours in reading order, so indices 0, 1 over 2, 3 decode to kQuadrants.
const std::vector<std::uint32_t> kTable{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

// Rows as stored: the bottom one first unless `topDown`.
std::vector<std::vector<std::uint8_t>> stored(std::vector<std::uint8_t> top, std::vector<std::uint8_t> bottom,
                                              bool topDown = false) {
    return topDown ? std::vector{top, bottom} : std::vector{bottom, top};
}

// One encoding and the pixels it must give. For a packed DIB both `file` here and
// `params.fileHeader` must be false: one picks the decoder, the other the bytes written.
struct Case {
    const char* what;
    BmpParams params;
    std::vector<std::uint8_t> rgba = kQuadrants; // expected, top row first
    bool file = true;
};

} // namespace

TEST(Bmp, EveryDepthHeaderAndDirectionDecodesExactly) {
    // Stored pixels are little-endian and colours run blue, green, red. The bytes 5F 8A make
    // 0x8A5F; masks 4-4-4-4 take red A, green 5, blue F and alpha 8, and each digit times 17 gives
    // 170, 85, 255, 136. The V4 case reads 128, 1, 2, 3 as 0x03020180, so its masks find red 1,
    // green 2, blue 3, alpha 128. Below 8 bits the leftmost pixel is in the highest bits: 0x01 at
    // 4 bits is index 0, then 1. Without an alpha mask the result is opaque, whatever the fourth
    // byte holds.
    const std::vector<Case> cases = {
        {"24 bits, bottom-up",
         {.width = 2, .height = 2, .rows = stored({0, 0, 255, 0, 255, 0}, {255, 0, 0, 255, 255, 255})}},
        {"24 bits, top-down",
         {.width = 2, .height = -2, .rows = stored({0, 0, 255, 0, 255, 0}, {255, 0, 0, 255, 255, 255}, true)}},
        {"24 bits, 3 wide: rows padded to 4 bytes",
         {.width = 3, .height = 1, .rows = {{1, 2, 3, 4, 5, 6, 7, 8, 9}}},
         {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}},
        {"32 bits, the fourth byte unused",
         {.width = 2,
          .height = 2,
          .bits = 32,
          .rows = stored({0, 0, 255, 7, 0, 255, 0, 0}, {255, 0, 0, 9, 255, 255, 255, 200})}},
        {"32 bits, bit fields with alpha in a V4 header",
         {.width = 2,
          .height = 1,
          .bits = 32,
          .headerSize = 108,
          .compression = 3,
          .masks = {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF},
          .rows = {{128, 1, 2, 3, 255, 10, 20, 30}}},
         {1, 2, 3, 128, 10, 20, 30, 255}},
        {"16 bits, 5-5-5 by default",
         {.width = 2, .height = 2, .bits = 16, .rows = stored({0x00, 0x7C, 0xE0, 0x03}, {0x1F, 0x00, 0xFF, 0x7F})}},
        {"16 bits, 5-6-5 bit fields after the header",
         {.width = 2,
          .height = 2,
          .bits = 16,
          .compression = 3,
          .masks = {0xF800, 0x07E0, 0x001F},
          .rows = stored({0x00, 0xF8, 0xE0, 0x07}, {0x1F, 0x00, 0xFF, 0xFF})}},
        {"16 bits, 4-4-4-4 alpha bit fields",
         {.width = 1,
          .height = 1,
          .bits = 16,
          .compression = 6,
          .masks = {0x0F00, 0x00F0, 0x000F, 0xF000},
          .rows = {{0x5F, 0x8A}}},
         {170, 85, 255, 136}},
        {"8 bits, a table of 4",
         {.width = 2, .height = 2, .bits = 8, .colours = kTable, .rows = stored({0, 1}, {2, 3})}},
        {"8 bits, an index past the table is black",
         {.width = 2, .height = 1, .bits = 8, .colours = {0xFF0000}, .rows = {{0, 200}}},
         {255, 0, 0, 255, 0, 0, 0, 255}},
        {"4 bits", {.width = 2, .height = 2, .bits = 4, .colours = kTable, .rows = stored({0x01}, {0x23})}},
        {"1 bit, 9 wide",
         {.width = 9, .height = 1, .bits = 1, .colours = {0x000000, 0xFFFFFF}, .rows = {{0b10100000, 0b10000000}}},
         {255, 255, 255, 255, 0, 0,   0, 255, 255, 255, 255, 255, 0, 0,   0,   255, 0,   0,
          0,   255, 0,   0,   0, 255, 0, 0,   0,   255, 0,   0,   0, 255, 255, 255, 255, 255}},
        {"1 bit, a table of 256 used for 2",
         {.width = 2, .height = 1, .bits = 1, .colours = std::vector<std::uint32_t>(256, 0x102030), .rows = {{0x40}}},
         {16, 32, 48, 255, 16, 32, 48, 255}},
        {"OS/2 core header, a whole table of 3-byte entries",
         {.width = 2,
          .height = 2,
          .bits = 8,
          .headerSize = 12,
          .colours =
              [] {
                  // The core header cannot state a colour count, so at 8 bits the table must have
                  // all 256 entries or the rows would be taken from the wrong place. The added
                  // entries are black and no pixel uses them.
                  auto table = kTable;
                  table.resize(256);
                  return table;
              }(),
          .rows = stored({0, 1}, {2, 3})}},
        {"V5 header, 8 bits",
         {.width = 2, .height = 2, .bits = 8, .headerSize = 124, .colours = kTable, .rows = stored({0, 1}, {2, 3})}},
        {"rows where the file header says, past a gap",
         {.width = 2, .height = 2, .rows = stored({0, 0, 255, 0, 255, 0}, {255, 0, 0, 255, 255, 255}), .gap = "junk!"}},
        {"rows past a gap of 4 MiB, the most read through",
         {.width = 2,
          .height = 2,
          .rows = stored({0, 0, 255, 0, 255, 0}, {255, 0, 0, 255, 255, 255}),
          .gap = std::string(4 << 20, '\0')}},
        {"packed DIB, 8 bits",
         {.width = 2, .height = 2, .bits = 8, .colours = kTable, .rows = stored({0, 1}, {2, 3}), .fileHeader = false},
         kQuadrants,
         false},
        {"packed DIB, 24 bits, bytes after the rows ignored",
         {.width = 2,
          .height = 2,
          .rows = {{255, 0, 0, 255, 255, 255}, {0, 0, 255, 0, 255, 0}, std::vector<std::uint8_t>(1024, 0x5A)},
          .fileHeader = false},
         kQuadrants,
         false},
    };
    for (const Case& c : cases) {
        const auto image = decode(encodeBmp(c.params), c.file);
        // A fatal check, since the lines below dereference the result. It also ends the loop, so
        // cases after a failed one do not run.
        ASSERT_TRUE(image.has_value()) << c.what << ": " << image.error();
        // Ties the reported dimensions to the expected byte count, which comparing the pixels
        // alone would not do.
        EXPECT_EQ(image->width * image->height * 4, c.rgba.size()) << c.what;
        // Copied into a vector so that the comparison covers length and contents together, and a
        // mismatch prints the bytes.
        EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.data(), image->rgba.data() + image->rgba.size()), c.rgba)
            << c.what;
    }
}

// Every size and count is a claim: each lie is one line, before anything it
// sizes is allocated or read.
TEST(Bmp, LiesAreRefusedWithOneLine) {
    // One 24-bit pixel. encodeBmp pads it to the stride, 4 bytes for a width of 1, so these files
    // are well formed but for the one field each case falsifies.
    const std::vector<std::uint8_t> row{1, 2, 3};
    auto headerSize = encodeBmp({.width = 1, .height = 1, .rows = {row}});
    // Byte 14 is the DIB header's size field, right behind the file header. It is overwritten
    // afterwards because encodeBmp pads the header to the size it is given, and would allocate 4
    // GiB for this value.
    headerSize.replace(14, 4, "\xFF\xFF\xFF\xFF");
    auto farRows = encodeBmp({.width = 1, .height = 1, .rows = {row}});
    // Byte 10 is the file header's offset to the rows. Little-endian, these bytes are 0xFFFFFFF0,
    // far past the 4 MiB that may be skipped.
    farRows.replace(10, 4, "\xF0\xFF\xFF\xFF");
    // Each pair is the exact message and the bytes that must cause it. Several sit just past a
    // limit: a gap of 4 MiB plus one byte, where the test above accepts 4 MiB, and 257 colours
    // where 8 bits can index 256. The cut at 60 bytes falls inside the colour table, which runs
    // from byte 54 to 70. The mask 0xF0F000 leaves bits 16 to 19 unset between two set groups. The
    // width of -3 comes without rows, since encodeBmp would pad any row to a stride computed from
    // the width as an unsigned number.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"bmp: unsupported feature: header of 4294967295 bytes", headerSize},
        {"bmp: unsupported feature: picture of 65535x65535 pixels is too large",
         encodeBmp({.width = 65535, .height = 65535, .rows = {row}})},
        {"unexpected EOF", encodeBmp({.width = 1000, .height = -1000, .rows = {row}})},
        {"bmp: unsupported feature: more than 4 MiB between the header and the rows", farRows},
        {"bmp: unsupported feature: more than 4 MiB between the header and the rows",
         encodeBmp({.width = 1, .height = 1, .rows = {row}, .gap = std::string((4 << 20) + 1, '\0')})},
        {"unexpected EOF", encodeBmp({.width = 2, .height = 2, .rows = {{1, 2, 3}}})},
        {"unexpected EOF", encodeBmp({.width = 2, .height = 2, .bits = 8, .colours = kTable}).substr(0, 60)},
        {"bmp: invalid format: colour table of 257 entries",
         encodeBmp({.width = 1, .height = 1, .bits = 8, .colours = std::vector<std::uint32_t>(257), .rows = {{0}}})},
        {"bmp: invalid format: colour table of 4294967295 entries",
         encodeBmp({.width = 1, .height = 1, .bits = 8, .coloursUsed = 0xFFFFFFFF, .rows = {{0}}})},
        {"bmp: invalid format: rows at byte 20, inside the header",
         encodeBmp({.width = 1, .height = 1, .rows = {row}, .pixelOffset = 20})},
        {"bmp: invalid format: picture of 0x5 pixels", encodeBmp({.width = 0, .height = 5})},
        {"bmp: invalid format: picture of 5x0 pixels", encodeBmp({.width = 5, .height = 0})},
        {"bmp: invalid format: picture of -3x5 pixels", encodeBmp({.width = -3, .height = 5})},
        {"bmp: unsupported feature: RLE compression",
         encodeBmp({.width = 1, .height = 1, .bits = 8, .compression = 1})},
        {"bmp: unsupported feature: RLE compression",
         encodeBmp({.width = 1, .height = 1, .bits = 4, .compression = 2})},
        {"bmp: unsupported feature: PNG inside", encodeBmp({.width = 1, .height = 1, .bits = 0, .compression = 5})},
        {"bmp: unsupported feature: compression 11", encodeBmp({.width = 1, .height = 1, .compression = 11})},
        {"bmp: unsupported feature: 2 bits per pixel", encodeBmp({.width = 1, .height = 1, .bits = 2})},
        {"bmp: invalid format: colour masks at 24 bits per pixel",
         encodeBmp({.width = 1, .height = 1, .compression = 3, .masks = {0xFF0000, 0xFF00, 0xFF}})},
        {"bmp: invalid format: colour mask with gaps",
         encodeBmp({.width = 1, .height = 1, .bits = 32, .compression = 3, .masks = {0xF0F000, 0xFF00, 0xFF}})},
        {"bmp: invalid format: colour mask past 16 bits",
         encodeBmp({.width = 1, .height = 1, .bits = 16, .compression = 3, .masks = {0xFF0000, 0xFF00, 0xFF}})},
        {"bmp: invalid format: no BM signature", "GIF89a" + std::string(60, '\0')},
        {"unexpected EOF", "BM"},
    };
    for (const auto& [error, bytes] : cases) {
        // Each case is decoded as a file, even the two whose bytes are no complete BMP: one has
        // another signature, the other ends right after a valid one.
        const auto image = decode(bytes);
        // Fatal, because error() may be read only when there is no picture. The expected message
        // names the case in the output.
        ASSERT_FALSE(image.has_value()) << error;
        // The whole text is compared, so rewording a decoder's message means changing the table
        // too, and a refusal for another reason does not pass.
        EXPECT_EQ(image.error(), error);
    }
}
