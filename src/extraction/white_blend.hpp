#pragma once
// A picture's straight RGBA rows turned, in place, into the opaque pixels a
// window shows on its white background: each channel blended over white,
// stored as the bytes blue, green, red, 255. That is the 32-bit pixel
// 0xFFRRGGBB in little-endian memory, the form nearly every display server
// takes as it is (Wayland's XRGB8888 and ARGB8888, an X server's 24- and
// 32-bit visuals on this machine's byte order), so the process that
// decodes the picture can do it while the rows are still in its cache and
// the window only hands the memory over.

#include <cstddef>
#include <cstdint>

namespace velquor {

void blendOverWhite(std::uint8_t* rgba, std::size_t pixels);

// One straight RGBA channel value with alpha `a`, over white, rounded.
inline std::uint32_t overWhite(unsigned c, unsigned a) { return (c * a + 255 * (255 - a) + 127) / 255; }

} // namespace velquor
