// The confined child both programs read a drawing in: what its work can
// still do, and how the parent takes what the child answers and how it ends.
#include "fixtures.hpp"
#include "common/confined_child.hpp"
#include "common/error_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using velquor::ChildReport;
using Outcome = ChildReport::Outcome;

ChildReport failed(std::string text) { return {Outcome::failed, 0, 0, std::move(text)}; }

// Work that never ends and never asks the system anything.
[[noreturn]] ChildReport spin() {
    volatile int n = 0;
    for (;;) {
        const int next = n + 1;
        n = next;
    }
}

// Each attempt's outcome, as the child sees it, in one line.
std::string attempt(const char* what, bool succeeded) {
    return std::string(what) + (succeeded ? " done; " : ": " + velquor::systemReason(errno) + "; ");
}

// Inside: the held descriptor serves (read, fstat), nothing else is reached.
TEST(ConfinedChild, HoldsOnlyWhatItKeeps) {
    const fixtures::TempDir dir;
    fixtures::writeFile(dir.path() / "drawing.cdr", "PK");
    const int drawing = ::open((dir.path() / "drawing.cdr").c_str(), O_RDONLY | O_CLOEXEC);
    const int other = ::open((dir.path() / "drawing.cdr").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(drawing, 0);
    const std::array keep{drawing};
    const auto report = velquor::runConfined(keep, [&] {
        std::string lines;
        char head[2] = {};
        struct stat st {};
        lines += attempt("read the kept", ::pread(drawing, head, 2, 0) == 2 && head[0] == 'P');
        lines += attempt("fstat the kept", ::fstat(drawing, &st) == 0 && st.st_size == 2);
        lines += attempt("read another", ::pread(other, head, 2, 0) == 2);
        lines += attempt("write standard error", ::write(STDERR_FILENO, "", 0) == 0);
        lines += attempt("open", ::open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0);
        lines += attempt("stat a path", ::stat("/etc/passwd", &st) == 0);
        lines += attempt("stat relative to the kept", ::fstatat(drawing, "/etc/passwd", &st, AT_EMPTY_PATH) == 0);
        lines += attempt("memfd_create", ::memfd_create("x", MFD_CLOEXEC) >= 0);
        return failed(lines);
    });
    ::close(drawing);
    ::close(other);
    ASSERT_TRUE(report) << report.error();
#ifdef VELQUOR_SANITIZED
    const std::string standardError = "write standard error done; "; // kept for the sanitizers' reports
#else
    const std::string standardError = "write standard error: operation not permitted; ";
#endif
    EXPECT_EQ(report->text,
              "read the kept done; fstat the kept done; read another: bad file descriptor; " + standardError +
                  "open: operation not permitted; "
                  "stat a path: operation not permitted; stat relative to the kept: operation not permitted; "
                  "memfd_create: operation not permitted; ");
}

// Outside: a report in form comes back as it was; anything else, and a
// child that ends by a signal, is one line of its own.
TEST(ConfinedChild, TakesOnlyAReportInForm) {
    const std::string outOfForm = velquor::reportOutOfForm();
    struct Case {
        const char* what;
        std::function<ChildReport()> work;
        std::string expected; // the report's text, or the error
        bool reported;
    };
    const std::vector<Case> cases = {
        {"done",
         [] {
             return ChildReport{Outcome::done, 3, 2, {}};
         },
         "", true},
        {"a failure", [] { return failed("png: invalid format: bad CRC"); }, "png: invalid format: bad CRC", true},
        {"a message of two lines", [] { return failed("png: bad\n2026/01/01 00:00:00 forged"); }, outOfForm, false},
        {"a message longer than a line can be",
         [] { return failed(std::string(velquor::kMaxChildReportText + 1, 'x')); }, outOfForm, false},
        {"done with a text",
         [] {
             return ChildReport{Outcome::done, 1, 1, "x"};
         },
         outOfForm, false},
        {"an outcome there is none of",
         [] {
             return ChildReport{static_cast<Outcome>(7), 0, 0, "x"};
         },
         outOfForm, false},
        {"no report", []() -> ChildReport { ::_exit(0); }, outOfForm, false},
        {"an exit of its own", []() -> ChildReport { ::_exit(3); }, outOfForm, false},
        {"a crash", []() -> ChildReport { ::abort(); }, "чтение превью прервано сигналом SIGABRT", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto report = velquor::runConfined({}, c.work);
        ASSERT_EQ(report.has_value(), c.reported) << (report ? report->text : report.error());
        EXPECT_EQ(report ? report->text : report.error(), c.expected);
    }
}

} // namespace

// The limits the parent sets hold whatever the child does: a child that
// does not answer in time is killed, however it keeps from answering
// (spinning, holding the pipe open, closing it and going on), one that
// would stop itself cannot, and one that takes more memory than it may
// gets none.
TEST(ConfinedChild, CannotLiftItsLimits) {
    using namespace std::chrono_literals;
    const velquor::ChildLimits limits{.wall = 300ms, .dataBytes = std::uint64_t{256} << 20};
    const std::string late = velquor::childTimeExceeded(limits.wall);
    EXPECT_EQ(late, "чтение превью: нет ответа за 1 с");
    struct Case {
        const char* what;
        std::function<ChildReport()> work;
        std::string expected; // the report's text, or the error
    };
    const std::vector<Case> cases = {
        {"spinning", spin, late},
        {"closing its answer's pipe, then spinning",
         []() -> ChildReport {
             for (int fd = 0; fd < 64; ++fd) ::close(fd);
             spin();
         },
         late},
        {"stopping itself", [] { return failed(attempt("SIGSTOP", ::raise(SIGSTOP) == 0)); },
         "SIGSTOP: operation not permitted; "},
        {"killing itself otherwise", [] { return failed(attempt("SIGKILL", ::raise(SIGKILL) == 0)); },
         "SIGKILL: operation not permitted; "},
#ifndef VELQUOR_SANITIZED
        {"taking a gigabyte",
         [] {
             void* p =
                 ::mmap(nullptr, std::size_t{1} << 30, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return failed(attempt("mmap", p != MAP_FAILED));
         },
         "mmap: cannot allocate memory; "},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        const auto report = velquor::runConfined({}, c.work, limits);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(report ? report->text : report.error(), c.expected);
    }
    // Stopped from outside, by whoever, before it answers: killed all the same.
    auto* pid = static_cast<volatile pid_t*>(
        ::mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pid, MAP_FAILED);
    *pid = 0;
    auto child = velquor::ConfinedChild::start(
        {},
        [pid]() -> ChildReport {
            *pid = ::getpid();
            spin();
        },
        limits);
    ASSERT_TRUE(child) << child.error();
    for (int i = 0; i < 1000 && *pid == 0; ++i) ::usleep(1000);
    if (*pid != 0) ::kill(*pid, SIGSTOP);
    const auto stopped = child->wait();
    EXPECT_EQ(stopped ? stopped->text : stopped.error(), late);
    ::munmap(const_cast<pid_t*>(pid), sizeof(pid_t));
}
