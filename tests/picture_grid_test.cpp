#include "window/picture_grid.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using velquor::kLargestShownSide;
using velquor::PaddedPicture;

// Pictures padded to whole steps of the scale's pixel grid, and the units
// they then cover exactly; a side beyond what is ever shown is cut first.
TEST(PictureGrid, PadsThePictureToWholeStepsOfTheScalesGrid) {
    struct Case {
        std::uint32_t width, height;
        int scale120;
        std::uint32_t bufferWidth, bufferHeight;
        int surfaceWidth, surfaceHeight;
    };
    const Case cases[] = {
        {333, 177, 120, 333, 177, 333, 177}, // scale 1: as it is
        {333, 177, 240, 334, 178, 167, 89},  // 2: even sizes
        {333, 177, 150, 335, 180, 268, 144}, // 1.25: steps of 5 pixels, 4 units
        {333, 177, 180, 333, 177, 222, 118}, // 1.5: steps of 3 pixels, 2 units; already whole
        {179, 360, 210, 182, 364, 104, 208}, // 1.75: steps of 7 pixels, 4 units
        {1, 1, 160, 4, 4, 3, 3},             // 4/3
        {5, 5, 90, 6, 6, 8, 8},              // 0.75: steps of 3 pixels, 4 units
        // Long thin pictures: cut, then padded.
        {9'000'000, 1, 150, kLargestShownSide + 4, 5, 13008, 4},
        {1, 9'000'000, 210, 7, kLargestShownSide + 5, 4, 9292},
        {268'435'456, 1, 120, kLargestShownSide, 1, 16256, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.scale120));
        const PaddedPicture p = velquor::padToGrid(c.width, c.height, c.scale120);
        EXPECT_EQ(p.width, c.bufferWidth);
        EXPECT_EQ(p.height, c.bufferHeight);
        EXPECT_EQ(p.stride, p.width);
        EXPECT_EQ(p.surfaceWidth, c.surfaceWidth);
        EXPECT_EQ(p.surfaceHeight, c.surfaceHeight);
        // The units cover exactly the buffer's pixels.
        EXPECT_EQ(std::int64_t{p.surfaceWidth} * c.scale120, std::int64_t{p.width} * 120);
        EXPECT_EQ(std::int64_t{p.surfaceHeight} * c.scale120, std::int64_t{p.height} * 120);
    }
}

// Laid out anew, in place through layouts wider, narrower and taller, and
// apart, from the last one, into memory of its own, among them one a
// picture wider than the buffer shows: the picture's pixels stay where they
// belong in each buffer, the rest is fill, and nothing beyond the buffer's
// width in a longer row is written.
TEST(PictureGrid, LaysThePictureOutAnewInPlaceOrApart) {
    constexpr std::uint32_t fill = 0xffffffffu, untouched = 0xdeadbeefu;
    struct Case {
        std::uint32_t width, height;
        std::vector<PaddedPicture> inPlace;
        PaddedPicture apart;
    };
    const Case cases[] = {
        {5, 3, {{7, 7, 4}, {8, 8, 6}, {6, 6, 3}, {5, 5, 3}, {7, 7, 5}}, {8, 6, 6}},
        {8, 2, {{9, 9, 3}}, {7, 7, 3}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> memory(8 * 9 * 6, untouched);
        std::iota(memory.begin(), memory.begin() + c.width * c.height, 1u);
        const auto check = [&](const std::vector<std::uint32_t>& in, const PaddedPicture& layout) {
            for (std::uint32_t y = 0; y < layout.height; ++y)
                for (std::uint32_t x = 0; x < layout.width; ++x) {
                    const std::uint32_t expected = x < c.width && y < c.height ? y * c.width + x + 1 : fill;
                    ASSERT_EQ(in[y * layout.stride + x], expected)
                        << "at (" << x << "," << y << ") in rows of " << layout.stride;
                }
        };
        auto* bytes = reinterpret_cast<std::uint8_t*>(memory.data());
        PaddedPicture now = velquor::asDecoded(c.width, c.height);
        for (const PaddedPicture& next : c.inPlace) {
            velquor::relayOut(bytes, now, bytes, next, c.width, c.height, fill);
            check(memory, next);
            now = next;
        }
        std::vector<std::uint32_t> apart(std::size_t{c.apart.stride} * c.apart.height, untouched);
        velquor::relayOut(bytes, now, reinterpret_cast<std::uint8_t*>(apart.data()), c.apart, c.width, c.height, fill);
        check(apart, c.apart);
        for (std::uint32_t y = 0; y < c.apart.height; ++y)
            for (std::uint32_t x = c.apart.width; x < c.apart.stride; ++x)
                EXPECT_EQ(apart[y * c.apart.stride + x], untouched) << "beyond the buffer's row";
    }
}

} // namespace
