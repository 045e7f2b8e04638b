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

// Copied into padded layouts, one cut short by the largest side shown: the
// picture's pixels land where they belong in each buffer, the rest is fill,
// and nothing beyond the buffer's width in a longer row is written.
TEST(PictureGrid, CopiesThePictureIntoAPaddedLayout) {
    constexpr std::uint32_t fill = 0xffffffffu, untouched = 0xdeadbeefu;
    struct Case {
        std::uint32_t width, height;
        PaddedPicture to;
    };
    const Case cases[] = {
        {5, 3, {7, 7, 4}}, // padded both ways
        {5, 3, {5, 5, 6}}, // taller only
        {5, 3, {8, 6, 3}}, // rows longer than the buffer
        {8, 2, {7, 7, 3}}, // a picture wider than the buffer shows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " into " +
                     std::to_string(c.to.width) + "x" + std::to_string(c.to.height));
        std::vector<std::uint32_t> picture(std::size_t{c.width} * c.height);
        std::iota(picture.begin(), picture.end(), 1u);
        std::vector<std::uint32_t> memory(std::size_t{c.to.stride} * c.to.height, untouched);
        velquor::copyPadded(reinterpret_cast<const std::uint8_t*>(picture.data()), c.width, c.height,
                            reinterpret_cast<std::uint8_t*>(memory.data()), c.to, fill);
        for (std::uint32_t y = 0; y < c.to.height; ++y)
            for (std::uint32_t x = 0; x < c.to.stride; ++x) {
                const std::uint32_t expected = x >= c.to.width               ? untouched
                                               : x < c.width && y < c.height ? y * c.width + x + 1
                                                                             : fill;
                ASSERT_EQ(memory[std::size_t{y} * c.to.stride + x], expected) << "at (" << x << "," << y << ")";
            }
    }
}

} // namespace
