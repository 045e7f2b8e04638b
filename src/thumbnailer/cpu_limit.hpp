#pragma once

#include <expected>
#include <string>

namespace velquor {

// Ends the run with one dated line and status 1 once it has used `seconds`
// of CPU time (RLIMIT_CPU; the kernel sends SIGXCPU, and SIGKILL a second
// later should even the line not get out). Set before the confinement,
// which then forbids changing it. The time zone must be loaded first. The
// error names the step that failed and the system's reason.
std::expected<void, std::string> limitCpuTime(unsigned seconds);

} // namespace velquor
