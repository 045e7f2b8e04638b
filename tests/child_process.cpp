#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fixtures {
namespace {

// An unlinked temporary file the child writes into.
int captureFile() {
    std::string name = (std::filesystem::temp_directory_path() / "velquor-child-XXXXXX").string();
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("mkostemp: " + std::string(strerror(errno)));
    ::unlink(name.c_str());
    return fd;
}

std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

std::vector<std::filesystem::path> threadDirs(pid_t pid) {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        dirs.push_back(e.path());
    return dirs;
}

// The number after "key:" in a /proc status file.
long statusField(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

} // namespace

Environment environmentWithoutDisplay() {
    Environment env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_RUNTIME_DIR", "SDL_VIDEODRIVER"})
        env.erase(name);
    return env;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env, const std::string& cwd,
                           int passFd) {
    outFd_ = captureFile();
    errFd_ = captureFile();

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(strerror(errno)));
    if (pid_ == 0) {
        // Dies with the test, even when the test itself is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(125);
        ::dup2(devNull, 0);
        ::dup2(outFd_, 1);
        ::dup2(errFd_, 2);
        if (passFd == 3) ::fcntl(3, F_SETFD, 0); // dup2 onto itself would keep close-on-exec
        else if (passFd >= 0) ::dup2(passFd, 3);
        ::close_range(passFd >= 0 ? 4 : 3, ~0U, 0);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(devNull);
}

ChildProcess::~ChildProcess() {
    if (!ending_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(outFd_);
    ::close(errFd_);
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)); }

std::optional<Ending> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ending_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            ending_ = WIFEXITED(status) ? exitedWith(WEXITSTATUS(status)) : killedBy(WTERMSIG(status));
            break;
        }
        if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid: " + std::string(strerror(errno)));
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ending_;
}

void ChildProcess::signal(int sig) {
    if (!ending_) ::kill(pid_, sig);
}

std::string ChildProcess::out() const { return readAll(outFd_); }
std::string ChildProcess::err() const { return readAll(errFd_); }

long ChildProcess::peakRssKiB() const {
    return statusField("/proc/" + std::to_string(pid_) + "/status", "VmHWM");
}

long ChildProcess::cpuTicks() const {
    long ticks = 0;
    for (const auto& dir : threadDirs(pid_)) {
        std::ifstream in(dir / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fields after the command name, which is in parentheses and may hold blanks.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stol(field); // utime, stime
    }
    return ticks;
}

long ChildProcess::contextSwitches() const {
    long n = 0;
    for (const auto& dir : threadDirs(pid_))
        n += statusField(dir / "status", "voluntary_ctxt_switches") +
             statusField(dir / "status", "nonvoluntary_ctxt_switches");
    return n;
}

} // namespace fixtures
