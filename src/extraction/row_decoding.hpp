#pragma once
// The C++ side of a decoder's C entry (decoder_entry.h): a ByteReader as its
// byte source, a RowReceiver as its row sink, and the texts the user reads.

#include "common/input_limits.hpp"
#include "extraction/byte_reader.hpp"
#include "extraction/decoder_entry.h"

#include <cstdint>
#include <expected>
#include <string>

namespace velquor {

// The smallest size a receiver has use for; 0 x 0: the full size.
struct LeastSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Takes a decoder's rows (see velquor_row_sink). An error any of these
// returns stops the decoding and is what the decoding returns.
class RowReceiver {
public:
    virtual ~RowReceiver() = default;
    virtual std::expected<LeastSize, std::string> size(std::uint32_t, std::uint32_t) { return LeastSize{}; }
    virtual std::expected<void, std::string> begin(const velquor_row_layout& layout) = 0;
    virtual std::expected<std::uint8_t*, std::string> band(std::uint32_t first, std::uint32_t count) = 0;
    virtual std::expected<void, std::string> written(std::uint32_t, std::uint32_t) { return {}; }
    // A receiver that takes rows in pieces (see velquor_row_sink) says so
    // and overrides the two below.
    virtual bool takesPieces() const { return false; }
    virtual std::expected<std::uint8_t*, std::string> piece(std::uint32_t, std::uint32_t, std::uint32_t,
                                                            std::uint32_t) {
        return std::unexpected(std::string("rows in pieces not taken"));
    }
    virtual std::expected<void, std::string> pieceWritten(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
        return {};
    }
};

// Decodes the picture in `reader` with `entry` into `receiver`, within
// `memoryBudget` bytes (0: the decoder's own limits). Nothing, or the text
// the user reads: the decoder's, the reader's or the receiver's own.
std::expected<void, std::string> decodeRows(velquor_decode_entry entry, ByteReader& reader, RowReceiver& receiver,
                                            std::uint64_t memoryBudget = 0);

// Whether the viewer shows a picture of this size (kMaxViewerPixels,
// kMaxViewerSide): the full size, or the text the user reads.
std::expected<LeastSize, std::string> viewerShows(std::uint32_t width, std::uint32_t height);

} // namespace velquor
