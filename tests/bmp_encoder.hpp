#pragma once
// Test fixtures: BMP files and packed DIBs written byte by byte, so that
// every header form, depth and lie can be made.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fixtures {

struct BmpParams {
    std::int32_t width = 0;
    std::int32_t height = 0; // negative: rows stored top to bottom
    std::uint16_t bits = 24;
    std::uint32_t headerSize = 40;
    std::uint32_t compression = 0;
    std::vector<std::uint32_t> colours;          // 0xRRGGBB, the table in order
    std::int64_t coloursUsed = -1;               // written as biClrUsed; -1: colours.size()
    std::vector<std::uint32_t> masks;            // BI_BITFIELDS: after a 40-byte header, or inside a larger one
    std::vector<std::vector<std::uint8_t>> rows; // in the order stored, unpadded
    bool fileHeader = true;                      // false: a packed DIB
    std::int64_t pixelOffset = -1;               // bfOffBits; -1: right after the table
    std::string gap;                             // bytes between the table and the rows
};
std::string encodeBmp(const BmpParams& params);

// A packed DIB in a RIFF drawing's DISP chunk, after the chunks CorelDRAW
// writes before it; `chunkSize` overrides the chunk's stated size.
std::string riffDrawingWith(const std::string& dib, std::int64_t chunkSize = -1);

// A ZIP drawing whose picture is `bmp` in metadata/thumbnails/thumbnail.bmp
// (as CorelDRAW X4 to X6 write), deflated.
std::string bmpDrawingWith(const std::string& bmp);

// A white 24-bit bottom-up BMP of width x height, made a row at a time:
// written bare to `path`, or deflated into a drawing returned whole (about
// 1/1000 of the picture), neither ever holding the picture. The drawing's
// rows may start `gap` zero bytes past the header.
void writeFlatBmp(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);
std::string flatBmpDrawing(std::uint32_t width, std::uint32_t height, std::uint32_t gap = 0);

} // namespace fixtures
