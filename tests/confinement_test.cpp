// The thumbnailer's confinement: what a process can still do after it, and,
// from the outside (strace), that the real thumbnailer confines itself
// before it reads a byte of the drawing.
#include "child_process.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"
#include "common/error_text.hpp"
#include "common/confined_child.hpp"
#include "common/confinement.hpp"
#include "common/cpu_limit.hpp"
#include "common/input_limits.hpp"
#include "common/report.hpp"

#include <gtest/gtest.h>
#include <seccomp.h>

#include <ctime>
#include <map>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Everything a child writes into the pipe's end `fd`, which is closed then.
std::string readAll(int fd) {
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

std::string outcome(const char* what, long rc) {
    return std::string(what) + ": " + (rc < 0 ? velquor::systemReason(errno) : "done") + "\n";
}

// As on a kernel built without Landlock: the call that asks for its
// version fails with ENOSYS. For this process and its children.
bool hideLandlock() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    const bool hidden = filter != nullptr &&
                        seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0) == 0 &&
                        seccomp_load(filter) == 0;
    seccomp_release(filter);
    return hidden;
}

// Run in a child: the confinement, then one attempt at each thing, each
// outcome a line on `report`. The child ends here.
[[noreturn]] void confineAndTry(bool withoutLandlock, int report, int drawing, int output, int socket, int inherited,
                                const fs::path& dir, const sockaddr_un& listening) {
    std::string lines;
    if (withoutLandlock && !hideLandlock()) {
        lines = "Landlock could not be hidden\n";
    } else if (const auto confined =
                   velquor::confineToHeldDescriptors(std::array{drawing, socket, report}, std::array{output, report});
               !confined) {
        lines = "confinement: " + confined.error() + "\n";
    } else {
        lines += outcome("open a file", ::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
        lines += outcome("create a file", ::open((dir / "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        struct stat st {};
        lines += outcome("stat a path", ::stat("/etc/passwd", &st));
        lines += outcome("stat a path, flagged as if empty", ::fstatat(AT_FDCWD, "/etc/passwd", &st, AT_EMPTY_PATH));
        lines += outcome("make a socket", ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        lines += outcome("connect a socket",
                         ::connect(socket, reinterpret_cast<const sockaddr*>(&listening), sizeof listening));
        lines += outcome("write to an inherited socket", ::write(inherited, "x", 1));
        lines += outcome("still hold the inherited socket", ::fcntl(inherited, F_GETFD));
        lines += outcome("write standard output", ::write(STDOUT_FILENO, "", 0));
        char* const argv[] = {const_cast<char*>("true"), nullptr};
        lines += outcome("exec", ::execve("/bin/true", argv, environ));
        lines += outcome("ptrace", ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr));
        lines += outcome(
            "executable memory",
            ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED ? -1 : 0);
        lines += outcome("memory file", ::memfd_create("velquor", MFD_CLOEXEC));
        lines += outcome("fallocate the output", ::fallocate(output, 0, 0, off_t{512} << 20));
        rlimit limit{};
        lines += outcome("prlimit on pid 1", ::prlimit(1, RLIMIT_CPU, nullptr, &limit));
        cpu_set_t cpus;
        lines += outcome("sched_getaffinity of pid 1", ::sched_getaffinity(1, sizeof cpus, &cpus));
        // What the thumbnail needs: the drawing, memory, the output, the report.
        char head[2] = {};
        lines += outcome(
            "read the drawing",
            ::lseek(drawing, 0, SEEK_SET) == 0 && ::read(drawing, head, sizeof head) == 2 && head[0] == 'P' ? 0 : -1);
        lines += outcome("fstat the drawing", ::fstat(drawing, &st) == 0 && st.st_size == 4 ? 0 : -1);
        void* block = ::mmap(nullptr, 64 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        lines += outcome("map memory", block == MAP_FAILED ? -1 : 0);
        lines += outcome("empty the output", ::ftruncate(output, 0));
        lines += outcome("write the output", ::write(output, "PNG", 3));
        lines += outcome("write standard error", ::write(STDERR_FILENO, "", 0));
    }
    (void)::write(report, lines.data(), lines.size());
    ::_exit(0);
}

// Opening, creating and looking up files, sockets, exec, ptrace, memory
// files, growing the output and looking at other processes fail with an
// error (so the program can still say what went wrong); descriptors it was
// not given are closed, whoever left them open. The drawing, memory, the
// output and standard error still serve. The same on a kernel without
// Landlock, where the seccomp filter alone does it.
// A write to a descriptor not held: refused by the filter, or, in sanitized
// builds, whose filter lets the sanitizers write anywhere, to a descriptor
// closed before the confinement.
#ifdef VELQUOR_SANITIZED
const std::string kRefusedWrite = "bad file descriptor";
#else
const std::string kRefusedWrite = "operation not permitted";
#endif

TEST(Confinement, LeavesOnlyWhatIsHeld) {
    for (const bool withoutLandlock : {false, true}) {
        SCOPED_TRACE(withoutLandlock ? "without Landlock" : "with what the kernel offers");
        const fixtures::TempDir dir;
        fixtures::writeFile(dir.path() / "drawing.cdr", "PK\x03\x04");
        const Descriptor drawing{::open((dir.path() / "drawing.cdr").c_str(), O_RDONLY | O_CLOEXEC)};
        const Descriptor output{
            ::open((dir.path() / "out.png").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        ASSERT_GE(drawing.fd, 0);
        ASSERT_GE(output.fd, 0);

        // Somewhere to connect to, listening for real.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = (dir.path() / "socket").string();
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        socketPath.copy(address.sun_path, socketPath.size());
        const Descriptor listening{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        ASSERT_EQ(::bind(listening.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listening.fd, 1), 0);
        const Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        // A connected socket a careless caller leaves open, as if across exec.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const Descriptor inherited{pair[0]}, peer{pair[1]};

        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The standard streams stay: the report goes out as standard
            // error, and the socket to connect is standard input.
            if (::dup2(report[1], STDERR_FILENO) < 0 || ::dup2(socket.fd, STDIN_FILENO) < 0) ::_exit(2);
            confineAndTry(withoutLandlock, STDERR_FILENO, drawing.fd, output.fd, STDIN_FILENO, inherited.fd, dir.path(),
                          address);
        }
        ::close(report[1]);
        const std::string lines = readAll(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

        EXPECT_EQ(lines, "open a file: operation not permitted\n"
                         "create a file: operation not permitted\n"
                         "stat a path: operation not permitted\n"
                         "stat a path, flagged as if empty: operation not permitted\n"
                         "make a socket: operation not permitted\n"
                         "connect a socket: operation not permitted\n"
                         "write to an inherited socket: " +
                             kRefusedWrite +
                             "\n"
                             "still hold the inherited socket: bad file descriptor\n"
                             "write standard output: " +
                             kRefusedWrite +
                             "\n"
                             "exec: operation not permitted\n"
                             "ptrace: operation not permitted\n"
                             "executable memory: operation not permitted\n"
                             "memory file: operation not permitted\n"
                             "fallocate the output: operation not permitted\n"
                             "prlimit on pid 1: operation not permitted\n"
                             "sched_getaffinity of pid 1: operation not permitted\n"
                             "read the drawing: done\n"
                             "fstat the drawing: done\n"
                             "map memory: done\n"
                             "empty the output: done\n"
                             "write the output: done\n"
                             "write standard error: done\n");
        EXPECT_EQ(fixtures::readFile(dir.path() / "out.png"), "PNG");
        EXPECT_FALSE(fs::exists(dir.path() / "new"));
        char got = 0;
        EXPECT_EQ(::recv(peer.fd, &got, 1, MSG_DONTWAIT), -1) << "the inherited socket was written to";
    }
}

// The CPU limit, set before a confined child starts, ends the child that
// has used it up; the run it belongs to ends with one dated line and
// status 1.
TEST(Confinement, TheCpuLimitEndsTheRunWithOneLine) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::dup2(report[1], STDERR_FILENO) < 0) ::_exit(2);
        velquor::loadTimeZone();
        if (!velquor::limitCpuTime(1)) ::_exit(3);
        const auto report = velquor::runConfined({}, [] {
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1; // NOLINT: only time passes here
            return velquor::ChildReport{};
        });
        velquor::fatal("Ошибка: " + (report ? report->text : report.error()));
    }
    ::close(report[1]);
    const std::string lines = readAll(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_TRUE(std::regex_match(lines, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Ошибка: миниатюра: "
                                                   "превью требует больше 1 с процессорного времени\\n")))
        << lines;
}

// The real thumbnailer under strace, for a preview of each form: the drawing
// is opened and looked at (fstat) by the program, but nothing of it is read,
// mapped or copied by any process until that process has confined itself
// (Landlock's restriction, where the kernel has Landlock, then the seccomp
// filter). The JPEG and TIFF decoders' modules are loaded only for a preview
// of their form, and never by a confined process; a PNG preview loads none.
TEST(Confinement, TheThumbnailerReadsNothingOfTheDrawingBeforehand) {
    const std::string strace = fixtures::programPath("strace");
    ASSERT_FALSE(strace.empty()) << "strace is missing (scripts/install-deps)";
    const fixtures::TempDir dir;
    const auto rgba = fixtures::patternRgba(64, 48, true);
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < rgba.size(); ++i)
        if (i % 4 != 3) rgb.push_back(rgba[i]);
    std::vector<std::uint16_t> samples(rgb.begin(), rgb.end());
    struct Case {
        const char* form;
        std::string picture;
        const char* module; // the one module the run loads, if any
    };
    const std::vector<Case> previews = {
        {"png", fixtures::encodeRgbaPng(64, 48, rgba), nullptr},
        {"jpeg", fixtures::encodeJpeg({.width = 64, .height = 48, .samples = rgb}), "velquor-jpeg.so"},
        {"tiff",
         fixtures::encodeTiff(
             {.width = 64, .height = 48, .compression = COMPRESSION_ADOBE_DEFLATE, .samples = samples}),
         "velquor-tiff.so"},
    };
    for (const auto& [form, picture, module] : previews) {
        const fs::path drawing = dir.path() / (std::string(form) + ".cdr");
        const fs::path trace = dir.path() / (std::string(form) + ".trace");
        const fs::path thumbnail = dir.path() / (std::string(form) + ".png");
        fixtures::writeFile(drawing, fixtures::drawingWith(picture));
        fixtures::ChildProcess child(
            {strace, "-f", "-qq", "-o", trace, VELQUOR_THUMBNAILER, "-s", "32", drawing, thumbnail},
            fixtures::environmentWithoutDisplay());
        const auto finished = child.finish(60s);
        ASSERT_TRUE(finished);
        if (finished->err.find("ptrace") != std::string::npos)
            GTEST_SKIP() << "strace cannot trace here: " << finished->err;
        ASSERT_EQ(finished->code, 0) << form << ": " << finished->err;
        EXPECT_FALSE(fixtures::readFile(thumbnail).empty()) << form;

        // Line by line, for each process: the drawing's descriptors (the one
        // opened by its name and copies of it, until closed), whether
        // Landlock was offered and taken, where the filter went in after it,
        // every use of the drawing's descriptors that brings in its bytes or
        // makes another copy, and every module opened.
        std::istringstream lines(fixtures::readFile(trace));
        const std::regex pidOf("^(\\d+) +");
        const std::regex opened("openat\\(AT_FDCWD, \"" + drawing.string() + "\", [^)]*\\) = (\\d+)");
        const std::regex moduleOpened("open(?:at)?\\(.*/(velquor-\\w+\\.so)\", [^)]*\\) = \\d+");
        const std::regex call("^(?:\\d+ +)?(\\w+)\\((\\d+)[,)].*= (-?\\d+)");
        const std::regex mapped("^(?:\\d+ +)?mmap\\([^,]*, [^,]*, [^,]*, [^,]*, (\\d+),");
        const std::set<std::string> reading = {"read",    "pread64",  "readv",  "preadv",
                                               "preadv2", "sendfile", "splice", "copy_file_range"};
        std::set<int> descriptors;
        std::set<long> landlocked, confined;
        std::set<std::string> modules;
        bool opens = false, landlockOffered = false, readAfter = false;
        // A call that another process's interrupted is written in two
        // lines, "NAME(ARGS <unfinished ...>" and "<... NAME resumed>REST":
        // each is taken whole once its second line comes.
        std::map<long, std::string> unfinished;
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            const long pid = std::regex_search(line, m, pidOf) ? std::stol(m[1]) : 0;
            if (const auto cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
                unfinished[pid] = line.substr(0, cut);
                continue;
            }
            if (const auto resumed = line.find(" resumed>"); resumed != std::string::npos && unfinished.contains(pid)) {
                line = unfinished[pid] + line.substr(resumed + std::string_view(" resumed>").size());
                unfinished.erase(pid);
            }
            if (std::regex_search(line, m, opened)) {
                descriptors.insert(std::stoi(m[1]));
                opens = true;
                continue;
            }
            if (std::regex_search(line, m, moduleOpened)) {
                modules.insert(m[1]);
                if (confined.contains(pid))
                    ADD_FAILURE() << form << ": a module opened after the confinement: " << line;
            }
            if (line.find("landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION) = ") !=
                    std::string::npos &&
                line.find("= -1") == std::string::npos)
                landlockOffered = true;
            if (line.find("landlock_restrict_self(") != std::string::npos && line.ends_with("= 0"))
                landlocked.insert(pid);
            if (line.find("seccomp(SECCOMP_SET_MODE_FILTER, 0, {len=") != std::string::npos && line.ends_with("= 0") &&
                (landlocked.contains(pid) || !landlockOffered))
                confined.insert(pid);
            bool usesDrawing = false;
            if (std::regex_search(line, m, call) && descriptors.contains(std::stoi(m[2]))) {
                const std::string name = m[1];
                const bool copies =
                    name.starts_with("dup") || (name == "fcntl" && line.find("F_DUPFD") != std::string::npos);
                if (name == "close") descriptors.erase(std::stoi(m[2]));
                if (copies && std::stoi(m[3]) >= 0) descriptors.insert(std::stoi(m[3]));
                usesDrawing = copies || reading.contains(name);
            }
            if (std::regex_search(line, m, mapped) && descriptors.contains(std::stoi(m[1]))) usesDrawing = true;
            if (usesDrawing && !confined.contains(pid)) ADD_FAILURE() << form << ": before the confinement: " << line;
            if (usesDrawing && confined.contains(pid)) readAfter = true;
        }
        EXPECT_TRUE(opens) << form << ": the drawing was not opened by its name";
        EXPECT_FALSE(confined.empty()) << form << ": no process confined itself";
        EXPECT_TRUE(readAfter) << form << ": the trace shows no reading of the drawing at all";
        EXPECT_EQ(modules, module ? std::set<std::string>{module} : std::set<std::string>{}) << form;
    }
}

// A decoder gone wrong, preloaded in place of libspng's first reading of a
// preview (decoding_probe.c), in the thumbnailer's confined child. What it
// tries that a compromised decoder would (reach a file, a socket, a
// program, the descriptors it holds; stop itself so that its parent waits
// for ever; take gigabytes of memory) is refused and the thumbnail is still
// made. What it can still do (crash, spin, word its message as it likes,
// answer its parent with a picture of another size) ends the run with one
// line of plain text, OUTPUT left empty, within the child's time.
TEST(Confinement, TheThumbnailersDecoderHandsBackPixelsOrOneLine) {
#ifdef VELQUOR_SANITIZED
    GTEST_SKIP() << "a library preloaded before AddressSanitizer's runtime stops a sanitized program at its start";
#endif
    const fixtures::TempDir dir;
    fixtures::writeFile(dir.path() / "drawing.cdr",
                        fixtures::drawingWith(fixtures::encodeRgbaPng(64, 48, fixtures::patternRgba(64, 48, true))));
    const struct {
        const char* mode;
        std::string message; // the line's message, a regular expression; empty: a thumbnail is made
        std::chrono::seconds within = 10s;
    } cases[] = {
        {"escape", ""},
        {"stop", ""},
        {"grab", ""},
        {"crash", "Ошибка: чтение превью прервано сигналом SIGSEGV"},
        // Spinning ends by the CPU limit or the wall-clock one, whichever comes first.
        {"spin",
         "Ошибка: (миниатюра: превью требует больше \\d+ с процессорного времени|"
         "чтение превью: нет ответа за \\d+ с)",
         std::chrono::ceil<std::chrono::seconds>(velquor::kThumbnailWallTime) + 5s},
        {"words", "Ошибка: png: invalid format: \\\\x1b\\[2K\\\\x1b\\[1A\\\\x1b\\]0;owned\\\\x07 bell\\\\x07 "
                  "back\\\\x08\\\\x08 \\\\xff\\\\xfe bad UTF-8 \\\\xc2\\\\x9b2J"},
        {"forge", "Ошибка: чтение превью: ответ не по форме"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto env = fixtures::environmentWithoutDisplay();
        env["LD_PRELOAD"] = VELQUOR_DECODING_PROBE;
        env["VELQUOR_PROBE"] = c.mode;
        env["VELQUOR_PROBE_DIR"] = dir.path().string();
        env["VELQUOR_PROBE_BYTES"] = std::to_string(velquor::kThumbnailChildData);
        int inherited[2];
        ASSERT_EQ(::pipe2(inherited, O_CLOEXEC), 0);
        const fs::path thumbnail = dir.path() / (std::string(c.mode) + ".png");
        const auto started = std::chrono::steady_clock::now();
        fixtures::ChildProcess child({VELQUOR_THUMBNAILER, "-s", "32", dir.path() / "drawing.cdr", thumbnail}, env,
                                     {.passFd = inherited[1]});
        ::close(inherited[1]);
        const auto finished = child.finish(60s);
        ASSERT_TRUE(finished);
        EXPECT_LE(std::chrono::steady_clock::now() - started, c.within);
        char got[64];
        ::fcntl(inherited[0], F_SETFL, O_NONBLOCK);
        const ssize_t n = ::read(inherited[0], got, sizeof got);
        ::close(inherited[0]);
        EXPECT_LE(n, 0) << "the child wrote to a descriptor it inherited";
        EXPECT_FALSE(fs::exists(dir.path() / "created"));
        if (c.message.empty()) {
            EXPECT_TRUE(finished->exited && finished->code == 0) << finished->err;
            EXPECT_EQ(finished->err, "");
            EXPECT_TRUE(fixtures::readFile(thumbnail).starts_with("\x89PNG"));
        } else {
            EXPECT_TRUE(finished->exited && finished->code == 1) << finished->code;
            EXPECT_TRUE(std::regex_match(finished->err,
                                         std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " + c.message + "\\n")))
                << finished->err;
            EXPECT_EQ(fixtures::readFile(thumbnail), "");
        }
    }
}

// The time zone is read before the confinement, which leaves no way to read
// it after: a failure found in the drawing is still stamped with the local
// time. Kiritimati's clocks run 14 hours ahead of UTC all year, so the
// stamp is told from UTC (the zone without its file) at a glance.
TEST(Confinement, TheReportKeepsTheLocalTime) {
    if (!fs::exists("/usr/share/zoneinfo/Pacific/Kiritimati")) GTEST_SKIP() << "no time zone data (tzdata)";
    const fixtures::TempDir dir;
    fixtures::writeFile(dir.path() / "notes.cdr", "not a drawing at all");
    auto env = fixtures::environmentWithoutDisplay();
    env["TZ"] = "Pacific/Kiritimati";

    const auto stamp = [](std::time_t t) {
        t += 14 * 3600;
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
        return std::string(text);
    };
    const std::time_t before = std::time(nullptr);
    fixtures::ChildProcess child({VELQUOR_THUMBNAILER, "-s", "64", dir.path() / "notes.cdr", dir.path() / "t.png"},
                                 env);
    const auto finished = child.finish(60s);
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(finished && finished->code == 1);
    ASSERT_GT(finished->err.size(), 20u) << finished->err;
    const std::string seen = finished->err.substr(0, 19);
    bool local = false;
    for (std::time_t t = before; t <= after; ++t) local = local || seen == stamp(t);
    EXPECT_TRUE(local) << seen << " is not the time in Kiritimati, " << stamp(before);
    EXPECT_EQ(finished->err.substr(19), " Ошибка: zip: not a valid zip file\n");
}

// A module that cannot be had is looked for by the process that never reads
// the drawing, once its confined child has found a JPEG preview: the
// thumbnailer, copied away from its modules, says why the decoder is
// missing, in its one dated line, not what a confined process made of it.
TEST(Confinement, AMissingModuleIsReportedForWhatItIs) {
    const fixtures::TempDir dir;
    fs::copy_file(VELQUOR_THUMBNAILER, dir.path() / "velquor-thumbnailer");
    const auto rgb = std::vector<std::uint8_t>(8 * 8 * 3, 128);
    fixtures::writeFile(dir.path() / "jpeg.cdr",
                        fixtures::drawingWith(fixtures::encodeJpeg({.width = 8, .height = 8, .samples = rgb})));
    fixtures::ChildProcess child(
        {dir.path() / "velquor-thumbnailer", "-s", "64", dir.path() / "jpeg.cdr", dir.path() / "t.png"},
        fixtures::environmentWithoutDisplay());
    const auto finished = child.finish(60s);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->exited && finished->code == 1) << finished->code;
    ASSERT_TRUE(std::regex_search(finished->err, std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ")))
        << finished->err;
    EXPECT_EQ(finished->err.substr(20),
              "Ошибка: image: декодер JPEG не загружен: " + (dir.path() / "velquor-jpeg.so").string() +
                  ": cannot open shared object file: No such file or directory\n");
}

} // namespace
