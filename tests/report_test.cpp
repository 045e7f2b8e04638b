#include "common/report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

using velquor::formatReport;

TEST(Report, DatedLineWithOneLineBreak) {
    setenv("TZ", "UTC", 1);
    tzset();
    const std::time_t when = 1781512496; // 2026-06-15 08:34:56 UTC
    EXPECT_EQ(formatReport(when, "Ошибка: превью не найдено"), "2026/06/15 08:34:56 Ошибка: превью не найдено\n");
    EXPECT_EQ(formatReport(when, "already ends\n"), "2026/06/15 08:34:56 already ends\n");
    EXPECT_EQ(formatReport(when, ""), "2026/06/15 08:34:56 \n");
}

TEST(Report, UsesLocalTime) {
    setenv("TZ", "<+07>-7", 1); // seven hours east of UTC
    tzset();
    EXPECT_EQ(formatReport(1781512496, "x"), "2026/06/15 15:34:56 x\n");
    setenv("TZ", "UTC", 1);
    tzset();
}

// A stranger names the drawing, and a decoder gone wrong words its own
// message: neither may write more than one line, or anything a terminal
// would take for a command.
TEST(Report, WritesEveryMessageAsOneLineOfPlainText) {
    const struct {
        const char* name;
        std::string_view message;
        std::string_view written;
    } cases[] = {
        {"Cyrillic and other UTF-8", "открыть «чертёж» 図面.cdr", "открыть «чертёж» 図面.cdr"},
        {"line breaks, a tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
        {"a backslash, so an escape cannot be forged", "C:\\x1b", "C:\\\\x1b"},
        {"escape sequences, BEL, backspace, DEL", "\x1b[2K\x1b]0;title\x07\b\x7f",
         "\\x1b[2K\\x1b]0;title\\x07\\x08\\x7f"},
        {"a NUL", std::string_view("a\0b", 3), "a\\x00b"},
        {"C1 controls (CSI as U+009B)",
         "\xc2\x9b"
         "2J\xc2\xa0",
         "\\xc2\\x9b2J\xc2\xa0"},
        {"invalid UTF-8: stray, overlong, surrogate, cut short", "\x80\xc0\xaf\xed\xa0\x80\xe2\x82",
         "\\x80\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x82"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velquor::plainText(c.message), c.written);
        const std::string line = formatReport(0, c.message);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
    // The message's own closing line break stays the line's.
    EXPECT_EQ(formatReport(0, "ends\n").substr(20), "ends\n");
}
