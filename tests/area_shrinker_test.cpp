// The area average taken from pieces of rows (a tiled picture's tiles) is
// the average taken from whole rows, to the byte, whatever the pieces.
#include "thumbnailer/area_downscale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using velquor::AreaShrinker;
using velquor::PictureSize;

// The seed is fixed, so each run gets the same bytes and a failure can be repeated. A size with no
// pixels gives an empty vector.
std::vector<std::uint8_t> noise(PictureSize size) {
    std::vector<std::uint8_t> pixels(std::size_t{size.width} * size.height * 4);
    std::uint32_t state = 12345;
    for (auto& v : pixels) {
        state = state * 1103515245 + 12345;
        // The top byte is taken because the low bits of a generator modulo a power of two repeat
        // after short cycles.
        v = static_cast<std::uint8_t>(state >> 24);
    }
    return pixels;
}

TEST(AreaShrinker, PiecesOfRowsGiveWhatWholeRowsGive) {
    struct Case {
        const char* name;
        PictureSize from, to;
        std::uint32_t pieceWidth, pieceRows;
        bool rightToLeft;
    };
    // The sizes leave uneven ends: 300 columns in tiles of 32 make nine full tiles and one of 12,
    // and 200 rows make six full bands and one of 8. At 300 to 77 a new pixel covers about 3.9 old
    // ones, so its edges fall inside old pixels and inside tiles.
    const Case cases[] = {
        {"tiles of 32, straddling both ways", {300, 200}, {77, 51}, 32, 32, false},
        {"tiles of 48, right to left", {300, 200}, {77, 51}, 48, 48, true},
        {"pieces narrower than a new pixel", {1000, 40}, {9, 1}, 7, 16, false},
        {"pieces wider than the picture's remainder", {129, 130}, {128, 129}, 64, 7, false},
        {"size kept", {97, 61}, {97, 61}, 16, 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> picture = noise(c.from);
        const std::size_t stride = std::size_t{c.from.width} * 4;
        std::vector<std::uint8_t> whole, pieced;
        // The sink appends to the vector it captured by reference, so rows handed over in the
        // wrong order, twice or not at all change the result.
        const auto into = [](std::vector<std::uint8_t>& out) {
            return [&out](std::span<const std::uint8_t> row) {
                out.insert(out.end(), row.begin(), row.end());
                return std::expected<void, std::string>{};
            };
        };
        AreaShrinker byRows(c.from, c.to, into(whole));
        for (std::uint32_t y = 0; y < c.from.height; ++y) ASSERT_TRUE(byRows.addRow(picture.data() + y * stride));

        AreaShrinker byPieces(c.from, c.to, into(pieced));
        std::vector<std::uint8_t> piece;
        for (std::uint32_t top = 0; top < c.from.height; top += c.pieceRows) {
            const std::uint32_t rows = std::min(c.pieceRows, c.from.height - top);
            std::vector<std::uint32_t> lefts;
            for (std::uint32_t left = 0; left < c.from.width; left += c.pieceWidth) lefts.push_back(left);
            if (c.rightToLeft) std::reverse(lefts.begin(), lefts.end());
            for (const std::uint32_t left : lefts) {
                const std::uint32_t width = std::min(c.pieceWidth, c.from.width - left);
                for (std::uint32_t y = top; y < top + rows; ++y)
                    ASSERT_TRUE(byPieces.addPiece(y, left, width, picture.data() + y * stride + left * 4));
            }
            // The argument is the number of rows finished from the top, so it may be given only
            // after each piece of the band has been added.
            ASSERT_TRUE(byPieces.rowsComplete(top + rows));
        }
        EXPECT_TRUE(byPieces.complete());
        EXPECT_EQ(pieced, whole);
        // Equality alone would also hold if both outputs were empty or equally short.
        EXPECT_EQ(whole.size(), std::size_t{c.to.width} * c.to.height * 4);
    }
}

} // namespace
