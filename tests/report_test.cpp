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
