#include "common/report.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace velquor {

namespace {

// "YYYY/MM/DD HH:MM:SS " at `stamp`, which holds 32 bytes: how many.
// Allocates nothing, so a signal handler may call it once the time zone is
// loaded.
std::size_t formatStamp(std::time_t when, char* stamp) {
    std::tm local{};
    localtime_r(&when, &local);
    return std::strftime(stamp, 32, "%Y/%m/%d %H:%M:%S ", &local);
}

void writeAll(const char* text, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(STDERR_FILENO, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::string formatReport(std::time_t when, std::string_view message) {
    char stamp[32];
    const std::size_t n = formatStamp(when, stamp);
    std::string line(stamp, n);
    line += message;
    if (line.back() != '\n') line += '\n';
    return line;
}

void loadTimeZone() { ::tzset(); }

void fatal(std::string_view message) {
    const std::string line = formatReport(std::time(nullptr), message);
    writeAll(line.data(), line.size());
    exitNow(1);
}

void fatalInSignalHandler(std::string_view message) {
    char line[512];
    std::size_t n = formatStamp(std::time(nullptr), line);
    const std::size_t room = sizeof line - n - 1;
    const std::size_t taken = message.size() < room ? message.size() : room;
    std::memcpy(line + n, message.data(), taken);
    n += taken;
    line[n++] = '\n';
    writeAll(line, n);
    exitNow(1);
}

void exitNow(int status) { ::_exit(status); }

} // namespace velquor
