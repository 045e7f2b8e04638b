#pragma once
// What a file manager's worker and the thumbnailer it keeps running
// (velquor-thumbnailer --serve) say to each other over a Unix stream
// socket, the thumbnailer's standard input: one request, then its answer,
// then the next request.
//
// A request: the 8 bytes "VQSERVE1" and the square's side, an unsigned
// 32-bit little-endian number of at least 1, sent with exactly one
// descriptor (SCM_RIGHTS): the drawing, opened read-only by the worker.
// The thumbnailer never opens a file by a name the worker gives, so it
// needs no access of its own to where the worker's files are, and what
// it is given is what the worker opened, not what a name leads to later.
//
// An answer: either the pixel stream (pixel_stream.hpp), a thumbnail of at
// most that many pixels a side, or the 8 bytes "VQREASON", the length of
// a text (unsigned 32-bit little-endian, 1 to kMaxServeReasonBytes), four
// zero bytes and that text: one line of plain text (report.hpp) saying why
// there is no thumbnail. Either header is 16 bytes.
//
// Anything else from either side is out of form: a thumbnailer given such
// a request answers why and ends, a worker given such an answer ends that
// thumbnailer.

#include "common/descriptor.hpp"
#include "common/input_limits.hpp"
#include "thumbnailer/pixel_stream.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

namespace velquor {

inline constexpr char kServeRequestMagic[8] = {'V', 'Q', 'S', 'E', 'R', 'V', 'E', '1'};
static_assert(sizeof kServeRequestMagic + 4 == kServeRequestBytes);
inline constexpr char kServeReasonMagic[8] = {'V', 'Q', 'R', 'E', 'A', 'S', 'O', 'N'};
inline constexpr std::size_t kServeAnswerHeaderBytes = kPixelStreamHeaderBytes;
static_assert(sizeof kServeReasonMagic + 8 == kServeAnswerHeaderBytes);

// What an answer's header says comes after it.
struct ServeAnswerHeader {
    enum class Kind { pixels, reason } kind = Kind::reason;
    std::uint32_t width = 0;  // pixels
    std::uint32_t height = 0; // pixels
    std::uint32_t length = 0; // reason: the text's bytes
};

// The header of an answer, or nothing when the bytes are no such header.
// Nothing is checked against what the reader can take, beyond a reason's
// length (1 to kMaxServeReasonBytes).
std::optional<ServeAnswerHeader> serveAnswerHeader(const void* header);

// The header for a reason of `length` bytes.
std::array<char, kServeAnswerHeaderBytes> serveReasonHeader(std::uint32_t length);

// Sends a request for a thumbnail of at most `size` pixels a side of the
// drawing open on `drawing`. Never waits: a socket that cannot take a
// request at once has a peer out of step. An errno value when it fails.
std::expected<void, int> sendServeRequest(int socket, std::uint32_t size, int drawing);

// A request as it arrived.
struct ServeRequest {
    std::uint32_t size = 0;
    Descriptor drawing;
};

// What there is instead of a request.
enum class NoServeRequest {
    ended,     // the socket was closed before a request began
    outOfForm, // not a request as above, or cut short
    failed,    // the system refused the reading (errno says why)
};

// Waits for the next request on `socket`, and takes it whole. The
// descriptor is close-on-exec; any others sent with it are closed.
std::expected<ServeRequest, NoServeRequest> receiveServeRequest(int socket);

} // namespace velquor
