#pragma once

#include "extraction/image.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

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

// The picture shrunk to `size` (no larger than the picture, as fittedSize
// gives it) by area averaging: each new pixel is the mean of the picture area
// it covers, fractional edge pixels weighed by how much of them it covers.
// Colours are weighed by their alpha, so fully transparent pixels lend no
// colour to their neighbours; the result is straight alpha again. A picture
// already of that size passes through unchanged. Rows go to `sink` as they
// are finished, so the whole new picture is never held.
std::expected<void, std::string> shrinkRows(const Image& picture, PictureSize size, const RowSink& sink);

} // namespace velquor
