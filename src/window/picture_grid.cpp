#include "window/picture_grid.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace velquor {

GridPlacement placeOnGrid(std::uint32_t width, std::uint32_t height, int scale120) {
    const int common = std::gcd(scale120, 120);
    const std::uint64_t pixels = static_cast<std::uint64_t>(scale120 / common); // per step
    const std::uint64_t units = static_cast<std::uint64_t>(120 / common);       // per step
    const auto steps = [pixels](std::uint32_t size) { return (size + pixels - 1) / pixels; };
    GridPlacement placement;
    placement.bufferWidth = static_cast<std::uint32_t>(steps(width) * pixels);
    placement.bufferHeight = static_cast<std::uint32_t>(steps(height) * pixels);
    placement.surfaceWidth = static_cast<int>(steps(width) * units);
    placement.surfaceHeight = static_cast<int>(steps(height) * units);
    return placement;
}

void restride(std::uint32_t* pixels, std::uint32_t width, std::uint32_t height, RowLayout from, RowLayout to,
              std::uint32_t fill) {
    const std::size_t rowBytes = std::size_t{width} * 4;
    const auto move = [&](std::uint32_t y) {
        std::memmove(pixels + std::size_t{y} * to.width, pixels + std::size_t{y} * from.width, rowBytes);
    };
    // Rows move towards higher addresses when they get longer (so the last
    // one goes first), towards lower ones when they get shorter.
    if (to.width > from.width)
        for (std::uint32_t y = height; y-- > 0;) move(y);
    else if (to.width < from.width)
        for (std::uint32_t y = 0; y < height; ++y) move(y);
    for (std::uint32_t y = 0; y < height; ++y)
        std::fill(pixels + std::size_t{y} * to.width + width, pixels + std::size_t{y + 1} * to.width, fill);
    std::fill(pixels + std::size_t{height} * to.width, pixels + std::size_t{to.height} * to.width, fill);
}

} // namespace velquor
