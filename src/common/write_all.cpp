/*
 * Calls write(2) on the unsent rest until none is left; a zero size succeeds without a call.
 */
#include "common/write_all.hpp"

#include <cerrno>

#include <unistd.h>

namespace velquor {

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // A zero return sets no errno, so the caller would read a stale one.
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace velquor
