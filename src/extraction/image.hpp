#pragma once

#include "common/input_limits.hpp"
#include "extraction/picture_memory.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace velquor {

// A decoded picture: 8-bit RGBA, straight (not premultiplied) alpha,
// rows top to bottom, no padding between rows. The window converts it in
// place into what its display server shows.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PictureMemory rgba;
    // The pixels are already blended over white, as blue, green, red, 255
    // (white_blend.hpp), not RGBA.
    bool overWhite = false;
};

// Decoding gives a picture or the text the user reads about why not.
using ImageResult = std::expected<Image, std::string>;

} // namespace velquor
