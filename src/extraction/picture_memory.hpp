#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace velquor {

// The memory a decoded picture lives in: a shared-memory file (memfd)
// mapped into the process. A display server can map the same file (MIT-SHM
// on X11, wl_shm on Wayland) and read the picture from it directly, so the
// decoders' output is the only copy of the picture from decoding to screen.
//
// New memory is not zeroed by anyone: a decoder writes every pixel before it
// reports success, and a small damaged file that declares a large picture
// fails without touching a gigabyte of memory (pages come in as written).
class PictureMemory {
public:
    PictureMemory() = default;
    // Memory for a picture whose size is not known yet, of at most `bytes`
    // bytes: a process decodes into it without knowing the size beforehand,
    // and only what it writes is ever allocated. Not sealed until settle().
    static std::expected<PictureMemory, std::string> reserve(std::size_t bytes);

    PictureMemory(PictureMemory&& other) noexcept;
    PictureMemory& operator=(PictureMemory&& other) noexcept;
    PictureMemory(const PictureMemory&) = delete;
    PictureMemory& operator=(const PictureMemory&) = delete;
    ~PictureMemory();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
    std::uint8_t* begin() { return data_; }
    std::uint8_t* end() { return data_ + size_; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }

    // Says that the bytes [offset, offset + length) are about to be written.
    // Memory is brought in ahead of the writing a few megabytes at a time:
    // one call for a whole stretch of pages costs far less than a page fault
    // for each. It stays within a stretch of what is actually written, so a
    // damaged file that declares a large picture still touches little.
    void aboutToWrite(std::size_t offset, std::size_t length);

    // Makes the memory `bytes` long, keeping its contents; the new bytes
    // are zero. The bytes may move (data() changes); the file stays the
    // same. Nothing happens when it is already that long.
    std::expected<void, std::string> grow(std::size_t bytes);

    // Maps only the first `bytes` bytes (at most its size) in this process
    // from now on, the file left as it is: a process that learns the
    // picture's size keeps memory brought in ahead of the decoder within the
    // picture.
    void narrow(std::size_t bytes);

    // Cuts reserved memory down to its first `bytes` bytes (at most its
    // size, at least one) and seals it against shrinking: a display server
    // that maps it knows it never vanishes under its mapping.
    std::expected<void, std::string> settle(std::size_t bytes);

    // The shared-memory file behind the bytes, for a display server to map;
    // -1 when empty. Stays owned by this object.
    int fd() const { return fd_; }

private:
    PictureMemory(int fd, std::uint8_t* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
    void release() noexcept;

    int fd_ = -1;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t broughtIn_ = 0; // bytes from the start brought in ahead of writing
};

} // namespace velquor
