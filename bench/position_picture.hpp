#pragma once
// The first-frame race's picture: every pixel's colour tells where in the
// picture it sits, so any part of it seen anywhere on the screen says which
// picture pixel it is, wherever a program has put its window.
//   red   = x & 255
//   green = y & 255
//   blue  = (x >> 8) | ((y >> 8) << 4)
// The code is unique up to 4096 x 4096; every pixel is opaque.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

constexpr std::uint32_t kLargestSide = 4096;

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Position {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

constexpr Rgb colourAt(std::uint32_t x, std::uint32_t y) {
    return {static_cast<std::uint8_t>(x & 255), static_cast<std::uint8_t>(y & 255),
            static_cast<std::uint8_t>(((x >> 8) & 15) | (((y >> 8) & 15) << 4))};
}

constexpr Position positionOf(Rgb c) {
    return {c.r | ((c.b & 15u) << 8), c.g | ((static_cast<std::uint32_t>(c.b) >> 4) << 8)};
}

static_assert(positionOf(colourAt(4095, 17)).x == 4095 && positionOf(colourAt(4095, 17)).y == 17);
static_assert(positionOf(colourAt(300, 3000)).x == 300 && positionOf(colourAt(300, 3000)).y == 3000);

// The whole picture as 8-bit RGBA rows.
inline std::vector<std::uint8_t> positionRgba(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
    std::uint8_t* p = rgba.data();
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x, p += 4) {
            const Rgb c = colourAt(x, y);
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = 255;
        }
    return rgba;
}

} // namespace bench
