/*
 * Drives a decoder's C entry with a C++ reader and receiver: callbacks turn the decoder's requests
 * into virtual calls and their std::expected results into return codes. decodeRows keeps one
 * Session on its stack and passes its address as the context of both source and sink. A failing
 * callback stores its text there before returning the stop code, and decodeRows returns that text
 * once the entry reports the matching status. The size check at the end shares none of this state.
 */
#include "extraction/row_decoding.hpp"

#include <utility>

namespace velquor {
namespace {

// What the C callbacks work on. They return to the decoder whatever
// happens: an error is kept here, and the decoder is told only to stop.
struct Session {
    ByteReader& reader;
    RowReceiver& receiver;
    std::string error;

    // Templated because the results carry different value types. On success the value stays in
    // `result` for the caller to use; on failure the text is moved out of it, replacing any text
    // kept before.
    template <typename T>
    bool keep(std::expected<T, std::string>& result) {
        if (result) return true;
        error = std::move(result.error());
        return false;
    }
};

Session& sessionOf(void* context) { return *static_cast<Session*>(context); }

// Zero bytes pass through as 0, so the decoder can tell the entry's end from a failure, which is
// -1. As in the other callbacks, noexcept means an exception ends the program instead of unwinding
// through the decoder's frames.
ptrdiff_t readSource(void* context, unsigned char* buffer, std::size_t size) noexcept {
    auto got = sessionOf(context).reader.read({buffer, size});
    if (!sessionOf(context).keep(got)) return -1;
    return static_cast<ptrdiff_t>(*got);
}

int sizeOf(void* context, std::uint32_t width, std::uint32_t height, std::uint32_t* leastWidth,
           std::uint32_t* leastHeight) noexcept {
    auto least = sessionOf(context).receiver.size(width, height);
    if (!sessionOf(context).keep(least)) return 1;
    *leastWidth = least->width;
    *leastHeight = least->height;
    return 0;
}

int beginRows(void* context, const velquor_row_layout* layout) noexcept {
    auto begun = sessionOf(context).receiver.begin(*layout);
    return sessionOf(context).keep(begun) ? 0 : 1;
}

// Null is the stop signal, so a receiver must give a non-null pointer on success; otherwise
// decoding stops with no text kept.
unsigned char* bandFor(void* context, std::uint32_t first, std::uint32_t count) noexcept {
    auto band = sessionOf(context).receiver.band(first, count);
    return sessionOf(context).keep(band) ? *band : nullptr;
}

int rowsWritten(void* context, std::uint32_t first, std::uint32_t count) noexcept {
    auto taken = sessionOf(context).receiver.written(first, count);
    return sessionOf(context).keep(taken) ? 0 : 1;
}

unsigned char* pieceFor(void* context, std::uint32_t left, std::uint32_t first, std::uint32_t width,
                        std::uint32_t count) noexcept {
    auto piece = sessionOf(context).receiver.piece(left, first, width, count);
    return sessionOf(context).keep(piece) ? *piece : nullptr;
}

int pieceWritten(void* context, std::uint32_t left, std::uint32_t first, std::uint32_t width,
                 std::uint32_t count) noexcept {
    auto taken = sessionOf(context).receiver.pieceWritten(left, first, width, count);
    return sessionOf(context).keep(taken) ? 0 : 1;
}

} // namespace

std::expected<void, std::string> decodeRows(velquor_decode_entry entry, ByteReader& reader, RowReceiver& receiver,
                                            std::uint64_t memoryBudget) {
    Session session{reader, receiver, {}};
    // Plain C data the decoder may keep pointers into while it runs.
    velquor_decode_request request{};
    request.source = {&session, readSource};
    request.sink = {&session, sizeOf, beginRows, bandFor, rowsWritten, nullptr, nullptr};
    // Left null, these two tell a decoder such as the TIFF one to ask for whole rows instead.
    if (receiver.takesPieces()) {
        request.sink.piece = pieceFor;
        request.sink.piece_written = pieceWritten;
    }
    request.memory_budget = memoryBudget;
    switch (entry(&request)) {
    case VELQUOR_DECODED: return {};
    case VELQUOR_SOURCE_FAILED:
    case VELQUOR_SINK_STOPPED: return std::unexpected(std::move(session.error));
    // The last byte is zeroed so that a text filling the array still ends inside it.
    default: request.error[sizeof request.error - 1] = '\0'; return std::unexpected(std::string(request.error));
    }
}

std::expected<LeastSize, std::string> viewerShows(std::uint32_t width, std::uint32_t height) {
    if (exceedsViewerLimits(width, height))
        return std::unexpected("превью " + std::to_string(width) + "x" + std::to_string(height) +
                               " пикселей слишком велико: просмотр показывает до " + std::to_string(kMaxViewerPixels) +
                               " пикселей, до " + std::to_string(kMaxViewerSide) + " по стороне");
    return LeastSize{};
}

} // namespace velquor
