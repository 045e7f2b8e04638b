#include "common/report.hpp"

#include <cerrno>
#include <unistd.h>

namespace velquor {

std::string formatReport(std::time_t when, std::string_view message) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line += message;
    if (line.back() != '\n') line += '\n';
    return line;
}

void loadTimeZone() { ::tzset(); }

void fatal(std::string_view message) {
    const std::string line = formatReport(std::time(nullptr), message);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    exitNow(1);
}

void exitNow(int status) { ::_exit(status); }

} // namespace velquor
