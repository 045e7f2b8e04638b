#pragma once
// The thumbnail made while the preview is decoded: rows are averaged down
// as they arrive and the thumbnail's rows written into memory the caller
// gives as they are finished, so the whole preview is never held where its
// form allows. (The PNG is made from that memory by whoever holds it.)

#include "common/input_limits.hpp"
#include "extraction/row_decoding.hpp"
#include "thumbnailer/area_downscale.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velquor {

class StreamedThumbnail final : public RowReceiver {
public:
    // A thumbnail fitting a `limit` x `limit` square, its rows (8-bit RGBA,
    // top to bottom, without padding) written to `out`; whatever cannot be
    // streamed (a band of rows, a picture whose rows come in passes) may
    // hold `budget` bytes and no more.
    StreamedThumbnail(std::uint32_t limit, std::uint64_t budget, std::span<std::uint8_t> out)
        : limit_(limit), budget_(budget), out_(out) {}

    std::expected<LeastSize, std::string> size(std::uint32_t width, std::uint32_t height) override;
    std::expected<void, std::string> begin(const velquor_row_layout& layout) override;
    std::expected<std::uint8_t*, std::string> band(std::uint32_t first, std::uint32_t count) override;
    std::expected<void, std::string> written(std::uint32_t first, std::uint32_t count) override;
    // A picture stored in tiles comes a tile at a time.
    bool takesPieces() const override { return true; }
    std::expected<std::uint8_t*, std::string> piece(std::uint32_t left, std::uint32_t first, std::uint32_t width,
                                                    std::uint32_t count) override;
    std::expected<void, std::string> pieceWritten(std::uint32_t left, std::uint32_t first, std::uint32_t width,
                                                  std::uint32_t count) override;

    // The thumbnail's size, its rows all in `out`, once the decoding has
    // ended well.
    std::expected<PictureSize, std::string> finish();

private:
    std::expected<std::uint8_t*, std::string> held(std::uint64_t bytes);

    std::uint32_t limit_;
    std::uint64_t budget_;
    PictureSize size_;      // the thumbnail's
    PictureSize rows_;      // the rows', as decoded (perhaps reduced)
    bool inPasses_ = false; // the rows are all held, and shrunk at the end
    std::span<std::uint8_t> out_;
    // Rows bottom to top: shrunk as they come, which gives the thumbnail's
    // rows bottom to top too (the area average is the same upside down),
    // each written in its place from the bottom.
    bool bottomUp_ = false;
    std::uint32_t rowsOut_ = 0;
    std::vector<std::uint8_t> held_;
    std::optional<AreaShrinker> shrinker_;
};

} // namespace velquor
