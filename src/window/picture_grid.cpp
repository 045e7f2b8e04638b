/*
 * Computes buffer layouts for a picture and moves its pixels between them. Padding rounds both
 * sides up to whole grid steps, which keeps pixels and units in exact proportion. Copying relies
 * on both buffers holding the bytes their layouts ask for.
 */
#include "window/picture_grid.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace velquor {

PaddedPicture asDecoded(std::uint32_t width, std::uint32_t height) {
    // Only the shown sides are cut; the stride stays the full width, since decoded rows still lie
    // that far apart.
    const std::uint32_t w = std::min(width, kLargestShownSide), h = std::min(height, kLargestShownSide);
    return {width, w, h, static_cast<int>(w), static_cast<int>(h)};
}

PaddedPicture padToGrid(std::uint32_t width, std::uint32_t height, int scale120) {
    // At scale 150 the divisor is 30, so 5 pixels match 4 units; a width of 1001 then takes 201
    // steps, 1005 pixels and 804 units.
    const int common = std::gcd(scale120, 120);
    const std::uint64_t pixels = static_cast<std::uint64_t>(scale120 / common); // per step
    const std::uint64_t units = static_cast<std::uint64_t>(120 / common);       // per step
    const auto steps = [pixels](std::uint32_t size) {
        return (std::uint64_t{std::min(size, kLargestShownSide)} + pixels - 1) / pixels;
    };
    PaddedPicture padded;
    padded.width = static_cast<std::uint32_t>(steps(width) * pixels);
    padded.height = static_cast<std::uint32_t>(steps(height) * pixels);
    padded.stride = padded.width;
    padded.surfaceWidth = static_cast<int>(steps(width) * units);
    padded.surfaceHeight = static_cast<int>(steps(height) * units);
    return padded;
}

void relayOut(const std::uint8_t* from, const PaddedPicture& fromLayout, std::uint8_t* to,
              const PaddedPicture& toLayout, std::uint32_t width, std::uint32_t height, std::uint32_t fill) {
    const auto* source = reinterpret_cast<const std::uint32_t*>(from);
    auto* target = reinterpret_cast<std::uint32_t*>(to);
    const std::uint32_t columns = std::min({width, fromLayout.width, toLayout.width});
    const std::uint32_t rows = std::min({height, fromLayout.height, toLayout.height});
    const auto move = [&](std::uint32_t y) {
        // Source and target rows may overlap when moved in place, which memcpy does not allow.
        std::memmove(target + std::size_t{y} * toLayout.stride, source + std::size_t{y} * fromLayout.stride,
                     std::size_t{columns} * 4);
    };
    // In place, rows move towards higher addresses when they get longer (so
    // the last one goes first), towards lower ones when they get shorter.
    if (from != to || toLayout.stride < fromLayout.stride)
        for (std::uint32_t y = 0; y < rows; ++y) move(y);
    else if (toLayout.stride > fromLayout.stride)
        for (std::uint32_t y = rows; y-- > 0;) move(y);
    // Filled after all the moves, because in place the padding of one row can cover source pixels
    // of rows not yet moved.
    for (std::uint32_t y = 0; y < toLayout.height; ++y) {
        std::uint32_t* row = target + std::size_t{y} * toLayout.stride;
        std::fill(row + (y < rows ? columns : 0), row + toLayout.width, fill);
    }
}

} // namespace velquor
