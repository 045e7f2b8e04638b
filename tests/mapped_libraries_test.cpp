// What the programs bring into memory: neither the viewer nor the
// thumbnailer, nor any module either of them loads, maps OpenSSL (libcrypto
// or libssl), which a drawing never needs and every start would pay for.
// Each program runs traced, and its /proc/PID/maps is read at its exit,
// when everything it loaded is still there.
#include "child_process.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The files mapped by argv, run with exactly `env`, as it exits; empty
// when it cannot be run. A program still running after 30 s is ended by
// its own SIGALRM.
std::string mapsAtExit(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
        alarm(30);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    std::string maps;
    bool started = false;
    int status = 0;
    while (waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        int deliver = 0;
        if (!started) { // the stop at exec
            started = true;
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            maps = fixtures::readFile("/proc/" + std::to_string(pid) + "/maps");
        } else {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, deliver);
    }
    return maps;
}

// The mapped files whose names start with lib<name>.
std::vector<std::string> mapped(const std::string& maps, const std::string& name) {
    std::vector<std::string> found;
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, 3 + name.size(), "lib" + name) == 0)
            found.push_back(line.substr(slash + 1));
    }
    return found;
}

} // namespace

TEST(MappedLibraries, NoProgramOrModuleMapsOpenSsl) {
    namespace fs = std::filesystem;
    const fixtures::TempDir dir;
    const std::string jpeg =
        fixtures::encodeJpeg({.width = 8, .height = 8, .samples = std::vector<std::uint8_t>(192, 0x80)});
    const std::string tiff =
        fixtures::encodeTiff({.width = 2, .height = 2, .samples = std::vector<std::uint16_t>(12, 0x80)});
    const std::string png = fixtures::encodeRgbaPng(2, 2, fixtures::patternRgba(2, 2, true));
    std::vector<std::string> env;
    for (const auto& [key, value] : fixtures::environmentWithoutDisplay())
        if (key != "DBUS_SESSION_BUS_ADDRESS" && key != "PATH") env.push_back(key + "=" + value);
    // No session bus and no zenity: the viewer without a drawing loads its
    // portal module, finds no portal and no zenity, and ends.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string());
    env.push_back("PATH=" + (dir.path() / "no-programs").string());

    const struct {
        const char* name;
        std::string preview; // the thumbnailer's drawing's; empty: the viewer runs
        std::vector<std::string> argv;
        const char* module; // that the run must have loaded, to have checked it
    } runs[] = {
        {"thumbnailer, PNG preview", png, {}, nullptr},
        {"thumbnailer, JPEG preview", jpeg, {}, "velquor-jpeg.so"},
        {"thumbnailer, TIFF preview", tiff, {}, "velquor-tiff.so"},
        {"viewer on a missing drawing", "", {VELQUOR_BINARY, (dir.path() / "missing.cdr").string()}, nullptr},
        {"viewer asking for a drawing", "", {VELQUOR_BINARY}, "velquor-portal.so"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        std::vector<std::string> argv = run.argv;
        if (!run.preview.empty()) {
            const fs::path drawing = dir.path() / "drawing.cdr";
            fixtures::writeFile(drawing, fixtures::drawingWith(run.preview));
            argv = {VELQUOR_THUMBNAILER, "-s", "64", drawing.string(), (dir.path() / "out.png").string()};
        }
        const std::string maps = mapsAtExit(argv, env);
        ASSERT_NE(maps, "") << "not run";
        if (run.module) {
            EXPECT_NE(maps.find(std::string("/") + run.module), std::string::npos) << maps;
        }
        EXPECT_EQ(mapped(maps, "crypto"), std::vector<std::string>{});
        EXPECT_EQ(mapped(maps, "ssl"), std::vector<std::string>{});
    }
}

// The programs look for nothing of theirs in the folder they are run from: a
// folder holding a drawing and whatever came with it (here, files named like
// the libraries and the modules every run loads, which are not libraries at
// all) changes nothing. Each program, its JPEG module among them, makes its
// picture as it would anywhere else.
TEST(MappedLibraries, TheCurrentFolderLendsNoLibraryOrModule) {
    namespace fs = std::filesystem;
    const fixtures::TempDir dir;
    for (const char* lookalike : {"libz.so.1", "libspng.so.0", "libseccomp.so.2", "libstdc++.so.6", "libc.so.6",
                                  "libxcb.so.1", "velquor-jpeg.so", "velquor-tiff.so", "velquor-portal.so"})
        fixtures::writeFile(dir.path() / lookalike, "not a library\n");
    const std::string jpeg =
        fixtures::encodeJpeg({.width = 8, .height = 8, .samples = std::vector<std::uint8_t>(192, 0x80)});
    fixtures::writeFile(dir.path() / "drawing.cdr", fixtures::drawingWith(jpeg));
    fixtures::ChildOptions here;
    here.cwd = dir.path().string();

    fixtures::ChildProcess thumbnailer({VELQUOR_THUMBNAILER, "-s", "8", "drawing.cdr", "out.png"},
                                       fixtures::environmentWithoutDisplay(), here);
    const auto made = thumbnailer.finish(std::chrono::seconds(30));
    ASSERT_TRUE(made);
    EXPECT_EQ((fixtures::Ending{made->exited, made->code}), fixtures::exitedWith(0)) << made->err;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "out.png"));

    // The viewer gets as far as its one line about the missing drawing.
    fixtures::ChildProcess viewer({VELQUOR_BINARY, "missing.cdr"}, fixtures::environmentWithoutDisplay(), here);
    const auto ended = viewer.finish(std::chrono::seconds(30));
    ASSERT_TRUE(ended);
    EXPECT_EQ((fixtures::Ending{ended->exited, ended->code}), fixtures::exitedWith(1));
    EXPECT_NE(ended->err.find("missing.cdr"), std::string::npos) << ended->err;
}
