#pragma once
// The fuzzers' input as a file the programs' own code opens by name: one
// memory file per process, rewritten for each input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

// The path of a file holding exactly `data`, or nothing when it cannot be
// written.
inline std::optional<std::string> asMemoryFile(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("drawing", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) return std::nullopt;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return path;
}
