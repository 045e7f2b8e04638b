#include "common/confined_child.hpp"

#include "common/confinement.hpp"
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
#include <ucontext.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

// The most descriptors a child keeps: the drawing, the output, the report.
constexpr std::size_t kMaxKept = 8;

struct FilterRelease {
    void operator()(void* filter) const { seccomp_release(filter); }
};

#if defined(__x86_64__) || defined(__aarch64__)
// glibc's fstat() is newfstatat(fd, "", buf, AT_EMPTY_PATH), and a seccomp
// filter cannot look at the path a pointer points to. So newfstatat traps
// here instead of running: with an empty path it is done as the plain fstat
// call, any other path is refused as the filter would refuse it.
void answerStatCall(int, siginfo_t*, void* context) {
    auto& machine = static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    const auto argument = [&machine](int i) {
        constexpr std::array kRegisters{REG_RDI, REG_RSI, REG_RDX};
        return machine.gregs[kRegisters[static_cast<std::size_t>(i)]];
    };
    auto& result = machine.gregs[REG_RAX];
#else
    const auto argument = [&machine](int i) { return machine.regs[i]; };
    auto& result = machine.regs[0];
#endif
    const int saved = errno;
    const auto* path = reinterpret_cast<const char*>(argument(1));
    long rc = -EPERM;
    if (path != nullptr && path[0] == '\0') {
        rc = ::syscall(SYS_fstat, static_cast<int>(argument(0)), reinterpret_cast<struct stat*>(argument(2)));
        if (rc < 0) rc = -errno;
    }
    result = rc;
    errno = saved;
}
constexpr bool kStatTrapped = true;
#else
constexpr bool kStatTrapped = false;
#endif

// What the confinement's filter leaves open and a decoding child has no use
// for: new memory files (its picture memory comes from the parent), and
// looking up a path (stat) to learn whether a file exists. Loaded first:
// the confinement's filter then refuses seccomp() itself.
std::expected<void, std::string> refuseWhatDecodingNeedsNot() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::unexpected("no_new_privs: " + systemReason(errno));
    const std::unique_ptr<void, FilterRelease> filter(seccomp_init(SCMP_ACT_ALLOW));
    if (!filter) return std::unexpected("seccomp: " + systemReason(ENOMEM));
    void* const f = filter.get();
    const auto refuse = [f](std::uint32_t action, const char* name, unsigned count, auto... conditions) {
        const int call = seccomp_syscall_resolve_name(name);
        return call == __NR_SCMP_ERROR ? 0 : seccomp_rule_add(f, action, call, count, conditions...);
    };
    int rc = refuse(SCMP_ACT_ERRNO(EPERM), "memfd_create", 0);
    if (rc == 0) rc = refuse(SCMP_ACT_ERRNO(EPERM), "statx", 0);
    if (kStatTrapped) {
#if defined(__x86_64__) || defined(__aarch64__)
        struct sigaction trap {};
        trap.sa_sigaction = answerStatCall;
        trap.sa_flags = SA_SIGINFO;
        if (::sigaction(SIGSYS, &trap, nullptr) != 0) return std::unexpected("seccomp: " + systemReason(errno));
#endif
        if (rc == 0) rc = refuse(SCMP_ACT_TRAP, "newfstatat", 0);
    } else {
        // Elsewhere: at least no path looked up from the current
        // directory, and none without AT_EMPTY_PATH.
        for (const char* name : {"newfstatat", "fstatat64"}) {
            if (rc == 0) rc = refuse(SCMP_ACT_ERRNO(EPERM), name, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, 0xFFFFFFFF,
                                                                           static_cast<std::uint32_t>(AT_FDCWD)));
            if (rc == 0) rc = refuse(SCMP_ACT_ERRNO(EPERM), name, 1, SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0));
        }
    }
    if (rc == 0) rc = seccomp_load(f);
    if (rc < 0) return std::unexpected("seccomp: " + systemReason(-rc));
    return {};
}

// Closes every descriptor but the kept ones (sorted, at most kMaxKept).
void closeAllBut(std::span<const int> kept) {
    unsigned next = 0;
    for (const int fd : kept) {
        if (static_cast<unsigned>(fd) > next && ::close_range(next, static_cast<unsigned>(fd) - 1, 0) != 0)
            for (unsigned i = next; i < static_cast<unsigned>(fd); ++i) ::close(static_cast<int>(i));
        next = static_cast<unsigned>(fd) + 1;
    }
    if (::close_range(next, ~0U, 0) != 0) {
        // Kernels before 5.9: one by one, as far as descriptors can go.
        const long most = std::min(::sysconf(_SC_OPEN_MAX), 1L << 20);
        for (long i = next; i < most; ++i) ::close(static_cast<int>(i));
    }
}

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

[[noreturn]] void beChild(pid_t parent, std::span<const int> keep, int reportFd,
                          const std::function<ChildReport()>& work) {
    // Whoever ends the program (KDE's thumbnail worker after its time, a
    // kill of the viewer) ends the decoding with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    std::array<int, kMaxKept> kept{};
    std::size_t count = 0;
    for (const int fd : keep)
        if (count + 1 < kMaxKept) kept[count++] = fd;
    kept[count++] = reportFd;
    // In order, a handful of them.
    for (std::size_t i = 1; i < count; ++i)
        for (std::size_t j = i; j > 0 && kept[j - 1] > kept[j]; --j) std::swap(kept[j - 1], kept[j]);
    closeAllBut({kept.data(), count});

    ChildReport report;
    if (auto refused = refuseWhatDecodingNeedsNot(); !refused) report.text = std::move(refused.error());
    else if (auto confined = confineToHeldDescriptors(); !confined) report.text = std::move(confined.error());
    else report = work();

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

std::expected<ChildReport, std::string> runConfined(std::span<const int> keep, const std::function<ChildReport()>& work,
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
        beChild(parent, keep, pipe[1], work);
    }
    ::close(pipe[1]);
    if (meanwhile) meanwhile();
    const auto bytes = readReport(pipe[0]);
    // A child that says more than a report holds is not listened to further.
    if (!bytes) ::kill(child, SIGKILL);
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}

    if (bytes && WIFSIGNALED(status)) return std::unexpected("чтение превью прервано сигналом " + signalName(WTERMSIG(status)));
    if (!bytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(reportOutOfForm());
    return parseReport(*bytes);
}

} // namespace velquor
