#pragma once
// The picture's memory changes meaning once on its way to the screen: the
// decoder's straight RGBA (Image) becomes a display server's opaque pixels
// blended over white (DrawablePicture). Each state is a type of its own, so
// what reads pixels says which of them it reads.

#include "extraction/image.hpp"
#include "extraction/picture_memory.hpp"

#include <bit>
#include <cstdint>

namespace velquor {

// A 32-bit pixel layout of a display server: where each 8-bit channel sits in
// the pixel's value, which bits must be set for an opaque pixel (an alpha
// channel, or none), and the byte order the server stores the value in,
// which need not be the host's (an X server on another machine).
struct PixelLayout {
    int redShift = 16;
    int greenShift = 8;
    int blueShift = 0;
    std::uint32_t opaqueBits = 0;
    std::endian serverByteOrder = std::endian::little;
};

// The picture as a display server shows it: width x height opaque pixels
// of one PixelLayout, 4 bytes each in the server's byte order, blended over
// white, rows top to bottom with no padding between them. The memory is the
// decoded picture's own.
struct DrawablePicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PictureMemory pixels;
};

// Takes the picture's memory over and turns its straight RGBA bytes, in
// place, into the layout's pixels over white. The window's background is
// white and the picture never moves, so this is exactly what a white clear
// plus a blended draw would show, done once instead of every frame.
DrawablePicture toDrawableForm(Image&& picture, const PixelLayout& layout);

} // namespace velquor
