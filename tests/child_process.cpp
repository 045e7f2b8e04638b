/*
 * Starts a program in a child process, watches it, and gathers what it wrote and how it ended.
 * start prepares argv, environment and two unlinked capture files, forks, and learns over a
 * close-on-exec pipe whether exec worked. From then on the object owns the pid and both files, and
 * collect is the one place that reaps the child and sets ending_. wait, stop and running go
 * through it, while readLine and finish build on those and read the capture files. Once ending_ is
 * set the pid may belong to another process, so signals and /proc readings are held back.
 */
#include "child_process.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fixtures {
namespace {

using namespace std::chrono_literals;

// An unlinked temporary file the child writes into.
std::expected<int, std::string> captureFile() {
    // mkostemp writes the final name over the six X's, so the string must be writable.
    std::string name = (std::filesystem::temp_directory_path() / "velquor-child-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected("mkostemp: " + std::string(std::strerror(errno)));
    ::unlink(name.c_str());
    return fd;
}

// The child's standard output or error shares this descriptor's file offset. pread takes its own
// position and leaves that offset alone; a plain read or lseek here would move the place the child
// writes to next. A read error ends the text just as the end of the file does.
std::string readFrom(int fd, off_t at) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::vector<std::filesystem::path> threadDirs(pid_t pid) {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    // With ec given, a process that is already gone makes an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        dirs.push_back(e.path());
    return dirs;
}

// The number after "key:" in a /proc status file.
long statusField(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    // The match is tied to the start of the line, so "voluntary_ctxt_switches" does not pick up
    // the "nonvoluntary_ctxt_switches" line. strtol skips the blanks after the colon and stops at
    // a unit: "VmHWM:  5120 kB" gives 5120. A missing file or key gives 0.
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

// What the child reports through the error pipe when it cannot run the
// program: the step that failed and its errno.
struct StartFailure {
    int step; // kEnterDirectory, kExec or kLimit
    int error;
};
constexpr int kEnterDirectory = 1;
constexpr int kExec = 2;
constexpr int kLimit = 3;

} // namespace

Environment environmentWithoutDisplay() {
    Environment env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Split at the first '=' only, so "A=b=c" becomes A with the value "b=c".
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_RUNTIME_DIR", "SDL_VIDEODRIVER"})
        env.erase(name);
    return env;
}

std::string programPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // For "/a::/b" the passes cover [0,2), the empty [3,3), which is skipped, and [4,6); start is
    // then 7, past the size of 6, and the loop ends.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (end > start) {
            // access alone would also accept a directory that may be searched, hence the check for
            // a regular file.
            const std::string candidate = dirs.substr(start, end - start) + "/" + name;
            std::error_code ec;
            if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec))
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

bool haveProgram(const std::string& name) { return !programPath(name).empty(); }

std::expected<ChildProcess, std::string> ChildProcess::start(const std::vector<std::string>& argv,
                                                             const Environment& env, const ChildOptions& options) {
    // An empty argv throws std::out_of_range here. A name holding '/' is not checked by
    // programPath, so a wrong one shows up only as a failed exec.
    const std::string program = programPath(argv.at(0));
    if (program.empty()) return std::unexpected("cannot start " + argv[0] + ": not found on PATH");

    // Owns each descriptor as soon as it is stored, so the early returns below close them through
    // the destructor; with pid_ still -1 there is no process to stop.
    ChildProcess child;
    auto out = captureFile();
    if (!out) return std::unexpected(out.error());
    child.outFd_ = *out;
    auto err = captureFile();
    if (!err) return std::unexpected(err.error());
    child.errFd_ = *err;

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> args = argv;
    args[0] = program;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once entries is complete: growing the vector could move its strings
    // and leave earlier pointers dangling. The same holds for args above.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    const int passFd = options.passFd;
    const int deathSignal = options.deathSignal;
    // Soft and hard limit are set alike, so an unprivileged child cannot raise its own again.
    const rlimit addressSpace{options.addressSpace, options.addressSpace};

    // Closed by a successful exec; a failure before it arrives as a StartFailure.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected("pipe2: " + std::string(std::strerror(errno)));
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Taken before fork so the child can compare: had the parent died before prctl took effect,
    // the death signal would never come, and a changed getppid tells so.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Its own process group, so a stop reaches all it starts.
        ::setpgid(0, 0);
        // Dies with the test or benchmark, even when that is killed.
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        if (::getppid() != parent) ::_exit(125);
        // Above descriptor 3, so handing over passFd cannot overwrite it.
        const int reportFd = ::fcntl(report[1], F_DUPFD_CLOEXEC, 4);
        const auto fail = [reportFd](int step) {
            const StartFailure failure{step, errno};
            (void)!::write(reportFd, &failure, sizeof failure);
            ::_exit(127);
        };
        ::dup2(devNull, 0);
        ::dup2(child.outFd_, 1);
        ::dup2(child.errFd_, 2);
        if (passFd == 3) ::fcntl(3, F_SETFD, 0); // dup2 onto itself would keep close-on-exec
        else if (passFd >= 0) ::dup2(passFd, 3);
        ::close_range(passFd >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC);
        // close_range has only marked the descriptors close-on-exec, so reportFd still carries the
        // failures below and vanishes once exec succeeds.
        if (cwd != nullptr && ::chdir(cwd) != 0) fail(kEnterDirectory);
        if (addressSpace.rlim_cur != 0 && ::setrlimit(RLIMIT_AS, &addressSpace) != 0) fail(kLimit);
        ::execve(argp[0], argp.data(), envp.data());
        fail(kExec);
    }
    // Saved at once, since the closes below may change errno. The parent's write end has to be
    // closed before the read, which would otherwise never meet the end of the pipe.
    const int forkError = errno;
    ::close(report[1]);
    if (devNull >= 0) ::close(devNull);
    if (pid < 0) {
        ::close(report[0]);
        return std::unexpected("fork: " + std::string(std::strerror(forkError)));
    }
    child.pid_ = pid;

    // Blocks until exec closes the child's write end (0 bytes, started) or a whole StartFailure
    // arrives.
    StartFailure failure{};
    ssize_t got;
    while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {}
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        // Reaps the failed child, so no zombie stays and the destructor finds nothing left to
        // stop.
        child.collect(true);
        return std::unexpected((failure.step == kEnterDirectory ? "cannot enter " + options.cwd
                                : failure.step == kLimit        ? "cannot limit the address space of " + program
                                                                : "cannot start " + program) +
                               ": " + std::strerror(failure.error));
    }
    return child;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env, const ChildOptions& options)
    : ChildProcess(valueOrThrow(start(argv, env, options))) {}

// The source is left with pid -1 and descriptors -1, so its destructor neither stops the child nor
// closes the files now owned here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ending_(std::exchange(other.ending_, std::nullopt)), cpu_(other.cpu_),
      outFd_(std::exchange(other.outFd_, -1)), errFd_(std::exchange(other.errFd_, -1)),
      lineStart_(std::exchange(other.lineStart_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is stopped first, which can take the whole default grace. Without
        // the self-assignment check this would stop the very child being kept.
        release();
        pid_ = std::exchange(other.pid_, -1);
        ending_ = std::exchange(other.ending_, std::nullopt);
        cpu_ = other.cpu_;
        outFd_ = std::exchange(other.outFd_, -1);
        errFd_ = std::exchange(other.errFd_, -1);
        lineStart_ = std::exchange(other.lineStart_, 0);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    stop();
    closeFd(outFd_);
    closeFd(errFd_);
}

bool ChildProcess::running() { return pid_ > 0 && !wait(0ms); }

// Call only with a pid that is not yet reaped. A return of 0 with ending_ still empty means the
// child is running, which happens only without block.
int ChildProcess::collect(bool block) {
    int status = 0;
    for (;;) {
        rusage usage{};
        const pid_t r = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage);
        if (r == pid_) {
            ending_ = WIFEXITED(status) ? exitedWith(WEXITSTATUS(status)) : killedBy(WTERMSIG(status));
            const auto micros = [](const timeval& t) {
                return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
            };
            // User and system time together: 1 s 250000 µs and 0 s 30000 µs make 1280000 µs.
            cpu_ = micros(usage.ru_utime) + micros(usage.ru_stime);
            return 0;
        }
        if (r == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

std::optional<Ending> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is polled before the clock is checked, so a timeout of 0 still notices an ending.
    // Later calls return the stored ending without asking the system again.
    while (!ending_ && pid_ > 0) {
        if (const int error = collect(false)) throw std::runtime_error("waitpid: " + std::string(std::strerror(error)));
        if (ending_ || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(5ms);
    }
    return ending_;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !ending_) ::kill(pid_, sig);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || ending_) return;
    // Asked first, so a server removes its socket and lock file; then its
    // whole group is killed, whatever of it lingers. The group's id cannot
    // be taken by another process while any member of it is left.
    ::kill(-pid_, SIGTERM);
    // The loop leaves early when the child is reaped or waiting fails. With a grace of 0, as
    // finish passes, SIGKILL follows SIGTERM after a single poll.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (collect(false) == 0 && !ending_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ::kill(-pid_, SIGKILL);
    // Not ours to wait for any more (someone reaped it): gone all the same.
    if (!ending_ && collect(true) != 0) ending_ = killedBy(SIGKILL);
}

std::string ChildProcess::out() const { return readFrom(outFd_, 0); }
std::string ChildProcess::err() const { return readFrom(errFd_, 0); }

// With "ready\nport" written, the first call returns "ready" and moves lineStart_ from 0 to 6. The
// next finds "port" without a line break and waits; if none comes it returns nothing and
// lineStart_ stays, so the fragment can still complete later. out() reads from 0 and still shows
// it all.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Whether it ended is asked before reading, so its last words count.
        const bool ended = !running();
        const std::string rest = readFrom(outFd_, static_cast<off_t>(lineStart_));
        if (const auto end = rest.find('\n'); end != std::string::npos) {
            lineStart_ += end + 1;
            return rest.substr(0, end);
        }
        if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::optional<Finished> ChildProcess::finish(std::chrono::milliseconds timeout) {
    // The ending is taken before the output is read, so the child's own last writes are included.
    const auto ending = wait(timeout);
    if (!ending) {
        stop(0ms);
        return std::nullopt;
    }
    return Finished{.exited = ending->exited, .code = ending->code, .out = out(), .err = err(), .cpu = cpu_};
}

long ChildProcess::peakRssKiB() const {
    if (pid_ <= 0 || ending_) return 0;
    return statusField("/proc/" + std::to_string(pid_) + "/status", "VmHWM");
}

long ChildProcess::cpuTicks() const {
    if (pid_ <= 0 || ending_) return 0;
    // The process's own line counts every thread, those that ended too.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold blanks.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stol(field); // utime, stime
    return ticks;
}

// Sums the threads alive now, so the total can drop when one ends. A thread that goes between the
// listing and the reading adds 0.
long ChildProcess::contextSwitches() const {
    if (pid_ <= 0 || ending_) return 0;
    long n = 0;
    for (const auto& dir : threadDirs(pid_))
        n += statusField(dir / "status", "voluntary_ctxt_switches") +
             statusField(dir / "status", "nonvoluntary_ctxt_switches");
    return n;
}

} // namespace fixtures
