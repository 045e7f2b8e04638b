/*
 * Starts a program with fork and exec in its own process group, samples its CPU time and peak
 * memory from /proc, and ends it with signals to the group. A Child owns one process id. That id,
 * the reaped flag and the wait status tie the methods together: running() collects the exit
 * without blocking, and end() polls it before resorting to SIGKILL. Moves and the destructor go
 * through the same state, so a process has one owner at a time.
 */
#include "child.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {
namespace {

// The pointers borrow the strings' own storage, so the vector passed in must outlive them and stay
// unchanged. The closing null is what exec needs to find the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

std::expected<Child, std::string> Child::start(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& environment,
                                               const std::string& logPath) {
    // Everything the child touches between fork and exec is prepared here.
    std::vector<std::string> args = argv, env = environment;
    const std::vector<char*> argPointers = pointersTo(args), envPointers = pointersTo(env);
    // Close-on-exec drops this descriptor at exec, while the dup2 copies on standard output and
    // error lack the flag and stay open.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) return std::unexpected("open " + logPath + ": " + std::strerror(errno));
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Should the benchmark itself die, its programs and server go with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl took effect would send no death signal; the changed
        // parent id reveals that case.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execvpe(argPointers[0], argPointers.data(), envPointers.data());
        const char* reason = std::strerror(errno);
        (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
        ::_exit(127);
    }
    // Saved at once, since the close calls below may overwrite errno.
    const int forkError = errno;
    ::close(log);
    if (nothing >= 0) ::close(nothing);
    if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(forkError));
    ::setpgid(pid, pid); // also here, so the group exists before anyone signals it
    return Child(pid);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held so far is ended first; overwriting its id would leave it running with
        // no owner.
        end();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        status_ = other.status_;
    }
    return *this;
}

Child::~Child() { end(); }

bool Child::running() {
    if (pid_ < 0 || reaped_) return false;
    // WNOHANG returns 0 while the process still runs, so status_ gets its final value only in the
    // call that reaps it.
    const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) reaped_ = true;
    return !reaped_;
}

std::optional<double> Child::cpuMilliseconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold blanks and parentheses; the fields after it do not.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skips the parenthesis and the blank after it. The loop then discards fields 3 to 13, eleven
    // in all, leaving the stream at utime.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // utime and stime are fields 14 and 15; the state (field 3) comes first here.
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system)) return std::nullopt;
    // Clock ticks become milliseconds: at 100 ticks per second, 7 ticks give 70 ms.
    return static_cast<double>(user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<double> Child::peakResidentMiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) != 0) continue;
        std::istringstream value(line.substr(6));
        double kib = 0;
        if (value >> kib) return kib / 1024.0;
    }
    return std::nullopt;
}

void Child::end(int graceMs) {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!reaped_) {
        // The group's id stays ours until its leader is reaped.
        ::kill(-pid_, SIGKILL);
        // A signal handler can interrupt the blocking wait, which is then simply repeated.
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    // Makes a second end(), such as the destructor's, return at once.
    pid_ = -1;
}

std::vector<std::string> environmentFor(const std::string& display, const std::string& configHome) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // Matching up to the equals sign spares longer names that merely begin alike, and dropping
        // the old entry avoids a duplicate DISPLAY.
        if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
        if (!configHome.empty() && entry.starts_with("XDG_CONFIG_HOME=")) continue;
        env.emplace_back(entry);
    }
    env.push_back("DISPLAY=" + display);
    if (!configHome.empty()) env.push_back("XDG_CONFIG_HOME=" + configHome);
    return env;
}

} // namespace bench
