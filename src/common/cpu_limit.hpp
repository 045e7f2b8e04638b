#pragma once

#include <expected>
#include <string>

namespace velquor {

// Limits the CPU time of this process and of every child it starts from now
// on to `seconds` each (RLIMIT_CPU: the kernel sends SIGXCPU, and SIGKILL a
// second later). A confined child that uses it up dies by SIGXCPU, which
// its parent reports as cpuTimeExceeded(); this process, should it use it
// up itself, ends with that line. The time zone must be loaded first. The
// error names the step that failed and the system's reason.
std::expected<void, std::string> limitCpuTime(unsigned seconds);

// RLIMIT_CPU alone, lowered to `seconds` (SIGXCPU, SIGKILL a second
// later), with no handler: for a confined child about to confine itself,
// whose parent reports the signal. A lower limit already set stays; zero
// leaves the limit as it is.
std::expected<void, std::string> lowerCpuLimit(unsigned seconds);

// The seconds limitCpuTime set; 0 when it was not called.
unsigned cpuTimeLimit();

// The message, without the "Ошибка: " before it, for a process that used up
// the limit set by limitCpuTime.
std::string cpuTimeExceeded();
// The same for a limit of `seconds` (a confined child's own).
std::string cpuTimeExceeded(unsigned seconds);

} // namespace velquor
