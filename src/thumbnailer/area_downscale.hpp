#pragma once

#include "extraction/image.hpp"

#include <cstdint>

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

// The picture shrunk to fit a limit x limit square (fittedSize) by area
// averaging: each new pixel is the mean of the picture area it covers,
// fractional edge pixels weighed by how much of them it covers. Colours are
// weighed by their alpha, so fully transparent pixels lend no colour to their
// neighbours; the result is straight alpha again. A picture that already fits
// comes back as it is. Fails only when memory for the result cannot be had.
ImageResult fitWithin(Image picture, std::uint32_t limit);

} // namespace velquor
