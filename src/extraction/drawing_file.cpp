#include "extraction/drawing_file.hpp"

#include "common/error_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquor {

std::expected<DrawingFile, std::string> DrawingFile::open(const std::string& path) {
    // O_NONBLOCK makes no difference to reading a regular file, and the
    // descriptor is read only once it is known to be one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected("open " + path + ": " + systemReason(errno));
    return adopt(fd, path);
}

std::expected<DrawingFile, std::string> DrawingFile::adopt(int fd, const std::string& path) {
    DrawingFile file(fd);
    struct stat st {};
    if (::fstat(file.fd_, &st) != 0) return std::unexpected("open " + path + ": " + systemReason(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected("read " + path + ": is a directory");
    // libzip takes an empty file for an empty archive; it holds no central
    // directory, so it is no archive at all.
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return std::unexpected(std::string(kNotAnArchive));
    return file;
}

DrawingFile::~DrawingFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, int> readAt(int fd, std::uint64_t offset, std::span<unsigned char> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace velquor
