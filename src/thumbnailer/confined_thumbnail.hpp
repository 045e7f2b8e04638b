#pragma once
// One drawing's thumbnail, decoded by a confined child: the one step the
// thumbnailer's every mode takes, one drawing at a time (main.cpp) or one
// after another for a file manager's worker (thumbnail_server.cpp).

#include "extraction/drawing_file.hpp"
#include "extraction/picture_memory.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velquor {

// The thumbnail's pixels, 8-bit RGBA rows top to bottom without padding,
// in the memory the child wrote them into.
struct ConfinedThumbnail {
    PictureMemory memory;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    std::span<const std::uint8_t> pixels() const { return {memory.data(), std::size_t{width} * height * 4}; }
};

// The thumbnail of `drawing` fitting a `size` x `size` square (a size no
// picture reaches: the picture at its own size), decoded in a confined
// child with the thumbnailer's limits (kThumbnailWallTime,
// kThumbnailChildData, kThumbnailCpuSeconds of the child's own), which
// writes it into memory this process gives it. This process never reads
// the drawing; it checks the child's answer, and only that many pixels of
// the memory are ever read. The error is the message the user reads after
// "Ошибка: ".
std::expected<ConfinedThumbnail, std::string> thumbnailConfined(DrawingFile drawing, std::uint32_t size);

} // namespace velquor
