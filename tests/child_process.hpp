#pragma once
// A program run by a test or a benchmark: an environment written out in
// full, its standard output and error caught in files, in a process group of
// its own, and stopped by its pid (SIGTERM, then SIGKILL) when let go of.

#include <chrono>
#include <cstdint>
#include <csignal>
#include <expected>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fixtures {

using Environment = std::map<std::string, std::string>;

// This process's environment less the variables that choose a display
// server (DISPLAY, WAYLAND_DISPLAY, WAYLAND_SOCKET, XDG_RUNTIME_DIR,
// SDL_VIDEODRIVER), so each caller says which one its program meets.
Environment environmentWithoutDisplay();

// The program's path: found on this process's PATH, or taken as it is when
// it holds a '/'; empty when there is no such program.
std::string programPath(const std::string& name);
bool haveProgram(const std::string& name);

// How a finished child ended.
struct Ending {
    bool exited = false; // false: killed by a signal
    int code = 0;        // exit status, or the signal number
    bool operator==(const Ending&) const = default;
};
inline constexpr Ending exitedWith(int status) { return {true, status}; }
inline constexpr Ending killedBy(int signal) { return {false, signal}; }

// How a program ended and all it wrote.
struct Finished {
    bool exited = false; // false: killed by a signal
    int code = 0;        // exit status, or the signal number
    std::string out;
    std::string err;
    std::chrono::microseconds cpu{}; // the CPU time it used, its own and the system's for it
};

struct ChildOptions {
    std::string cwd;                // empty: this process's
    int passFd = -1;                // when given, handed to the child as descriptor 3
    int deathSignal = SIGKILL;      // what the child gets should the thread that started it die
    std::uint64_t addressSpace = 0; // when given, the child's RLIMIT_AS in bytes
};

class ChildProcess {
public:
    // Starts argv[0] (looked up with programPath) with exactly `env` and
    // stdin from /dev/null; the reason when it cannot be started.
    static std::expected<ChildProcess, std::string> start(const std::vector<std::string>& argv, const Environment& env,
                                                          const ChildOptions& options = {});
    // The same, throwing std::runtime_error with the reason.
    ChildProcess(const std::vector<std::string>& argv, const Environment& env, const ChildOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess(); // stop()

    pid_t pid() const { return pid_; }
    // False once the child has ended; it is reaped then.
    bool running();
    // The ending, or nothing when the child is still running after timeout.
    std::optional<Ending> wait(std::chrono::milliseconds timeout);
    // Sends `sig` to the child alone (not its group) while it runs.
    void signal(int sig);
    // SIGTERM to its group, SIGKILL to the group after `grace`; reaped
    // either way. Nothing when it has already ended.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    // All it has written so far.
    std::string out() const;
    std::string err() const;
    // The next line it writes on standard output, without its line break;
    // nothing when it ends or stays silent for `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Waits for the end and returns it with all output; nothing when the
    // child runs past `timeout` (it is then stopped).
    std::optional<Finished> finish(std::chrono::milliseconds timeout);

    // From /proc while the child runs (0 once it is gone): peak resident set
    // in KiB, CPU time (user and system, all its threads) in clock ticks, and
    // context switches summed over its threads.
    long peakRssKiB() const;
    long cpuTicks() const;
    long contextSwitches() const;

private:
    ChildProcess() = default;
    // Takes the child's ending when it has one (with `block`, waits for
    // it); the errno of a failed waitpid, else 0.
    int collect(bool block);
    void release();

    pid_t pid_ = -1;
    std::optional<Ending> ending_;
    std::chrono::microseconds cpu_{};
    int outFd_ = -1;
    int errFd_ = -1;
    std::size_t lineStart_ = 0; // where readLine goes on in the output
};

// The value, or std::runtime_error with the reason: for the tests' throwing
// constructors over the start functions.
template <class T>
T valueOrThrow(std::expected<T, std::string>&& result) {
    if (!result) throw std::runtime_error(result.error());
    return std::move(*result);
}

} // namespace fixtures
