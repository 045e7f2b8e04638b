#pragma once
// A program run by a test: its own environment and working directory, its
// standard output and error caught in files, and killed by its pid when the
// test lets go of it.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fixtures {

using Environment = std::map<std::string, std::string>;

// This process's environment less the variables that choose a display
// server (DISPLAY, WAYLAND_DISPLAY, WAYLAND_SOCKET, XDG_RUNTIME_DIR,
// SDL_VIDEODRIVER), so each test says which one its program meets.
Environment environmentWithoutDisplay();

// How a finished child ended.
struct Ending {
    bool exited = false; // false: killed by a signal
    int code = 0;        // exit status, or the signal number
    bool operator==(const Ending&) const = default;
};
inline constexpr Ending exitedWith(int status) { return {true, status}; }
inline constexpr Ending killedBy(int signal) { return {false, signal}; }

class ChildProcess {
public:
    // Starts argv[0] (a path, not searched) with stdin from /dev/null.
    // passFd, when given, is handed to the child as descriptor 3.
    ChildProcess(const std::vector<std::string>& argv, const Environment& env, const std::string& cwd = {},
                 int passFd = -1);
    ~ChildProcess(); // SIGKILL when still running, then reaped
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The ending, or nothing when the child is still running after timeout.
    std::optional<Ending> wait(std::chrono::milliseconds timeout);
    void signal(int sig);

    std::string out() const;
    std::string err() const;

    // From /proc while the child runs: peak resident set in KiB, CPU time in
    // clock ticks and context switches summed over all its threads.
    long peakRssKiB() const;
    long cpuTicks() const;
    long contextSwitches() const;

private:
    pid_t pid_ = -1;
    std::optional<Ending> ending_;
    int outFd_ = -1;
    int errFd_ = -1;
};

} // namespace fixtures
