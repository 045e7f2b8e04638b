#include "common/confined_child.hpp"

#include "common/confinement.hpp"
#include "common/cpu_limit.hpp"
#include "common/error_text.hpp"
#include "common/write_all.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velquor {
namespace {

// What crosses the pipe: this header, then textLength bytes of text.
struct ReportHeader {
    std::uint32_t outcome;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t textLength;
};

// The private memory limit, before the filter takes setrlimit away: a hard
// limit, which no unprivileged process can raise again. Sanitized builds
// reserve terabytes of shadow memory at start and cannot be limited so.
std::expected<void, std::string> limitData(std::uint64_t bytes) {
#ifdef VELQUOR_SANITIZED
    (void)bytes;
#else
    if (bytes == 0) return {};
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) return std::unexpected("memory limit: " + systemReason(errno));
#endif
    return {};
}

[[noreturn]] void beChild(pid_t parent, std::span<const int> keep, int reportFd,
                          const std::function<ChildReport()>& work, const ChildLimits& limits) {
    // Whoever ends the program (KDE's thumbnail worker after its time, a
    // kill of the viewer) ends the decoding with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    // A CPU limit used up ends the child by its signal, which the parent
    // reports, whatever handler the parent has for its own time.
    ::signal(SIGXCPU, SIG_DFL);
    const std::array written{reportFd};
    ChildReport report;
    if (auto limited = limitData(limits.dataBytes); !limited) report.text = std::move(limited.error());
    else if (auto cpu = lowerCpuLimit(limits.cpuSeconds); !cpu) report.text = std::move(cpu.error());
    else if (auto confined = confineToHeldDescriptors(keep, written); !confined)
        report.text = std::move(confined.error());
    else report = work();

    const std::size_t length = std::min(report.text.size(), kMaxChildReportText + 1);
    const ReportHeader header{static_cast<std::uint32_t>(report.outcome), report.width, report.height,
                              static_cast<std::uint32_t>(length)};
    const bool sent = writeAll(reportFd, &header, sizeof header) && writeAll(reportFd, report.text.data(), length);
    // No static destructors, no atexit handlers: they belong to the parent.
    ::_exit(sent ? 0 : 1);
}

using Clock = std::chrono::steady_clock;

// What poll() waits at most for `deadline`: none once it has passed.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// What came of reading the child's report.
struct Reading {
    enum class End { whole, tooLong, late } end = End::whole;
    std::string bytes;
};

// The whole report, up to the pipe's end; more than a report can hold, or
// no end by `deadline` (none: wait as long as it takes), stops the reading.
Reading readReport(int fd, std::optional<Clock::time_point> deadline) {
    Reading reading;
    char buffer[4096];
    for (;;) {
        const int timeout = deadline ? millisecondsUntil(*deadline) : -1;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, timeout);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            reading.end = Reading::End::late;
            return reading;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reading.bytes.append(buffer, static_cast<std::size_t>(n));
        if (reading.bytes.size() > sizeof(ReportHeader) + kMaxChildReportText) {
            reading.end = Reading::End::tooLong;
            return reading;
        }
    }
    return reading;
}

// Whether the child, which has closed its end of the pipe, ends by
// `deadline`: it may have closed it and gone on (what the child has left
// in shared memory is the parent's only once it has ended). Without a
// process descriptor (kernels before 5.3) it is waited for as before.
bool endsBy(pid_t child, Clock::time_point deadline) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (process < 0) return true;
    for (;;) {
        pollfd ended{process, POLLIN, 0};
        const int polled = ::poll(&ended, 1, millisecondsUntil(deadline));
        if (polled < 0 && errno == EINTR) continue;
        ::close(process);
        return polled > 0;
    }
}

std::expected<ChildReport, std::string> parseReport(const std::string& bytes) {
    ReportHeader header{};
    if (bytes.size() < sizeof header) return std::unexpected(reportOutOfForm());
    std::memcpy(&header, bytes.data(), sizeof header);
    ChildReport report{static_cast<ChildReport::Outcome>(header.outcome), header.width, header.height,
                       bytes.substr(sizeof header)};
    const bool lengthRight = header.textLength == report.text.size() && report.text.size() <= kMaxChildReportText;
    // One line, as every message is.
    const bool oneLine = report.text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
    bool outcomeRight = false;
    switch (report.outcome) {
    case ChildReport::Outcome::done: outcomeRight = report.text.empty(); break;
    case ChildReport::Outcome::failed:
    case ChildReport::Outcome::needsDecoder: outcomeRight = !report.text.empty(); break;
    }
    if (!lengthRight || !oneLine || !outcomeRight) return std::unexpected(reportOutOfForm());
    return report;
}

std::string signalName(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::to_string(signal);
}

} // namespace

std::string childTimeExceeded(std::chrono::milliseconds limit) {
    return "чтение превью: нет ответа за " + std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
           " с";
}

std::expected<ConfinedChild, std::string>
ConfinedChild::start(std::span<const int> keep, const std::function<ChildReport()>& work, const ChildLimits& limits) {
    const pid_t parent = ::getpid();
    // libseccomp asks the kernel what it offers once per process and keeps
    // the answer: asked here, every child inherits it instead of asking anew.
    (void)seccomp_api_get();
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::unexpected("pipe: " + systemReason(errno));
    const auto started = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        const int reason = errno;
        ::close(pipe[0]);
        ::close(pipe[1]);
        return std::unexpected("fork: " + systemReason(reason));
    }
    if (child == 0) {
        ::close(pipe[0]);
        beChild(parent, keep, pipe[1], work, limits);
    }
    ::close(pipe[1]);
    return ConfinedChild(child, pipe[0], started + limits.wall, limits);
}

ConfinedChild::ConfinedChild(ConfinedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), report_(std::exchange(other.report_, -1)), deadline_(other.deadline_),
      limits_(other.limits_) {}

ConfinedChild::~ConfinedChild() {
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
}

std::expected<ChildReport, std::string> ConfinedChild::wait() {
    const pid_t child = std::exchange(pid_, -1);
    const int pipe = std::exchange(report_, -1);
    if (child <= 0) return std::unexpected(reportOutOfForm());
    std::optional<Clock::time_point> deadline;
    if (limits_.wall.count() > 0) deadline = deadline_;
    const Reading reading = readReport(pipe, deadline);
    // A child that says more than a report holds, or has not finished
    // saying it in time, is not listened to further; a stopped one dies
    // by SIGKILL all the same.
    Reading::End end = reading.end;
    if (end == Reading::End::whole && deadline && !endsBy(child, *deadline)) end = Reading::End::late;
    if (end != Reading::End::whole) ::kill(child, SIGKILL);
    ::close(pipe);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}

    if (end == Reading::End::late) return std::unexpected(childTimeExceeded(limits_.wall));
    const std::optional<std::string> bytes = end == Reading::End::whole ? std::optional(reading.bytes) : std::nullopt;
    // SIGXCPU is this program's own limit only where it set one (the
    // thumbnailer's, for its run or for each child); otherwise it is a
    // signal like any other.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU && limits_.cpuSeconds > 0)
        return std::unexpected(cpuTimeExceeded(limits_.cpuSeconds));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU && cpuTimeLimit() > 0)
        return std::unexpected(cpuTimeExceeded());
    if (bytes && WIFSIGNALED(status))
        return std::unexpected("чтение превью прервано сигналом " + signalName(WTERMSIG(status)));
    if (!bytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(reportOutOfForm());
    return parseReport(*bytes);
}

std::expected<ChildReport, std::string> runConfined(std::span<const int> keep, const std::function<ChildReport()>& work,
                                                    const ChildLimits& limits) {
    auto child = ConfinedChild::start(keep, work, limits);
    if (!child) return std::unexpected(std::move(child.error()));
    return child->wait();
}

} // namespace velquor
