#include "thumbnailer/file_replacement.hpp"

#include "common/error_text.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquor {

namespace {

// Holds back the signals a thumbnailer is stopped with, for as long as it
// lives; ones that arrived meanwhile are delivered when it ends.
class TerminationHeld {
public:
    TerminationHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, s);
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~TerminationHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    TerminationHeld(const TerminationHeld&) = delete;
    TerminationHeld& operator=(const TerminationHeld&) = delete;

private:
    sigset_t previous_;
};

// The temporary file: closed, and removed unless it was renamed into place.
class TemporaryFile {
public:
    TemporaryFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(name_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    // Closes the file, reporting what close found (on some file systems a
    // failed write shows only here).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    bool renameTo(const std::string& path) {
        renamed_ = ::rename(name_.c_str(), path.c_str()) == 0;
        return renamed_;
    }

private:
    std::string name_;
    int fd_;
    bool renamed_ = false;
};

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// What a file created with open(2) and mode 0666 would get.
mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

std::expected<void, std::string> replaceFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    const auto failed = [&path] { return std::unexpected("write " + path + ": " + systemReason(errno)); };

    const TerminationHeld held;
    // A name of fixed length: beside a long file name a longer one might
    // not fit. A leading dot keeps it out of file managers' listings.
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    std::string name = (directory.empty() ? std::string(".") : directory.string()) + "/.velquor-thumbnailer-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return failed();
    TemporaryFile temporary(std::move(name), fd);

    if (::fchmod(temporary.fd(), newFileMode()) != 0) return failed();
    if (!writeAll(temporary.fd(), bytes)) return failed();
    if (!temporary.close()) return failed();
    if (!temporary.renameTo(path)) return failed();
    return {};
}

} // namespace velquor
