#pragma once
// A program the benchmark starts, watches through /proc and ends.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

// A started program in a process group of its own (so a shell and what it
// started end together). Ended when the object goes: SIGTERM to the group,
// SIGKILL after a bound, and reaped.
class Child {
public:
    // Starts argv[0] (searched in PATH) with exactly `environment`; its
    // standard output and standard error go to the file `logPath`.
    static std::expected<Child, std::string> start(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment,
                                                   const std::string& logPath);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // False once the process has exited; it is reaped then.
    bool running();
    // How it ended, as a wait status, once `running` said false.
    int waitStatus() const { return status_; }

    // CPU time (user + system, all threads) used so far, in milliseconds.
    std::optional<double> cpuMilliseconds() const;
    // The process's peak resident memory so far (VmHWM), in MiB.
    std::optional<double> peakResidentMiB() const;

    // SIGTERM, then SIGKILL if the group is still there after `graceMs`; reaps.
    void end(int graceMs = 2000);

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// This process's environment with DISPLAY set to `display` and
// WAYLAND_DISPLAY removed, so every program lands on the same X server, and
// XDG_CONFIG_HOME set to `configHome` (when given), so no user's settings
// change how a program starts.
std::vector<std::string> environmentFor(const std::string& display, const std::string& configHome = "");

} // namespace bench
