#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velquor {

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size a picture of width x height gets in a limit x limit square:
// never larger than it is, aspect kept (the shorter side rounded to the
// nearest pixel, at least one).
PictureSize fittedSize(std::uint32_t width, std::uint32_t height, std::uint32_t limit);

// Takes the new picture's rows, top to bottom, each width x 4 bytes of
// straight RGBA; an error it returns stops the shrinking and is passed on.
using RowSink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t> row)>;

// A picture shrunk to a size no larger than its own by area averaging, as
// its rows arrive: each new pixel is the mean of the picture area it
// covers, fractional edge pixels weighed by how much of them it covers.
// Colours are weighed by their alpha, so fully transparent pixels lend no
// colour to their neighbours; the result is straight alpha again. A picture
// already of that size passes through unchanged. Only a row of sums is
// held: new rows go to the sink as they are finished.
class AreaShrinker {
public:
    AreaShrinker(PictureSize from, PictureSize to, RowSink sink);

    // The next row of the picture, top to bottom: from.width x 4 bytes of
    // straight RGBA.
    std::expected<void, std::string> addRow(const std::uint8_t* row);

    // Rows in pieces, for a picture stored in tiles: `width` pixels of old
    // row `y` from column `left`. The pieces of a row may come in any order
    // and rows may overlap, but no piece may come of a row before the last
    // count given to rowsComplete. The average is the same as of whole rows.
    std::expected<void, std::string> addPiece(std::uint32_t y, std::uint32_t left, std::uint32_t width,
                                              const std::uint8_t* pixels);
    // Every piece of the old rows before `rows` has been added: the new rows
    // they finish go to the sink.
    std::expected<void, std::string> rowsComplete(std::uint32_t rows);

    // Whether every new row has gone to the sink.
    bool complete() const { return emitted_ == to_.height; }

    // Sums per new pixel: red, green and blue each times alpha, and alpha.
    using Sums = std::array<std::uint64_t, 4>;
    // The old pixels of one new pixel (area_downscale.cpp): [begin, end)
    // wholly inside it; when weight is not 0, old pixel `end` straddles it
    // and the next, weight of it in this one and the rest in the next.
    struct Run {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        std::uint32_t weight = 0;
    };

private:
    PictureSize from_, to_;
    RowSink sink_;
    std::vector<Run> columns_;
    std::vector<Sums> line_, current_;
    std::vector<std::uint8_t> finished_;
    // Rows in pieces: the sums of new rows emitted_ onwards, to.width each,
    // and (when the size is kept) the old rows not yet complete.
    std::vector<Sums> pending_;
    std::vector<std::uint8_t> unfinished_;
    std::uint64_t y_ = 0;       // old rows taken
    std::uint32_t emitted_ = 0; // new rows sent
};

} // namespace velquor
