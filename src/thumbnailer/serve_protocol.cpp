/*
 * Packs and unpacks the fixed-size messages of a request-and-answer exchange over a socket. A
 * request leaves through sendServeRequest with one descriptor attached, and receiveServeRequest
 * puts it together again at the other end, holding the descriptors that came with it until the
 * request proves well formed. An answer starts with a 16-byte header: serveReasonHeader makes the
 * one for a text, and serveAnswerHeader tells that one from a pixel stream's. The functions share
 * no state, so keeping requests and answers in turn is up to the callers.
 */
#include "thumbnailer/serve_protocol.hpp"

#include "common/input_limits.hpp"
#include "extraction/little_endian.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/socket.h>

namespace velquor {

namespace {

// Room for more descriptors than a request may carry, so that a second one
// is seen and refused rather than cut off unseen.
constexpr std::size_t kDescriptorRoom = 4;

} // namespace

std::optional<ServeAnswerHeader> serveAnswerHeader(const void* header) {
    if (const auto pixels = pixelStreamSize(header))
        return ServeAnswerHeader{ServeAnswerHeader::Kind::pixels, pixels->width, pixels->height, 0};
    const auto* bytes = static_cast<const unsigned char*>(header);
    if (std::memcmp(bytes, kServeReasonMagic, sizeof kServeReasonMagic) != 0) return std::nullopt;
    const std::uint32_t length = le32(bytes + 8);
    // A reason's last four bytes must be zero, as serveReasonHeader leaves them by filling the
    // array with zeros first.
    if (length == 0 || length > kMaxServeReasonBytes || le32(bytes + 12) != 0) return std::nullopt;
    return ServeAnswerHeader{ServeAnswerHeader::Kind::reason, 0, 0, length};
}

std::array<char, kServeAnswerHeaderBytes> serveReasonHeader(std::uint32_t length) {
    std::array<char, kServeAnswerHeaderBytes> header{};
    std::memcpy(header.data(), kServeReasonMagic, sizeof kServeReasonMagic);
    putLe32(header.data() + 8, length);
    return header;
}

std::expected<void, int> sendServeRequest(int socket, std::uint32_t size, int drawing) {
    std::array<char, kServeRequestBytes> request{};
    std::memcpy(request.data(), kServeRequestMagic, sizeof kServeRequestMagic);
    putLe32(request.data() + sizeof kServeRequestMagic, size);
    iovec part{request.data(), request.size()};
    // CMSG_FIRSTHDR treats these bytes as a cmsghdr, hence the alignment. CMSG_SPACE counts the
    // padding after the data, while cmsg_len below must leave it out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &drawing, sizeof(int));
    for (;;) {
        // With MSG_NOSIGNAL a closed peer gives EPIPE instead of a signal, and with MSG_DONTWAIT a
        // full socket gives EAGAIN.
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return std::unexpected(errno);
        // The descriptor went with the first byte; the rest is a request cut short.
        if (static_cast<std::size_t>(sent) != request.size()) return std::unexpected(EAGAIN);
        return {};
    }
}

std::expected<ServeRequest, NoServeRequest> receiveServeRequest(int socket) {
    std::array<unsigned char, kServeRequestBytes> request{};
    std::vector<Descriptor> given;
    bool cut = false;
    std::size_t got = 0;
    // A stream socket may deliver the 12 bytes in parts: after 5, the next pass asks for 7 at
    // offset 5. Asking for no more than is missing leaves a following request unread.
    while (got < request.size()) {
        iovec part{request.data() + got, request.size() - got};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorRoom)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(NoServeRequest::failed);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // CMSG_LEN(0) is the header alone, so with 4-byte ints a length 8 above it means two
            // descriptors.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                given.emplace_back(fd);
            }
        }
        if ((message.msg_flags & MSG_CTRUNC) != 0) cut = true;
        // End of stream before any byte or descriptor is an orderly close; after 5 bytes, say, it
        // is a broken request.
        if (n == 0)
            return std::unexpected(got == 0 && given.empty() ? NoServeRequest::ended : NoServeRequest::outOfForm);
        got += static_cast<std::size_t>(n);
    }
    const std::uint32_t size = le32(request.data() + sizeof kServeRequestMagic);
    if (cut || given.size() != 1 || size == 0 ||
        std::memcmp(request.data(), kServeRequestMagic, sizeof kServeRequestMagic) != 0)
        return std::unexpected(NoServeRequest::outOfForm);
    return ServeRequest{size, std::move(given.front())};
}

} // namespace velquor
