#include "common/cpu_limit.hpp"

#include "common/error_text.hpp"
#include "common/report.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <sys/resource.h>

namespace velquor {
namespace {

unsigned& cpuLimitSeconds() {
    static unsigned seconds = 0;
    return seconds;
}

// The line, made before the limit is set: the handler may not allocate.
std::string& cpuLimitMessage() {
    static std::string message;
    return message;
}

// A signal handler may run in the middle of anything, malloc included:
// fatalInSignalHandler allocates nothing and never returns here.
void onCpuLimit(int) { fatalInSignalHandler(cpuLimitMessage()); }

} // namespace

std::expected<void, std::string> limitCpuTime(unsigned seconds) {
    cpuLimitSeconds() = seconds;
    cpuLimitMessage() = errorMessage(cpuTimeExceeded());
    struct sigaction action {};
    action.sa_handler = onCpuLimit;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGXCPU, &action, nullptr) != 0) return std::unexpected("cpu limit: " + systemReason(errno));
    return lowerCpuLimit(seconds);
}

std::expected<void, std::string> lowerCpuLimit(unsigned seconds) {
    if (seconds == 0) return {};
    // A lower limit set by the caller stays.
    rlimit limit{};
    if (::getrlimit(RLIMIT_CPU, &limit) != 0) return std::unexpected("cpu limit: " + systemReason(errno));
    limit.rlim_max = std::min<rlim_t>(limit.rlim_max, rlim_t{seconds} + 1);
    limit.rlim_cur = std::min<rlim_t>({limit.rlim_cur, rlim_t{seconds}, limit.rlim_max});
    if (::setrlimit(RLIMIT_CPU, &limit) != 0) return std::unexpected("cpu limit: " + systemReason(errno));
    return {};
}

unsigned cpuTimeLimit() { return cpuLimitSeconds(); }

std::string cpuTimeExceeded() { return cpuTimeExceeded(cpuLimitSeconds()); }

std::string cpuTimeExceeded(unsigned seconds) {
    return "миниатюра: превью требует больше " + std::to_string(seconds) + " с процессорного времени";
}

} // namespace velquor
