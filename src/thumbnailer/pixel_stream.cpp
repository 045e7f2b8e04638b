#include "thumbnailer/pixel_stream.hpp"

#include "common/error_text.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/uio.h>
#include <unistd.h>

namespace velquor {

std::expected<void, std::string> writePixelStream(int fd, std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba) {
    std::array<std::uint8_t, sizeof kPixelStreamMagic + 8> header{};
    std::memcpy(header.data(), kPixelStreamMagic, sizeof kPixelStreamMagic);
    for (int i = 0; i < 4; ++i) {
        header[8 + i] = static_cast<std::uint8_t>(width >> (8 * i));
        header[12 + i] = static_cast<std::uint8_t>(height >> (8 * i));
    }
    // The header and the pixels in as few calls as the pipe takes them.
    std::array<iovec, 2> parts{iovec{header.data(), header.size()},
                               iovec{const_cast<std::uint8_t*>(rgba.data()), rgba.size()}};
    std::size_t first = 0;
    while (first < parts.size()) {
        const ssize_t n = ::writev(fd, parts.data() + first, static_cast<int>(parts.size() - first));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected("write standard output: " + systemReason(n < 0 ? errno : EIO));
        auto done = static_cast<std::size_t>(n);
        while (first < parts.size() && done >= parts[first].iov_len) done -= parts[first++].iov_len;
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return {};
}

} // namespace velquor
