#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace velquor {

// "YYYY/MM/DD HH:MM:SS message\n" in local time; the line break is added
// only when the message lacks one.
std::string formatReport(std::time_t when, std::string_view message);

// Reads the local time zone (TZ, or /etc/localtime) now rather than at
// the first report: for a program about to give up opening files.
void loadTimeZone();

// Writes the report line to standard error in one write and ends the
// process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

// The same from a signal handler: nothing allocated, the line built on the
// stack. `message` is a constant text without its line break; the time zone
// must have been loaded.
[[noreturn]] void fatalInSignalHandler(std::string_view message);

// Ends the process at once with the status: no static destructors, no
// atexit handlers racing the other thread.
[[noreturn]] void exitNow(int status);

} // namespace velquor
