#pragma once
// Where a picture goes so that a compositor scaling by a fraction shows it
// one image pixel per screen pixel, and how its memory is laid out for it.
//
// A compositor places a surface of w x h units on w*s x h*s screen pixels.
// Unless w*s is a whole number the surface's edges fall between pixels and
// the buffer is resampled. The scale s = n/120 (the unit of Wayland's
// fractional scales) reduced to p/q has a grid: every q units are exactly p
// pixels. So the picture's buffer is padded with white to whole steps of p
// pixels, and its surface is then a whole number of units that covers
// exactly the buffer's pixels wherever the window stands.

#include <cstddef>
#include <cstdint>

namespace velquor {

// The longest side, in screen pixels, of the window's content area and of
// the part of the picture shown in it; the rest of a larger picture is
// never seen, as on X11 beyond its window's largest size. It keeps every
// size within what compositors' renderers take as one texture (16384 and
// more) and libdecor's frame within cairo's 32767 pixels at scale 2, and a
// padded row within it for grids of up to 128 pixels a step.
inline constexpr std::uint32_t kLargestShownSide = 16384 - 128;

// A buffer of the picture as laid out for one scale: `height` rows `stride`
// pixels apart, whose first `width` pixels the compositor shows. The
// picture's own pixels (cut at kLargestShownSide) lie at its top-left
// corner; everything beyond them is white, and width x height are whole
// steps of the scale's grid.
//
// As decoded, the picture is this with rows of the picture's own width,
// unpadded.
struct PaddedPicture {
    std::uint32_t stride = 0; // pixels from one row to the next
    std::uint32_t width = 0;  // pixels of the buffer
    std::uint32_t height = 0;
    int surfaceWidth = 0; // units the buffer covers exactly at its scale
    int surfaceHeight = 0;

    std::uint64_t bytes() const { return std::uint64_t{stride} * height * 4; }
    bool sameBuffer(const PaddedPicture& other) const { return width == other.width && height == other.height; }
};

// The picture as decoded (rows of `width` pixels), shown at scale 1.
PaddedPicture asDecoded(std::uint32_t width, std::uint32_t height);

// The layout of a width x height picture at scale120 / 120 (> 0): rows as
// long as the buffer.
PaddedPicture padToGrid(std::uint32_t width, std::uint32_t height, int scale120);

// Lays a width x height picture out as `toLayout` in `to`, from its layout
// `fromLayout` in `from`: the picture's pixels both show are copied,
// everything else in the new buffer becomes `fill`. `to` is either `from`
// itself (rows moved in place) or memory apart from it.
void relayOut(const std::uint8_t* from, const PaddedPicture& fromLayout, std::uint8_t* to,
              const PaddedPicture& toLayout, std::uint32_t width, std::uint32_t height, std::uint32_t fill);

} // namespace velquor
