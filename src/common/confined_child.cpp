#include "common/confined_child.hpp"

#include "common/confinement.hpp"
#include "common/cpu_limit.hpp"
#include "common/error_text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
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

// The most descriptors a child is handed to read, and to write, besides its
// report: the drawing; the thumbnail.
constexpr std::size_t kMaxKeptByChild = 3;

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void beChild(pid_t parent, std::span<const int> keep, std::span<const int> writable, int reportFd,
                          const std::function<ChildReport()>& work) {
    // Whoever ends the program (KDE's thumbnail worker after its time, a
    // kill of the viewer) ends the decoding with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    // A CPU limit used up ends the child by its signal, which the parent
    // reports, whatever handler the parent has for its own time.
    ::signal(SIGXCPU, SIG_DFL);
    std::array<int, kMaxKeptByChild + 1> written{};
    std::size_t count = 0;
    for (const int fd : writable)
        if (count < kMaxKeptByChild) written[count++] = fd;
    written[count++] = reportFd;

    ChildReport report;
    if (keep.size() > kMaxKeptByChild || writable.size() > kMaxKeptByChild)
        report.text = reportOutOfForm();
    else if (auto confined = confineToHeldDescriptors(keep, {written.data(), count}); !confined)
        report.text = std::move(confined.error());
    else
        report = work();

    const std::size_t length = std::min(report.text.size(), kMaxChildReportText + 1);
    const ReportHeader header{static_cast<std::uint32_t>(report.outcome), report.width, report.height,
                              static_cast<std::uint32_t>(length)};
    const bool sent = writeAll(reportFd, &header, sizeof header) && writeAll(reportFd, report.text.data(), length);
    // No static destructors, no atexit handlers: they belong to the parent.
    ::_exit(sent ? 0 : 1);
}

// The whole report, or nothing when there is more than a report can hold.
std::optional<std::string> readReport(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > sizeof(ReportHeader) + kMaxChildReportText) return std::nullopt;
    }
    return bytes;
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

std::string reportOutOfForm() { return "чтение превью: ответ не по форме"; }

std::expected<ChildReport, std::string> runConfined(std::span<const int> keep, std::span<const int> writable,
                                                    const std::function<ChildReport()>& work,
                                                    const std::function<void()>& meanwhile) {
    const pid_t parent = ::getpid();
    // libseccomp asks the kernel what it offers once per process and keeps
    // the answer: asked here, every child inherits it instead of asking anew.
    (void)seccomp_api_get();
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::unexpected("pipe: " + systemReason(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        const int reason = errno;
        ::close(pipe[0]);
        ::close(pipe[1]);
        return std::unexpected("fork: " + systemReason(reason));
    }
    if (child == 0) {
        ::close(pipe[0]);
        beChild(parent, keep, writable, pipe[1], work);
    }
    ::close(pipe[1]);
    if (meanwhile) meanwhile();
    const auto bytes = readReport(pipe[0]);
    // A child that says more than a report holds is not listened to further.
    if (!bytes) ::kill(child, SIGKILL);
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}

    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return std::unexpected(cpuTimeExceeded());
    if (bytes && WIFSIGNALED(status)) return std::unexpected("чтение превью прервано сигналом " + signalName(WTERMSIG(status)));
    if (!bytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(reportOutOfForm());
    return parseReport(*bytes);
}

} // namespace velquor
