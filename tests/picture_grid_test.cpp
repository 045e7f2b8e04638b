#include "window/picture_grid.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using velquor::GridPlacement;
using velquor::RowLayout;

// Pictures padded to whole steps of the scale's pixel grid, and the units
// they then cover exactly.
TEST(PictureGrid, PadsThePictureToWholeStepsOfTheScalesGrid) {
    struct Case {
        std::uint32_t width, height;
        int scale120;
        GridPlacement expected;
    };
    const Case cases[] = {
        {333, 177, 120, {333, 177, 333, 177}}, // scale 1: as it is
        {333, 177, 240, {334, 178, 167, 89}},  // 2: even sizes
        {333, 177, 150, {335, 180, 268, 144}}, // 1.25: steps of 5 pixels, 4 units
        {333, 177, 180, {333, 177, 222, 118}}, // 1.5: steps of 3 pixels, 2 units; already whole
        {179, 360, 210, {182, 364, 104, 208}}, // 1.75: steps of 7 pixels, 4 units
        {1, 1, 160, {4, 4, 3, 3}},             // 4/3
        {5, 5, 90, {3 * 2, 3 * 2, 8, 8}},      // 0.75: steps of 3 pixels, 4 units
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.scale120));
        const GridPlacement p = velquor::placeOnGrid(c.width, c.height, c.scale120);
        EXPECT_EQ(p.bufferWidth, c.expected.bufferWidth);
        EXPECT_EQ(p.bufferHeight, c.expected.bufferHeight);
        EXPECT_EQ(p.surfaceWidth, c.expected.surfaceWidth);
        EXPECT_EQ(p.surfaceHeight, c.expected.surfaceHeight);
        // The units cover exactly the buffer's pixels.
        EXPECT_EQ(std::int64_t{p.surfaceWidth} * c.scale120, std::int64_t{p.bufferWidth} * 120);
        EXPECT_EQ(std::int64_t{p.surfaceHeight} * c.scale120, std::int64_t{p.bufferHeight} * 120);
    }
}

// Padded and unpadded again in place, through layouts wider, narrower and
// taller: the picture's pixels stay where they belong, the rest is fill.
TEST(PictureGrid, RestridesInPlaceKeepingThePictureAndFillingTheRest) {
    constexpr std::uint32_t width = 5, height = 3, fill = 0xffffffffu;
    std::vector<std::uint32_t> memory(8 * 6, 0xdeadbeefu);
    std::iota(memory.begin(), memory.begin() + width * height, 1u);
    const auto check = [&](RowLayout layout) {
        for (std::uint32_t y = 0; y < layout.height; ++y)
            for (std::uint32_t x = 0; x < layout.width; ++x) {
                const std::uint32_t expected = x < width && y < height ? y * width + x + 1 : fill;
                ASSERT_EQ(memory[y * layout.width + x], expected) << "at (" << x << "," << y << ") in rows of "
                                                                  << layout.width;
            }
    };
    RowLayout now{width, height};
    for (const RowLayout next : {RowLayout{7, 4}, RowLayout{8, 6}, RowLayout{6, 3}, RowLayout{5, 3}}) {
        velquor::restride(memory.data(), width, height, now, next, fill);
        check(next);
        now = next;
    }
}

} // namespace
