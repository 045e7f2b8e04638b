#pragma once

#include "extraction/image.hpp"

#include <cstdint>

namespace velquor {

// A 32-bit pixel layout of a display server: where each 8-bit channel sits in
// the pixel's value, which bits must be set for an opaque pixel (an alpha
// channel, or none), and the byte order the value is stored in.
struct PixelLayout {
    int redShift = 16;
    int greenShift = 8;
    int blueShift = 0;
    std::uint32_t opaqueBits = 0;
    bool bigEndian = false;
};

// Turns the picture's straight RGBA bytes, in place, into opaque pixels of
// the layout, each blended over white. The window's background is white and
// the picture never moves, so this is exactly what a white clear plus a
// blended draw would show, done once instead of every frame.
void toDrawableForm(Image& picture, const PixelLayout& layout);

} // namespace velquor
