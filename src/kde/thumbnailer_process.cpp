#include "kde/thumbnailer_process.hpp"

#include "common/descriptor.hpp"
#include "thumbnailer/serve_protocol.hpp"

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
#include <string_view>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
// reaped.
class Child {
public:
    // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    explicit Child(pid_t pid) : pid_(pid), exit_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) static_cast<void>(reap());
    }

    // Its process id; -1 once reaped.
    pid_t pid() const { return pid_; }

    // Whether it has exited already.
    bool exited() const { return exitsBy(Clock::now()); }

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

// An answer as it arrives: its header, then the pixels straight into the
// image's memory, or the reason's text. Nothing past its end is read.
class AnswerReader {
public:
    explicit AnswerReader(int size) : size_(static_cast<std::uint32_t>(size)) {}

    std::span<char> room() {
        if (got_ < header_.size()) return std::span(header_).subspan(got_);
        const std::size_t offset = got_ - header_.size();
        if (offset >= bodyBytes()) return {};
        if (kind_ == ServeAnswerHeader::Kind::pixels)
            return {reinterpret_cast<char*>(image_.bits()) + offset, bodyBytes() - offset};
        return std::span(reason_).subspan(offset);
    }

    // `n` bytes have arrived in room(); false once the answer cannot be a
    // thumbnail of at most size x size pixels, nor a reason.
    bool take(std::size_t n) {
        got_ += n;
        if (got_ != header_.size()) return true;
        const auto given = serveAnswerHeader(header_.data());
        if (!given) return false;
        kind_ = given->kind;
        if (kind_ == ServeAnswerHeader::Kind::reason) {
            reason_.resize(given->length);
            return true;
        }
        const std::uint32_t width = given->width, height = given->height;
        if (width == 0 || height == 0 || width > size_ || height > size_ ||
            header_.size() + std::uint64_t{width} * height * 4 > thumbnailAnswerBytes(size_))
            return false;
        image_ = QImage(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888);
        // Four bytes a pixel: Qt's rows, aligned to four bytes, have no padding either.
        return !image_.isNull() && static_cast<std::size_t>(image_.bytesPerLine()) == std::size_t{width} * 4;
    }

    bool complete() const { return got_ >= header_.size() && got_ == header_.size() + bodyBytes(); }
    bool isReason() const { return kind_ == ServeAnswerHeader::Kind::reason; }
    // One line, as every message is; nothing else is a reason.
    std::optional<QString> reason() const {
        if (std::string_view(reason_.data(), reason_.size()).find_first_of(std::string_view("\n\r\0", 3)) !=
            std::string_view::npos)
            return std::nullopt;
        return QString::fromUtf8(reason_.data(), static_cast<int>(reason_.size()));
    }
    QImage image() && { return std::move(image_); }

private:
    std::size_t bodyBytes() const {
        if (got_ < header_.size()) return 0;
        if (kind_ == ServeAnswerHeader::Kind::reason) return reason_.size();
        return image_.isNull() ? 0 : std::size_t{4} * static_cast<std::size_t>(image_.width()) * image_.height();
    }

    std::uint32_t size_;
    std::array<char, kServeAnswerHeaderBytes> header_{};
    std::size_t got_ = 0;
    ServeAnswerHeader::Kind kind_ = ServeAnswerHeader::Kind::reason;
    QImage image_;
    std::vector<char> reason_;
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

// The thumbnailer at work: the process, and the worker's end of its socket.
struct ThumbnailerService::Serving {
    Child process;
    velquor::Descriptor socket;
};

ThumbnailerService::ThumbnailerService(QString thumbnailer) : thumbnailer_(std::move(thumbnailer)) {}

ThumbnailerService::~ThumbnailerService() = default;

pid_t ThumbnailerService::servingProcess() const { return serving_ ? serving_->process.pid() : -1; }

std::expected<void, NoThumbnail> ThumbnailerService::start() {
    QByteArray program = QFile::encodeName(thumbnailer_);
    // posix_spawn takes the C tradition's char*, and only reads them.
    char* const argv[] = {program.data(), const_cast<char*>("--serve"), nullptr};

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return std::unexpected<NoThumbnail>(QStringLiteral("socketpair: ") + systemReason(errno));
    velquor::Descriptor ours(ends[0]), theirs(ends[1]);

    // posix_spawn starts it as vfork does, sharing the worker's memory until
    // the exec instead of copying its page tables (the worker maps Qt, KIO
    // and a thumbnail cache). The thumbnailer gets its socket for standard
    // input, nothing to write to but the worker's standard error for its
    // one dated line when it fails (the session's journal, under Plasma);
    // no other descriptor of the worker, no blocked signals, no ignored ones.
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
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
        return std::unexpected<NoThumbnail>(thumbnailer_ + QStringLiteral(": ") + systemReason(failed));
    serving_.reset(new Serving{Child(pid), std::move(ours)});
    return {};
}

std::expected<QImage, NoThumbnail> ThumbnailerService::thumbnail(const QString& input, int size,
                                                                 std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    // Read-only and without waiting: a named pipe or a device named like a
    // drawing would block the open; the thumbnailer refuses anything but a
    // regular file.
    const velquor::Descriptor drawing(
        ::open(QFile::encodeName(input).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (drawing.get() < 0) return std::unexpected<NoThumbnail>(QStringLiteral("open: ") + systemReason(errno));

    // One that has ended since the last answer (killed with the thread that
    // started it, or on its own) is reaped and replaced; so is one that
    // cannot take the request, once.
    if (serving_ && serving_->process.exited()) serving_.reset();
    for (int attempt = 0;; ++attempt) {
        if (!serving_)
            if (auto started = start(); !started) return std::unexpected(std::move(started.error()));
        const auto sent = sendServeRequest(serving_->socket.get(), static_cast<std::uint32_t>(size), drawing.get());
        if (sent) break;
        serving_.reset();
        if (attempt > 0) return std::unexpected<NoThumbnail>(QStringLiteral("send: ") + systemReason(sent.error()));
    }

    // Every way out but a whole answer ends this thumbnailer: the stream
    // is out of step, or the thumbnailer is.
    const auto endIt = [this](NoThumbnail why) {
        serving_.reset();
        return std::unexpected(std::move(why));
    };
    AnswerReader answer(size);
    const int socket = serving_->socket.get();
    while (!answer.complete()) {
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, millisecondsUntil(deadline));
        if (polled == 0) return endIt(noThumbnailWithin(timeout));
        if (polled < 0) {
            if (errno == EINTR) continue;
            return endIt({QStringLiteral("poll: ") + systemReason(errno)});
        }
        const std::span<char> room = answer.room();
        const ssize_t got = ::read(socket, room.data(), room.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != ECONNRESET) return endIt({QStringLiteral("read: ") + systemReason(errno)});
        if (got <= 0) {
            // It ended before its answer was whole (with the request unread,
            // its end of the socket is reset rather than closed).
            if (!serving_->process.exitsBy(deadline)) return endIt(noThumbnailWithin(timeout));
            const auto status = serving_->process.reap();
            serving_.reset();
            if (!status) return std::unexpected<NoThumbnail>(QStringLiteral("wait: ") + systemReason(status.error()));
            if (WIFSIGNALED(*status)) return std::unexpected<NoThumbnail>(QStringLiteral("the thumbnailer crashed"));
            // Its one dated line has said why.
            if (WEXITSTATUS(*status) != 0) return std::unexpected(NoThumbnail{});
            return std::unexpected(noThumbnailOfSize(size));
        }
        if (!answer.take(static_cast<std::size_t>(got))) return endIt(noThumbnailOfSize(size));
    }
    // Nothing may follow an answer before the next request.
    char after = 0;
    if (::recv(socket, &after, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return endIt(noThumbnailOfSize(size));
    if (answer.isReason()) {
        auto reason = answer.reason();
        if (!reason) return endIt(noThumbnailOfSize(size));
        return std::unexpected(NoThumbnail{std::move(*reason)});
    }
    return std::move(answer).image();
}

} // namespace velquor::kde
