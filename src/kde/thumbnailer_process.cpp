#include "kde/thumbnailer_process.hpp"

#include "common/descriptor.hpp"
#include "thumbnailer/pixel_stream.hpp"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velquor::kde {

namespace {

using Clock = std::chrono::steady_clock;

bool isProgram(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// This plugin's own file, as the thumbnail worker loaded it.
QString pluginFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pluginFile), &info) == 0 || info.dli_fname == nullptr) return {};
    return QFile::decodeName(info.dli_fname);
}

QString systemReason(int errnum) { return QString::fromLocal8Bit(std::strerror(errnum)); }

// posix_spawn's attributes and file actions, destroyed with the call.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Milliseconds left until `deadline`, rounded up so that a wait never ends
// just before it; 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

// The started thumbnailer, leader of a process group of its own: whatever
// it started goes with it. Killed and reaped when dropped before it was
// reaped, on every way out of runThumbnailer.
class Child {
public:
    // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    explicit Child(pid_t pid) : pid_(pid), exit_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) static_cast<void>(reap());
    }

    // Whether it has exited by `deadline`. It is not reaped, so its pid and
    // its group's id stay its own until reap().
    bool exitsBy(Clock::time_point deadline) const {
        if (exit_.get() >= 0) {
            pollfd fd{exit_.get(), POLLIN, 0};
            for (;;) {
                const int ready = ::poll(&fd, 1, millisecondsUntil(deadline));
                if (ready > 0) return true;
                if (ready == 0) return false;
                if (errno != EINTR) break;
            }
        }
        // A kernel without pidfds (before 5.3): asked every millisecond.
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == EINTR) continue;
                // Nothing to wait for: reap() says why.
                return true;
            }
            if (info.si_pid == pid_) return true;
            if (Clock::now() >= deadline) return false;
            ::usleep(1000);
        }
    }

    // Its wait status, once anything left of its group is killed; an errno
    // value when it cannot be had (another part of the worker reaped it).
    std::expected<int, int> reap() {
        // Once reaped, its ids may be anyone's: never signalled again.
        if (pid_ <= 0) return std::unexpected(ECHILD);
        ::kill(-pid_, SIGKILL);
        int status = 0;
        const pid_t pid = std::exchange(pid_, -1);
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return std::unexpected(errno);
        return status;
    }

private:
    pid_t pid_;
    velquor::Descriptor exit_;
};

// The pixel stream as it arrives: the header, then the pixels straight into
// the image's memory, then room for one byte more, which the stream must
// not have.
class PixelStreamReader {
public:
    explicit PixelStreamReader(int size) : size_(static_cast<std::uint32_t>(size)) {}

    std::span<char> room() {
        if (got_ < header_.size()) return std::span(header_).subspan(got_);
        if (const std::size_t end = header_.size() + pixelBytes(); got_ < end)
            return {reinterpret_cast<char*>(image_.bits()) + (got_ - header_.size()), end - got_};
        return spare_;
    }

    // `n` bytes have arrived in room(); false once the stream cannot be a
    // thumbnail of at most size x size pixels.
    bool take(std::size_t n) {
        got_ += n;
        if (got_ > header_.size() + pixelBytes()) return false;
        if (got_ != header_.size()) return true;
        const auto given = pixelStreamSize(header_.data());
        if (!given) return false;
        const std::uint32_t width = given->width, height = given->height;
        if (width == 0 || height == 0 || width > size_ || height > size_) return false;
        image_ = QImage(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888);
        // Four bytes a pixel: Qt's rows, aligned to four bytes, have no padding either.
        return !image_.isNull() && static_cast<std::size_t>(image_.bytesPerLine()) == std::size_t{width} * 4;
    }

    bool complete() const { return !image_.isNull() && got_ == header_.size() + pixelBytes(); }
    QImage image() && { return std::move(image_); }

private:
    std::size_t pixelBytes() const {
        return image_.isNull() ? 0 : std::size_t{4} * static_cast<std::size_t>(image_.width()) * image_.height();
    }

    std::uint32_t size_;
    std::array<char, kPixelStreamHeaderBytes> header_{};
    std::array<char, 1> spare_{};
    std::size_t got_ = 0;
    QImage image_;
};

NoThumbnail noThumbnailOfSize(int size) {
    return {QStringLiteral("no thumbnail of at most %1 pixels a side").arg(size)};
}

NoThumbnail noThumbnailWithin(std::chrono::milliseconds timeout) {
    return {QStringLiteral("no thumbnail within %1 ms").arg(timeout.count())};
}

} // namespace

QString thumbnailerPath() {
    // The plugin and the programs are installed together under one prefix,
    // which need not be the one the build was configured for (a private
    // prefix, ~/.local): VELQUOR_BINDIR_FROM_PLUGIN leads from the plugin's
    // folder to that prefix's bin.
    if (const QString plugin = pluginFile(); !plugin.isEmpty()) {
        const QString sibling =
            QDir::cleanPath(QFileInfo(plugin).absolutePath() + QStringLiteral("/") +
                            QStringLiteral(VELQUOR_BINDIR_FROM_PLUGIN) + QStringLiteral("/velquor-thumbnailer"));
        if (isProgram(sibling)) return sibling;
    }
    if (const QString built = QStringLiteral(VELQUOR_INSTALL_BINDIR "/velquor-thumbnailer"); isProgram(built))
        return built;
    return QStandardPaths::findExecutable(QStringLiteral("velquor-thumbnailer"));
}

std::expected<QImage, NoThumbnail> runThumbnailer(const QString& thumbnailer, const QString& input, int size,
                                                  std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    QByteArray program = QFile::encodeName(thumbnailer);
    QByteArray side = QByteArray::number(size);
    QByteArray drawing = QFile::encodeName(input);
    // posix_spawn takes the C tradition's char*, and only reads them.
    char* const argv[] = {
        program.data(), const_cast<char*>("--pixels"), const_cast<char*>("-s"), side.data(), drawing.data(), nullptr};

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected<NoThumbnail>(QStringLiteral("pipe: ") + systemReason(errno));
    velquor::Descriptor pixels(ends[0]), pixelsOut(ends[1]);

    // posix_spawn starts it as vfork does, sharing the worker's memory until
    // the exec instead of copying its page tables (the worker maps Qt, KIO
    // and a thumbnail cache). The thumbnailer gets nothing to read, the pipe
    // for its pixels, and the worker's standard error for its one dated line
    // when it fails (the session's journal, under Plasma); no other
    // descriptor of the worker, no blocked signals, no ignored ones.
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, pixelsOut.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (const int failed = ::posix_spawn(&pid, program.constData(), &setup.actions, &setup.attributes, argv, environ);
        failed != 0)
        return std::unexpected<NoThumbnail>(thumbnailer + QStringLiteral(": ") + systemReason(failed));
    Child child(pid);
    pixelsOut.reset();

    // To the end of its output: the pixels of at most size x size, and nothing more.
    PixelStreamReader stream(size);
    for (;;) {
        pollfd ready{pixels.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, millisecondsUntil(deadline));
        if (polled == 0) return std::unexpected(noThumbnailWithin(timeout));
        if (polled < 0) {
            if (errno == EINTR) continue;
            return std::unexpected<NoThumbnail>(QStringLiteral("poll: ") + systemReason(errno));
        }
        const std::span<char> room = stream.room();
        const ssize_t got = ::read(pixels.get(), room.data(), room.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected<NoThumbnail>(QStringLiteral("read: ") + systemReason(errno));
        }
        if (!stream.take(static_cast<std::size_t>(got))) return std::unexpected(noThumbnailOfSize(size));
    }
    pixels.reset();

    if (!child.exitsBy(deadline)) return std::unexpected(noThumbnailWithin(timeout));
    const auto status = child.reap();
    if (!status) return std::unexpected<NoThumbnail>(QStringLiteral("wait: ") + systemReason(status.error()));
    if (WIFSIGNALED(*status)) return std::unexpected<NoThumbnail>(QStringLiteral("the thumbnailer crashed"));
    // Its one dated line has said why.
    if (WEXITSTATUS(*status) != 0) return std::unexpected(NoThumbnail{});
    if (!stream.complete()) return std::unexpected(noThumbnailOfSize(size));
    return std::move(stream).image();
}

} // namespace velquor::kde
