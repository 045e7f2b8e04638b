#pragma once

#include <utility>

#include <unistd.h>

namespace velquor {

// A file descriptor closed when its owner goes; -1 holds none.
struct Descriptor {
    int fd = -1;

    explicit Descriptor(int owned) : fd(owned) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    Descriptor(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }

    // Hands the descriptor over; the caller closes it from now on.
    int release() { return std::exchange(fd, -1); }
};

} // namespace velquor
