/*
 * Shrinks a picture while it is being decoded and leaves the result in the caller's buffer. size()
 * settles the thumbnail's dimensions, begin() sets up the shrinker for the rows as they will
 * really come, and then each buffer handed out by band() or piece() is filled by the decoder and
 * consumed by written() or pieceWritten(). These share held_, so one buffer has to be reported
 * before the next is asked for. Rows that come in passes stay in held_ until finish() shrinks
 * them.
 */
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
    // The decoder may deliver a reduced picture, but the shrinker only averages down, so neither
    // side may be below the thumbnail's.
    if (rows_.width < size_.width || rows_.height < size_.height)
        return std::unexpected("миниатюра: превью декодировано меньше миниатюры");
    if (std::uint64_t{size_.width} * size_.height * 4 > out_.size())
        return std::unexpected("миниатюра: миниатюра " + std::to_string(size_.width) + "x" +
                               std::to_string(size_.height) + " больше отведённой ей памяти");
    inPasses_ = layout.order == VELQUOR_ROWS_IN_PASSES;
    if (inPasses_) {
        // The whole picture is reserved now because band() then hands out addresses inside held_
        // without checking the budget again.
        auto whole = held(std::uint64_t{rows_.width} * rows_.height * 4);
        if (!whole) return std::unexpected(std::move(whole.error()));
    }
    bottomUp_ = layout.order == VELQUOR_ROWS_BOTTOM_UP;
    rowsOut_ = 0;
    // The callback keeps this, so the object must stay where it is while the shrinker is in use.
    shrinker_.emplace(rows_, size_, [this](std::span<const std::uint8_t> row) -> std::expected<void, std::string> {
        const std::size_t stride = std::size_t{size_.width} * 4;
        if (rowsOut_ >= size_.height) return std::unexpected(std::string("миниатюра: лишняя строка"));
        // For a thumbnail 100 rows high that comes bottom up, the first finished row goes to y =
        // 99 and the last to y = 0.
        const std::uint32_t y = bottomUp_ ? size_.height - 1 - rowsOut_ : rowsOut_;
        ++rowsOut_;
        std::copy(row.begin(), row.end(), out_.begin() + y * stride);
        return {};
    });
    return {};
}

std::expected<std::uint8_t*, std::string> StreamedThumbnail::held(std::uint64_t bytes) {
    if (bytes > budget_)
        return std::unexpected("миниатюра: превью " + std::to_string(rows_.width) + "x" + std::to_string(rows_.height) +
                               " в таком виде требует больше " + std::to_string(budget_ >> 20) + " МиБ");
    // The buffer grows but does not shrink, so later bands reuse it. Growing may move it, which
    // makes pointers returned earlier invalid.
    if (held_.size() < bytes) held_.resize(static_cast<std::size_t>(bytes));
    return held_.data();
}

std::expected<std::uint8_t*, std::string> StreamedThumbnail::band(std::uint32_t first, std::uint32_t count) {
    const std::size_t stride = std::size_t{rows_.width} * 4;
    // A later pass gets the same address for the same row, so what earlier passes wrote there is
    // kept.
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
    // A piece is packed to its own width, not the picture's: 256 pixels across means 1024 bytes
    // from row to row, as pieceWritten() assumes.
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

std::expected<PictureSize, std::string> StreamedThumbnail::finish() {
    if (inPasses_) {
        const std::size_t stride = std::size_t{rows_.width} * 4;
        for (std::uint32_t y = 0; y < rows_.height; ++y)
            if (auto added = shrinker_->addRow(held_.data() + y * stride); !added)
                return std::unexpected(std::move(added.error()));
    }
    // A decoding that stopped early shows up here, as the shrinker has then given fewer rows than
    // the thumbnail needs.
    if (rowsOut_ != size_.height) return std::unexpected(std::string("миниатюра: строк не хватает"));
    return size_;
}

} // namespace velquor
