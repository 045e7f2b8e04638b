#include "extraction/picture_rows.hpp"

#include "common/error_text.hpp"
#include "common/input_limits.hpp"
#include "extraction/white_blend.hpp"

namespace velquor {

std::expected<void, std::string> PictureRows::begin(const velquor_row_layout& layout) {
    // Every decoder refuses a larger picture first: rows past the memory
    // would be a decoder out of its mind.
    if (exceedsPixelLimit(layout.width, layout.height) ||
        std::uint64_t{layout.width} * layout.height * 4 > memory_.size())
        return std::unexpected(reportOutOfForm());
    width_ = layout.width;
    height_ = layout.height;
    inPasses_ = layout.order == VELQUOR_ROWS_IN_PASSES;
    memory_.narrow(std::size_t{width_} * height_ * 4);
    return {};
}

std::expected<std::uint8_t*, std::string> PictureRows::band(std::uint32_t first, std::uint32_t count) {
    const std::size_t stride = std::size_t{width_} * 4;
    memory_.aboutToWrite(first * stride, count * stride);
    return memory_.data() + first * stride;
}

// Rows that are done are blended over white while they are still in the
// cache; rows in passes only once the last pass is in.
std::expected<void, std::string> PictureRows::written(std::uint32_t first, std::uint32_t count) {
    if (pixels_ == Pixels::overWhite && !inPasses_)
        blendOverWhite(memory_.data() + std::size_t{first} * width_ * 4, std::size_t{count} * width_);
    return {};
}

void PictureRows::finish() {
    if (pixels_ == Pixels::overWhite && inPasses_) blendOverWhite(memory_.data(), std::size_t{width_} * height_);
}

} // namespace velquor
