#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace velquor {

// "YYYY/MM/DD HH:MM:SS message\n" in local time; the line break is added
// only when the message lacks one. The message is written as plainText().
std::string formatReport(std::time_t when, std::string_view message);

// The text as one line of plain text, whatever it holds: a message quotes
// paths and decoders' words, a stranger's choice both, which a terminal
// would otherwise take as commands (escape sequences) or as more lines.
// Printable UTF-8 stays as it is; a backslash is doubled; a line break, a
// carriage return and a tab are written "\n", "\r", "\t"; every other
// control character (C0, DEL, C1) and every byte that is not part of valid
// UTF-8 is written "\xHH" (two hex digits), byte by byte.
std::string plainText(std::string_view text);

// Reads the local time zone (TZ, or /etc/localtime) now rather than at
// the first report: for a program about to give up opening files.
void loadTimeZone();

// Writes the report line to standard error in one write and ends the
// process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

// The run's failures, each one line with its prefix: what went wrong with
// the drawing or the program ("Ошибка: " and the reason), and with the
// file dialog ("Ошибка выбора файла: " and the reason).
[[noreturn]] void fatalError(std::string_view reason);
[[noreturn]] void fatalDialogError(std::string_view reason);
// The first of those lines' messages, for a report made ahead of time.
std::string errorMessage(std::string_view reason);

// The same from a signal handler: nothing allocated, the line built on the
// stack. `message` is a constant text without its line break; the time zone
// must have been loaded.
[[noreturn]] void fatalInSignalHandler(std::string_view message);

// Ends the process at once with the status: no static destructors, no
// atexit handlers racing the other thread.
[[noreturn]] void exitNow(int status);

} // namespace velquor
