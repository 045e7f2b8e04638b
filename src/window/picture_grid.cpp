#include "window/picture_grid.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace velquor {

PaddedPicture asDecoded(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t w = std::min(width, kLargestShownSide), h = std::min(height, kLargestShownSide);
    return {0, width, w, h, static_cast<int>(w), static_cast<int>(h)};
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

void relayOut(std::uint8_t* memory, std::uint32_t width, std::uint32_t height, const PaddedPicture& from,
              const PaddedPicture& to, std::uint32_t fill) {
    auto* source = reinterpret_cast<std::uint32_t*>(memory + from.offset);
    auto* target = reinterpret_cast<std::uint32_t*>(memory + to.offset);
    const std::uint32_t columns = std::min({width, from.width, to.width});
    const std::uint32_t rows = std::min({height, from.height, to.height});
    const auto move = [&](std::uint32_t y) {
        std::memmove(target + std::size_t{y} * to.stride, source + std::size_t{y} * from.stride,
                     std::size_t{columns} * 4);
    };
    // In place, rows move towards higher addresses when they get longer (so
    // the last one goes first), towards lower ones when they get shorter.
    if (source != target || to.stride < from.stride)
        for (std::uint32_t y = 0; y < rows; ++y) move(y);
    else if (to.stride > from.stride)
        for (std::uint32_t y = rows; y-- > 0;) move(y);
    for (std::uint32_t y = 0; y < rows; ++y)
        std::fill(target + std::size_t{y} * to.stride + columns, target + std::size_t{y} * to.stride + to.width, fill);
    for (std::uint32_t y = rows; y < to.height; ++y)
        std::fill(target + std::size_t{y} * to.stride, target + std::size_t{y} * to.stride + to.width, fill);
}

std::size_t placeApart(std::size_t bytes, std::span<const ByteRange> busy, std::size_t page) {
    const auto clear = [&](std::size_t at) {
        return std::none_of(busy.begin(), busy.end(), [&](const ByteRange& r) { return r.overlaps({at, bytes}); });
    };
    std::size_t best = 0;
    bool found = clear(0);
    for (const ByteRange& r : busy) {
        const std::size_t after = (r.end() + page - 1) / page * page;
        if ((!found || after < best) && clear(after)) {
            best = after;
            found = true;
        }
    }
    return best;
}

ByteRange pagesToHandBack(ByteRange freed, std::span<const ByteRange> kept, std::size_t page) {
    std::size_t start = (freed.offset + page - 1) / page * page, end = freed.end() / page * page;
    for (const ByteRange& k : kept) {
        if (start >= end || k.end() <= start || k.offset >= end || k.bytes == 0) continue;
        if (k.offset <= start)
            start = std::min(end, (k.end() + page - 1) / page * page);
        else
            end = k.offset / page * page; // whatever lies beyond is kept too: never too much given back
    }
    return start < end ? ByteRange{start, end - start} : ByteRange{start, 0};
}

} // namespace velquor
