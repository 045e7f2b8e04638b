#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velquor {

// What the user reads of a file that is no ZIP-based drawing.
inline constexpr std::string_view kNotAnArchive = "zip: not a valid zip file";

// A drawing file opened for reading, of which nothing has been read yet: a
// program can hold it while it gives up the right to open files, and read it
// afterwards.
class DrawingFile {
public:
    // Opens the file at path without waiting on it: a named pipe or a device
    // named like a drawing would otherwise block the open, or the first read,
    // for as long as nobody writes to it. Errors, as the user reads them:
    // "open <path>: <reason>" when it cannot be opened, "read <path>: is a
    // directory", and "zip: not a valid zip file" for anything that is not a
    // regular file, or is empty (no archive, whatever a reader might make of it).
    static std::expected<DrawingFile, std::string> open(const std::string& path);

    // The same checks for a descriptor another process opened and handed
    // over (a file manager's worker, to the thumbnailer it keeps running),
    // taken over whatever comes of them; `name` stands for the path in the
    // errors.
    static std::expected<DrawingFile, std::string> adopt(int fd, const std::string& name);

    DrawingFile(DrawingFile&& other) noexcept : fd_(other.release()) {}
    DrawingFile& operator=(DrawingFile&&) = delete;
    DrawingFile(const DrawingFile&) = delete;
    ~DrawingFile();

    // The descriptor, still this file's own: for reading at offsets
    // (pread), which leaves the file position where a reader after it
    // expects it.
    int descriptor() const { return fd_; }

    // Hands the descriptor over; the caller closes it from now on.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    explicit DrawingFile(int fd) : fd_(fd) {}
    int fd_;
};

// Reads buf.size() bytes of `fd` at `offset`, or fewer where the file ends,
// without moving its position (pread, however many calls that takes): how
// many, or the errno of a read that failed.
std::expected<std::size_t, int> readAt(int fd, std::uint64_t offset, std::span<unsigned char> buf);

} // namespace velquor
