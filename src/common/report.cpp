#include "common/report.hpp"

#include "common/write_all.hpp"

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

// The length of the valid UTF-8 sequence at the start of `text` (1 to 4),
// or 0 when it starts with none: stray continuation bytes, overlong forms,
// surrogates and code points past U+10FFFF are no UTF-8.
std::size_t utf8Sequence(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else return 0;
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

void appendEscaped(std::string& out, unsigned char byte) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

} // namespace

std::string plainText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto first = static_cast<unsigned char>(text[0]);
        const std::size_t length = utf8Sequence(text);
        // C1 controls are the code points U+0080 to U+009F: C2 80 to C2 9F.
        const bool c1 = length == 2 && first == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
        if (length == 0 || c1) {
            appendEscaped(out, first);
            text.remove_prefix(1);
            continue;
        }
        if (length == 1) {
            switch (first) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (first < 0x20 || first == 0x7F) appendEscaped(out, first);
                else out += static_cast<char>(first);
            }
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string formatReport(std::time_t when, std::string_view message) {
    char stamp[32];
    const std::size_t n = formatStamp(when, stamp);
    std::string line(stamp, n);
    // The one line break a message may end with is the line's own.
    if (message.ends_with('\n')) message.remove_suffix(1);
    line += plainText(message);
    line += '\n';
    return line;
}

void loadTimeZone() { ::tzset(); }

void fatal(std::string_view message) {
    const std::string line = formatReport(std::time(nullptr), message);
    (void)writeAll(STDERR_FILENO, line.data(), line.size());
    exitNow(1);
}

std::string errorMessage(std::string_view reason) { return "Ошибка: " + std::string(reason); }

void fatalError(std::string_view reason) { fatal(errorMessage(reason)); }

void fatalDialogError(std::string_view reason) { fatal("Ошибка выбора файла: " + std::string(reason)); }

void fatalInSignalHandler(std::string_view message) {
    char line[512];
    std::size_t n = formatStamp(std::time(nullptr), line);
    const std::size_t room = sizeof line - n - 1;
    const std::size_t taken = message.size() < room ? message.size() : room;
    std::memcpy(line + n, message.data(), taken);
    n += taken;
    line[n++] = '\n';
    (void)writeAll(STDERR_FILENO, line, n);
    exitNow(1);
}

void exitNow(int status) { ::_exit(status); }

} // namespace velquor
