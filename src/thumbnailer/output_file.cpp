#include "thumbnailer/output_file.hpp"

#include "common/error_text.hpp"
#include "common/write_all.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquor {

std::expected<OutputFile, std::string> OutputFile::open(const std::string& path, const std::string& input) {
    const auto failed = [&path] { return std::unexpected("write " + path + ": " + systemReason(errno)); };
    // Mode 0666 less the caller's umask, as for any file a program creates.
    // O_NONBLOCK only for the open itself: a pipe with nobody reading fails
    // with ENXIO instead of blocking; writes then wait as usual.
    // O_NOFOLLOW: a link planted where the thumbnail goes would otherwise
    // have it written into whatever file the link names.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
    if (fd < 0) return failed();
    OutputFile file(path, fd);
    struct stat out {
    }, in{};
    if (::fstat(fd, &out) != 0) return failed();
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        return std::unexpected("write " + path + ": is the drawing itself");
    if (S_ISREG(out.st_mode) && ::ftruncate(fd, 0) != 0) return failed();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failed();
    return file;
}

void OutputFile::clear() {
    if (fd_ >= 0) (void)::ftruncate(fd_, 0);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> OutputFile::write(std::span<const std::uint8_t> bytes) {
    const int fd = fd_;
    fd_ = -1;
    const bool written = writeAll(fd, bytes.data(), bytes.size());
    const int reason = errno;
    // A part of a PNG is worse than none: whoever reads it next would take it
    // for a damaged picture. (Nothing to do for a pipe, which cannot be.)
    if (!written) (void)::ftruncate(fd, 0);
    // Some file systems report a failed write only when the file is closed.
    const bool closed = ::close(fd) == 0;
    if (written && closed) return {};
    return std::unexpected("write " + path_ + ": " + systemReason(written ? errno : reason));
}

} // namespace velquor
