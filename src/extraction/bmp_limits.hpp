#pragma once
// What a BMP or DIB from a stranger's drawing may claim, and who holds it to
// that. Every size and count in these pictures is read before the data it
// describes; none is believed beyond these bounds.

#include <cstdint>

namespace velquor {

// The most colour-table entries any BMP may carry: 256 covers every index
// an 8-bit pixel can hold. A larger count is a lie, refused by the BMP
// decoder (bmp_decoder.cpp) before the table is read.
inline constexpr std::uint32_t kMaxBmpColours = 256;

// The header sizes writers use: the OS/2 core header (12), the Windows
// BITMAPINFOHEADER (40) and its V2 (52), V3 (56), OS/2 2.x (64), V4 (108)
// and V5 (124) successors. Any other size, a 4 GB one included, is refused
// by the BMP decoder before a byte past its first four is read; the largest
// is all it ever holds of a header.
inline constexpr std::uint32_t kMaxBmpHeader = 124;

// The picture's size: at most 2^28 pixels (kMaxPixels, image.hpp), as for
// every other form, checked by the BMP decoder before it asks for a row;
// the thumbnailer's sink also refuses a side past kMaxThumbnailSide. A row
// is all the decoder holds, so a lie about the size costs one row and the
// reading of what the bytes hold.

// The DISP chunk of a RIFF drawing (riff_drawing.cpp) must lie wholly
// inside the file, and within kMaxDispChunk bytes: a packed DIB of a
// 16384 x 16384 picture at 32 bits per pixel, the largest the decoder takes,
// plus the largest header and table. Checked by the RIFF reader before a
// byte of the chunk is read; the decoder then reads no further than the
// chunk.
inline constexpr std::uint64_t kMaxDispChunk = (std::uint64_t{1} << 30) + 4 + kMaxBmpHeader + 16 + 4 * kMaxBmpColours;

// Chunks the RIFF reader steps over looking for DISP at the top level: a
// drawing keeps it near the start (second or third); anything that has
// not shown it after these many is taken to have none.
inline constexpr std::uint32_t kMaxRiffChunksBeforeDisp = 64;

} // namespace velquor
