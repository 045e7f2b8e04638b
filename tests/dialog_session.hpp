#pragma once
// A desktop session of the tests' own for the file dialog: a temporary home,
// a private session bus, programs started with an environment the test
// writes out in full, and their output caught through pipes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace dialog_session {

using namespace std::chrono_literals;

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// How a program ended and what it wrote.
struct Finished {
    bool exited = false; // false: killed by a signal
    int code = 0;        // exit status, or the signal number
    std::string out;
    std::string err;
};

// A program started with exactly the environment given and stdin from
// /dev/null. Killed by its pid and reaped when let go of.
class Program {
public:
    // argv[0] is searched on this process's PATH when it holds no '/'.
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // The next line the program writes on standard output, without its line
    // break; nothing when it ends or stays silent for `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Waits for the end and all output; nothing when it runs past `timeout`
    // (the program is then killed).
    std::optional<Finished> finish(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL when it lingers; reaped either way.
    void stop();

private:
    // Reads whatever is there until `deadline`; false when both pipes ended.
    bool pump(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t lineStart_ = 0;
};

// A dbus-daemon of the test's own: a session-type bus listening in `dir`,
// with no service directories, so nothing installed is ever started on it.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir);
    const std::string& address() const { return address_; }

private:
    std::optional<Program> daemon_;
    std::string address_;
};

// Waits until `name` has an owner on the bus at `address`; false when it
// has none after `timeout`.
bool waitForBusName(const std::string& address, const std::string& name, std::chrono::milliseconds timeout);

// An Xvfb of the test's own on a display number picked from this process's
// id, ready for clients when constructed.
class VirtualDisplay {
public:
    VirtualDisplay();
    const std::string& name() const { return name_; } // ":N"

private:
    std::optional<Program> server_;
    std::string name_;
};

// The message part of a single fatal report line ("YYYY/MM/DD HH:MM:SS
// message\n"), or a text saying why `err` is not exactly one such line.
std::string reportMessage(const std::string& err);

// `text` as one shell word between single quotes.
std::string shellQuoted(const std::string& text);

// Every byte but unreserved characters and '/' as %XX, as a file URI's
// path is written.
std::string percentEncoded(const std::string& path);

} // namespace dialog_session
