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
// apart from where it was: the picture's pixels stay where they belong in
// each buffer, the rest is fill, and nothing outside the new buffer's rows is
// written when it lies apart.
TEST(PictureGrid, LaysThePictureOutAnewInPlaceOrApart) {
    constexpr std::uint32_t width = 5, height = 3, fill = 0xffffffffu, untouched = 0xdeadbeefu;
    std::vector<std::uint32_t> memory(2 * 8 * 6, untouched);
    std::iota(memory.begin(), memory.begin() + width * height, 1u);
    auto* bytes = reinterpret_cast<std::uint8_t*>(memory.data());
    const auto check = [&](const PaddedPicture& layout) {
        const std::uint32_t* at = memory.data() + layout.offset / 4;
        for (std::uint32_t y = 0; y < layout.height; ++y)
            for (std::uint32_t x = 0; x < layout.width; ++x) {
                const std::uint32_t expected = x < width && y < height ? y * width + x + 1 : fill;
                ASSERT_EQ(at[y * layout.stride + x], expected) << "at (" << x << "," << y << ") in rows of "
                                                               << layout.stride << " from " << layout.offset;
            }
    };
    PaddedPicture now = velquor::asDecoded(width, height);
    const PaddedPicture layouts[] = {
        {0, 7, 7, 4}, {0, 8, 8, 6}, {0, 6, 6, 3}, {0, 5, 5, 3},      // in place
        {8 * 6 * 4, 8, 6, 6},                                        // apart, rows longer than the buffer
        {0, 7, 7, 5},                                                // back
    };
    for (const PaddedPicture& next : layouts) {
        const bool apart = next.offset > now.offset;
        if (apart) std::fill(memory.begin() + next.offset / 4, memory.end(), untouched);
        velquor::relayOut(bytes, width, height, now, next, fill);
        check(next);
        if (apart) {
            EXPECT_EQ(memory[next.offset / 4 + 6], untouched) << "beyond the buffer's row";
        }
        now = next;
    }
}

// A new layout goes where nothing busy lies: the start when it is clear,
// else the lowest page boundary after a busy stretch that is.
TEST(PictureGrid, PlacesANewLayoutApartFromEverythingBusy) {
    using velquor::ByteRange;
    constexpr std::size_t page = 4096;
    struct Case {
        const char* what;
        std::size_t bytes;
        std::vector<ByteRange> busy;
        std::size_t expected;
    };
    const Case cases[] = {
        {"nothing busy", 100, {}, 0},
        {"the start busy", 100, {{0, 5000}}, 8192},
        {"room before a busy stretch", 8192, {{8192, 100}}, 0},
        {"no room before it", 8193, {{8192, 100}}, 12288},
        {"the gap between two", 4096, {{0, 10}, {8192, 10}}, 4096},
        {"past both", 8192, {{0, 10}, {8192, 10}}, 12288},
    };
    for (const Case& c : cases) {
        const std::size_t at = velquor::placeApart(c.bytes, c.busy, page);
        EXPECT_EQ(at, c.expected) << c.what;
        for (const ByteRange& b : c.busy) EXPECT_FALSE(b.overlaps({at, c.bytes})) << c.what;
    }
}

// Memory handed back: only whole pages, and none that a kept stretch touches.
TEST(PictureGrid, HandsBackOnlyWholePagesNothingKeptTouches) {
    using velquor::ByteRange;
    constexpr std::size_t page = 4096;
    struct Case {
        const char* what;
        ByteRange freed;
        std::vector<ByteRange> kept;
        ByteRange expected;
    };
    const Case cases[] = {
        {"whole pages", {0, 3 * page}, {}, {0, 3 * page}},
        {"partial pages at both ends", {100, 3 * page}, {}, {page, 2 * page}},
        {"a kept stretch from the start", {0, 4 * page}, {{0, page + 1}}, {2 * page, 2 * page}},
        {"a kept stretch at the end", {0, 4 * page}, {{3 * page - 1, 10}}, {0, 2 * page}},
        {"all kept", {0, 2 * page}, {{0, 2 * page}}, {2 * page, 0}},
        {"kept elsewhere", {0, 2 * page}, {{5 * page, 10}}, {0, 2 * page}},
    };
    for (const Case& c : cases) {
        const ByteRange free = velquor::pagesToHandBack(c.freed, c.kept, page);
        EXPECT_EQ(free.bytes, c.expected.bytes) << c.what;
        if (c.expected.bytes == 0) continue;
        EXPECT_EQ(free.offset, c.expected.offset) << c.what;
        for (const ByteRange& k : c.kept) EXPECT_FALSE(k.overlaps(free)) << c.what;
    }
}

} // namespace
