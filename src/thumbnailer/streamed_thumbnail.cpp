#include "thumbnailer/streamed_thumbnail.hpp"

namespace velquor {

std::expected<LeastSize, std::string> StreamedThumbnail::size(std::uint32_t width, std::uint32_t height) {
    // Refused before the decoder allocates for a row.
    if (width > kMaxThumbnailSide || height > kMaxThumbnailSide)
        return std::unexpected("миниатюра: превью " + std::to_string(width) + "x" + std::to_string(height) +
                               " пикселей, сторона больше " + std::to_string(kMaxThumbnailSide));
    if (std::uint64_t{width} * height > kMaxThumbnailPixels)
        return std::unexpected("миниатюра: превью " + std::to_string(width) + "x" + std::to_string(height) +
                               " пикселей, всего больше " + std::to_string(kMaxThumbnailPixels));
    size_ = fittedSize(width, height, limit_);
    return LeastSize{size_.width, size_.height};
}

std::expected<void, std::string> StreamedThumbnail::begin(const velquor_row_layout& layout) {
    rows_ = {layout.width, layout.height};
    if (rows_.width < size_.width || rows_.height < size_.height)
        return std::unexpected("миниатюра: превью декодировано меньше миниатюры");
    inPasses_ = layout.order == VELQUOR_ROWS_IN_PASSES;
    if (inPasses_) {
        auto whole = held(std::uint64_t{rows_.width} * rows_.height * 4);
        if (!whole) return std::unexpected(std::move(whole.error()));
    }
    auto encoder = PngEncoder::start(size_.width, size_.height);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    encoder_.emplace(std::move(*encoder));
    bottomUp_ = layout.order == VELQUOR_ROWS_BOTTOM_UP;
    if (bottomUp_) {
        const std::uint64_t bytes = std::uint64_t{size_.width} * size_.height * 4;
        if (bytes > budget_)
            return std::unexpected("миниатюра: миниатюра " + std::to_string(size_.width) + "x" +
                                   std::to_string(size_.height) + " из строк снизу вверх требует больше " +
                                   std::to_string(budget_ >> 20) + " МиБ");
        upsideDown_.resize(static_cast<std::size_t>(bytes));
        shrinker_.emplace(rows_, size_, [this](std::span<const std::uint8_t> row) -> std::expected<void, std::string> {
            const std::size_t stride = std::size_t{size_.width} * 4;
            std::copy(row.begin(), row.end(), upsideDown_.begin() + (size_.height - 1 - upsideDownRows_++) * stride);
            return {};
        });
        return {};
    }
    shrinker_.emplace(rows_, size_, [this](std::span<const std::uint8_t> row) { return encoder_->addRow(row); });
    return {};
}

std::expected<std::uint8_t*, std::string> StreamedThumbnail::held(std::uint64_t bytes) {
    if (bytes > budget_)
        return std::unexpected("миниатюра: превью " + std::to_string(rows_.width) + "x" +
                               std::to_string(rows_.height) + " в таком виде требует больше " +
                               std::to_string(budget_ >> 20) + " МиБ");
    if (held_.size() < bytes) held_.resize(static_cast<std::size_t>(bytes));
    return held_.data();
}

std::expected<std::uint8_t*, std::string> StreamedThumbnail::band(std::uint32_t first, std::uint32_t count) {
    const std::size_t stride = std::size_t{rows_.width} * 4;
    if (inPasses_) return held_.data() + first * stride;
    return held(std::uint64_t{count} * stride);
}

std::expected<void, std::string> StreamedThumbnail::written(std::uint32_t, std::uint32_t count) {
    if (inPasses_) return {};
    const std::size_t stride = std::size_t{rows_.width} * 4;
    for (std::uint32_t i = 0; i < count; ++i)
        if (auto added = shrinker_->addRow(held_.data() + i * stride); !added) return added;
    return {};
}

std::expected<std::uint8_t*, std::string> StreamedThumbnail::piece(std::uint32_t, std::uint32_t, std::uint32_t width,
                                                                   std::uint32_t count) {
    if (inPasses_) return std::unexpected(std::string("миниатюра: части строк при чересстрочном порядке"));
    return held(std::uint64_t{width} * count * 4);
}

std::expected<void, std::string> StreamedThumbnail::pieceWritten(std::uint32_t left, std::uint32_t first,
                                                                 std::uint32_t width, std::uint32_t count) {
    const std::size_t stride = std::size_t{width} * 4;
    for (std::uint32_t i = 0; i < count; ++i)
        if (auto added = shrinker_->addPiece(first + i, left, width, held_.data() + i * stride); !added) return added;
    // The rightmost piece completes the rows.
    if (std::uint64_t{left} + width >= rows_.width) return shrinker_->rowsComplete(first + count);
    return {};
}

std::expected<PngBytes, std::string> StreamedThumbnail::finish() {
    if (inPasses_) {
        const std::size_t stride = std::size_t{rows_.width} * 4;
        for (std::uint32_t y = 0; y < rows_.height; ++y)
            if (auto added = shrinker_->addRow(held_.data() + y * stride); !added)
                return std::unexpected(std::move(added.error()));
    }
    if (bottomUp_) {
        const std::size_t stride = std::size_t{size_.width} * 4;
        for (std::uint32_t y = 0; y < size_.height; ++y)
            if (auto added = encoder_->addRow({upsideDown_.data() + y * stride, stride}); !added)
                return std::unexpected(std::move(added.error()));
    }
    return encoder_->finish();
}

} // namespace velquor
