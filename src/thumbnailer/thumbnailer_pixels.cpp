/*
 * Runs the thumbnailer as a child process and collects its picture through a pipe, straight into
 * memory the host supplies. readPicture makes the pipes, spawns the child and lets AnswerReader
 * poll both pipes against one deadline; the size in the answer's header decides how much memory is
 * asked for and how many bytes must follow. The exit status is judged before the pixels, so a
 * picture counts only from a child that ended with 0. The memory file functions serve a drawing
 * that has no file: it is filled first, then handed to readPicture.
 */
#include "thumbnailer/thumbnailer_pixels.hpp"

#include "common/descriptor.hpp"
#include "common/input_limits.hpp"
#include "thumbnailer/pixel_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velquor::pixels {

namespace {

// Where the drawing's descriptor sits in the thumbnailer.
constexpr int kDrawingDescriptor = 3;

constexpr std::string_view kNoAnswer = "velquor-thumbnailer: no picture in its answer";
constexpr std::string_view kMalformedAnswer = "velquor-thumbnailer: its answer is not a picture";
constexpr std::string_view kTooLarge = "velquor-thumbnailer: a picture larger than 4096 x 4096 pixels";
constexpr std::string_view kNoMemory = "no memory for the picture";
constexpr std::string_view kTooLongToCopy = "a drawing of more than 1 GiB handed over as bytes";
// The allowance is appended as a number: with 5000 ms the text ends in "ms: 5000".
constexpr std::string_view kTimedOut = "velquor-thumbnailer: no picture within the time allowed, ms: ";
constexpr std::string_view kCrashed = "velquor-thumbnailer ended by a signal";
constexpr std::string_view kFailedQuietly = "velquor-thumbnailer failed without saying why";

struct Pipe {
    Descriptor read;
    Descriptor write;
};

// Both ends are close-on-exec from the moment they exist, so a process spawned by another thread
// does not inherit them. The child still gets its ends, because dup2 makes copies without that
// flag.
std::expected<Pipe, std::string> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

// The spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The thumbnailer, started and not yet reaped: killed and reaped when the
// host stops waiting for it on any path.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills only while pid_ is positive: wait() sets it to -1, so a number the system may have
    // given to another process by then is not signalled.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    // The status waitpid gives, once it has ended.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

// The thumbnailer's dated line ("2026/12/19 10:00:00 Ошибка: …") as one
// line without its date and time: the host adds its own.
std::string reasonFrom(std::string text) {
    // Cutting at the first line break can leave nothing, as with a text that starts with one;
    // readPicture then puts kFailedQuietly in its place.
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    constexpr std::size_t kStampLength = std::string_view("2026/12/19 10:00:00 ").size();
    // The stamp is 20 characters, recognised by its separators at 4, 7, 10, 13, 16 and 19 and not
    // by its digits. The length test comes first, so the indexes are in range, and a text that is
    // nothing but a stamp is kept.
    if (text.size() > kStampLength && text[4] == '/' && text[7] == '/' && text[10] == ' ' && text[13] == ':' &&
        text[16] == ':' && text[19] == ' ')
        text.erase(0, kStampLength);
    return text;
}

// Reads the answer from the thumbnailer's standard output and its reason
// from its standard error until both are closed, the picture is whole, or
// the time is up.
class AnswerReader {
public:
    AnswerReader(int output, int error, const PixelDestination& destination, std::chrono::milliseconds timeout)
        : output_(output), error_(error), destination_(destination), timeout_(timeout),
          deadline_(std::chrono::steady_clock::now() + timeout) {}

    // Empty when the answer was read to its end and was well formed.
    std::optional<std::string> run() {
        while (output_ >= 0 || error_ >= 0) {
            pollfd fds[2];
            nfds_t count = 0;
            // A closed stream is left out of the poll, so an entry's place in fds varies and the
            // loop below tells them apart by descriptor.
            if (output_ >= 0) fds[count++] = {output_, POLLIN, 0};
            if (error_ >= 0) fds[count++] = {error_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            // The cast drops fractions, so less than a whole millisecond left counts as time up. A
            // poll that times out sets no revents, and the next turn of the loop ends here.
            if (left.count() <= 0) return std::string(kTimedOut) + std::to_string(timeout_.count());
            const int ready = ::poll(fds, count, static_cast<int>(left.count()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return std::string("poll: ") + std::strerror(errno);
            }
            for (nfds_t i = 0; i < count; ++i) {
                // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and
                // it takes the read returning 0 to mark the stream closed. Skipping it would make
                // the loop spin.
                if (fds[i].revents == 0) continue;
                if (fds[i].fd == output_) {
                    if (auto failure = readOutput()) return failure;
                } else {
                    readError();
                }
            }
        }
        return std::nullopt;
    }

    // The null test matters before a header has been taken: filled_ and the size of the empty span
    // are both 0 then and would compare equal.
    bool complete() const { return pixels_.data() != nullptr && filled_ == pixels_.size(); }
    bool anyOutput() const { return headerFilled_ > 0; }
    PictureSize size() const { return size_; }
    const std::string& errorText() const { return errorText_; }

private:
    // Does one read per readiness report, into the header, then the picture, then a spare byte.
    // Room never reaches past the current part, so the first pixels cannot land in the header and
    // surplus output cannot run past the host's memory.
    std::optional<std::string> readOutput() {
        unsigned char* target;
        std::size_t room;
        if (headerFilled_ < kPixelStreamHeaderBytes) {
            target = header_ + headerFilled_;
            room = kPixelStreamHeaderBytes - headerFilled_;
        } else if (filled_ < pixels_.size()) {
            target = reinterpret_cast<unsigned char*>(pixels_.data()) + filled_;
            room = pixels_.size() - filled_;
        } else {
            // Past the picture: one byte more is already too many.
            target = overflow_;
            room = sizeof(overflow_);
        }
        const ssize_t got = ::read(output_, target, room);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) return std::nullopt;
            return std::string("read: ") + std::strerror(errno);
        }
        if (got == 0) {
            output_ = -1;
            return std::nullopt;
        }
        const auto count = static_cast<std::size_t>(got);
        // The read changed neither counter, so these tests pick the same part as the ones above. A
        // byte that arrives once the picture is full makes the whole answer malformed.
        if (headerFilled_ < kPixelStreamHeaderBytes) {
            headerFilled_ += count;
            if (headerFilled_ == kPixelStreamHeaderBytes) return takeHeader();
        } else if (filled_ < pixels_.size()) {
            filled_ += count;
        } else {
            return std::string(kMalformedAnswer);
        }
        return std::nullopt;
    }

    std::optional<std::string> takeHeader() {
        // Runs once, when the last header byte is in. A zero side is refused, so a picture that is
        // accepted has at least 4 bytes to wait for. The products are 64-bit: 65536 x 65536 would
        // wrap to 0 in 32 bits and pass the limit.
        const auto given = pixelStreamSize(header_);
        if (!given) return std::string(kMalformedAnswer);
        size_ = {given->width, given->height};
        if (size_.width == 0 || size_.height == 0) return std::string(kMalformedAnswer);
        // Nothing is allocated for a size the thumbnailer never hands back.
        if (std::uint64_t{size_.width} * size_.height > kMaxThumbnailPixels) return std::string(kTooLarge);
        // From here on the host's memory may be partly written even if readPicture ends in an
        // error.
        pixels_ = destination_(size_);
        const std::uint64_t bytes = std::uint64_t{size_.width} * size_.height * 4;
        if (pixels_.data() == nullptr || pixels_.size() != bytes) return std::string(kNoMemory);
        return std::nullopt;
    }

    void readError() {
        char buffer[512];
        const ssize_t got = ::read(error_, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
        // A failed read closes this stream just as its end does: the reason is lost, but the
        // picture can still arrive.
        if (got <= 0) {
            error_ = -1;
            return;
        }
        // A reason is one line; more is neither kept nor waited for.
        const std::size_t keep = std::min<std::size_t>(
            static_cast<std::size_t>(got), kMaxChildReportText - std::min(kMaxChildReportText, errorText_.size()));
        // Once the text is full, keep is 0 and the bytes are dropped, yet reading goes on: a child
        // with much to say would otherwise block on a full pipe.
        errorText_.append(buffer, keep);
    }

    // Both descriptors are borrowed from readPicture's pipes; -1 here means finished, and closes
    // nothing.
    int output_;
    int error_;
    const PixelDestination& destination_;
    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point deadline_;
    unsigned char header_[kPixelStreamHeaderBytes] = {};
    std::size_t headerFilled_ = 0;
    unsigned char overflow_[1] = {};
    PictureSize size_;
    std::span<std::byte> pixels_;
    std::size_t filled_ = 0;
    std::string errorText_;
};

} // namespace

// The caller owns the descriptor. Close-on-exec does not keep it from the thumbnailer, which gets
// a dup2 copy.
int makeMemoryFile() { return ::memfd_create("velquor-drawing", MFD_CLOEXEC); }

std::expected<void, std::string> appendToMemoryFile(int memory, std::uint64_t& held, const void* bytes,
                                                    std::size_t size) {
    // Refuses the whole block before writing any of it. The inner min keeps the subtraction from
    // wrapping when held is already past the limit: the room is then 0.
    if (size > kMaxLoaderCopyBytes - std::min(held, kMaxLoaderCopyBytes))
        return std::unexpected(std::string(kTooLongToCopy));
    const auto* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t written = ::write(memory, next, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string("write: ") + std::strerror(errno));
        }
        next += written;
        size -= static_cast<std::size_t>(written);
        // Counted per write, so after a failure part way held still matches what the file took.
        held += static_cast<std::uint64_t>(written);
    }
    return {};
}

std::expected<PictureSize, std::string> readPicture(const std::string& thumbnailer, int drawing,
                                                    std::optional<std::uint32_t> fitInto,
                                                    const PixelDestination& destination,
                                                    std::chrono::milliseconds timeout) {
    if (thumbnailer.empty()) return std::unexpected(std::string("velquor-thumbnailer is not installed"));
    auto output = makePipe();
    if (!output) return std::unexpected(output.error());
    auto error = makePipe();
    if (!error) return std::unexpected(error.error());

    SpawnSetup setup;
    // Its standard input is nothing; its answer and its reason come back on
    // pipes; the drawing is its descriptor 3, which it opens by its path in
    // /proc (a descriptor already numbered 3 would keep its close-on-exec
    // flag through dup2, so it is moved first).
    Descriptor moved;
    int source = drawing;
    if (source == kDrawingDescriptor) {
        moved = Descriptor(::fcntl(drawing, F_DUPFD_CLOEXEC, kDrawingDescriptor + 1));
        if (moved.get() < 0) return std::unexpected(std::string("dup: ") + std::strerror(errno));
        source = moved.get();
    }
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they are added. The pipe ends go to 1 and 2 before the drawing
    // takes 3, since a pipe end may itself have been given number 3; closing from 4 up comes last,
    // as the sources may lie there.
    posix_spawn_file_actions_adddup2(&setup.actions, output->write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, error->write.get(), 2);
    posix_spawn_file_actions_adddup2(&setup.actions, source, kDrawingDescriptor);
    // Nothing else the host left open without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, kDrawingDescriptor + 1);
    // The host's ignored signals (SIGPIPE, most often) and blocked ones are
    // not the thumbnailer's.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // Without these flags the two signal sets above would be ignored.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The path is resolved in the child, so "self" is the thumbnailer. Opening it gives a new file
    // position at the start, even when the host has just written a memory file to its end.
    const std::string input = "/proc/self/fd/" + std::to_string(kDrawingDescriptor);
    const std::string side = fitInto ? std::to_string(*fitInto) : std::string();
    // argv only points into thumbnailer, side and input, which must outlive the spawn. With
    // fitInto 256 the arguments are --pixels -s 256 /proc/self/fd/3.
    std::vector<char*> argv{const_cast<char*>(thumbnailer.c_str()), const_cast<char*>("--pixels")};
    if (fitInto) {
        argv.push_back(const_cast<char*>("-s"));
        argv.push_back(const_cast<char*>(side.c_str()));
    }
    argv.push_back(const_cast<char*>(input.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, and takes the path as given,
    // without searching PATH.
    if (const int failed =
            posix_spawn(&pid, thumbnailer.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
        failed != 0)
        return std::unexpected(thumbnailer + ": " + std::strerror(failed));
    Child child(pid);
    // The host must drop its own write ends: while they are open the reads never see the end, and
    // even a good answer would run into the deadline.
    output->write.reset();
    error->write.reset();

    AnswerReader reader(output->read.get(), error->read.get(), destination, timeout);
    if (auto failure = reader.run()) return std::unexpected(*failure);
    const int status = child.wait();
    if (WIFSIGNALED(status)) return std::unexpected(std::string(kCrashed));
    // A child that exits with an error is refused even if its picture came whole.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string reason = reasonFrom(reader.errorText());
        if (reason.empty()) reason = kFailedQuietly;
        return std::unexpected(reason);
    }
    if (!reader.complete()) return std::unexpected(std::string(reader.anyOutput() ? kMalformedAnswer : kNoAnswer));
    return reader.size();
}

} // namespace velquor::pixels
