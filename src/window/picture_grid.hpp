#pragma once
// Where a picture goes so that a compositor scaling by a fraction shows it
// one image pixel per screen pixel.
//
// A compositor places a surface of w x h units on w*s x h*s screen pixels.
// Unless w*s is a whole number the surface's edges fall between pixels and
// the buffer is resampled. The scale s = n/120 (the unit of Wayland's
// fractional scales) reduced to p/q has a grid: every q units are exactly p
// pixels. So the picture's buffer is padded with white to whole steps of p
// pixels, and its surface is then a whole number of units that covers
// exactly the buffer's pixels wherever the window stands.

#include <cstdint>

namespace velquor {

struct GridPlacement {
    std::uint32_t bufferWidth = 0; // pixels, the picture's width rounded up to the grid
    std::uint32_t bufferHeight = 0;
    int surfaceWidth = 0; // units, bufferWidth / scale exactly
    int surfaceHeight = 0;
};

// The placement of a width x height picture at scale120 / 120 (> 0).
GridPlacement placeOnGrid(std::uint32_t width, std::uint32_t height, int scale120);

// Rearranges a picture in place from rows of `from.width` pixels (`from.height`
// rows in all) to rows of `to.width` pixels (`to.height` rows): the picture's
// own width x height pixels keep their places in the picture, everything
// beyond them becomes `fill`. The memory holds the larger of both layouts.
struct RowLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
void restride(std::uint32_t* pixels, std::uint32_t width, std::uint32_t height, RowLayout from, RowLayout to,
              std::uint32_t fill);

} // namespace velquor
