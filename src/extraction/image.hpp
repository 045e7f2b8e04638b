#pragma once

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
};

// Decoding gives a picture or the text the user reads about why not.
using ImageResult = std::expected<Image, std::string>;

// A picture of width x height pixels for a decoder to fill, or why its
// memory could not be had.
inline ImageResult unwrittenImage(std::uint32_t width, std::uint32_t height) {
    auto memory = PictureMemory::create(std::size_t{width} * height * 4);
    if (!memory) return std::unexpected(std::move(memory.error()));
    return Image{width, height, std::move(*memory)};
}

// The largest picture the viewer decodes: 2^28 pixels (16384 x 16384).
// A preview is a thumbnail; anything larger is a damaged or hostile file,
// refused before any pixel memory is allocated.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

inline bool exceedsPixelLimit(std::uint64_t width, std::uint64_t height) {
    return width * height > kMaxPixels;
}

} // namespace velquor
