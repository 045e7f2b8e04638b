#include "window/picture_grid.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace velquor {

PaddedPicture asDecoded(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t w = std::min(width, kLargestShownSide), h = std::min(height, kLargestShownSide);
    return {width, w, h, static_cast<int>(w), static_cast<int>(h)};
}

PaddedPicture padToGrid(std::uint32_t width, std::uint32_t height, int scale120) {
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

void copyPadded(const std::uint8_t* picture, std::uint32_t width, std::uint32_t height, std::uint8_t* memory,
                const PaddedPicture& to, std::uint32_t fill) {
    const auto* source = reinterpret_cast<const std::uint32_t*>(picture);
    auto* target = reinterpret_cast<std::uint32_t*>(memory);
    const std::uint32_t columns = std::min(width, to.width), rows = std::min(height, to.height);
    for (std::uint32_t y = 0; y < to.height; ++y) {
        std::uint32_t* row = target + std::size_t{y} * to.stride;
        const std::uint32_t copied = y < rows ? columns : 0;
        if (copied > 0) std::memcpy(row, source + std::size_t{y} * width, std::size_t{copied} * 4);
        std::fill(row + copied, row + to.width, fill);
    }
}

} // namespace velquor
