#include "dialog_session.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

namespace dialog_session {
namespace {

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velquor-dialog-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Program::Program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Its own process group, so nothing it starts outlives a kill.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<std::string> args = argv, vars = env;
    auto argp = pointersTo(args);
    auto envp = pointersTo(vars);
    const int rc = argv[0].find('/') == std::string::npos
                       ? ::posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, argp.data(), envp.data())
                       : ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) {
        closeFd(outFd_);
        closeFd(errFd_);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

Program::~Program() {
    stop();
    closeFd(outFd_);
    closeFd(errFd_);
}

bool Program::pump(std::chrono::steady_clock::time_point deadline) {
    std::array<pollfd, 2> fds{pollfd{outFd_, POLLIN, 0}, pollfd{errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, left.count())));
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    char buf[4096];
    for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0)
            (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            closeFd(i == 0 ? outFd_ : errFd_);
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

std::optional<std::string> Program::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t end = out_.find('\n', lineStart_);
        if (end != std::string::npos) {
            std::string line = out_.substr(lineStart_, end - lineStart_);
            lineStart_ = end + 1;
            return line;
        }
        if (std::chrono::steady_clock::now() >= deadline || !pump(deadline)) return std::nullopt;
    }
}

std::optional<Finished> Program::finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && pump(deadline)) {
    }
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    while (pump(std::chrono::steady_clock::now())) {
    }
    Finished finished{.exited = WIFEXITED(status) != 0, .out = out_, .err = err_};
    finished.code = finished.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return finished;
}

void Program::stop() {
    if (pid_ <= 0) return;
    // A server asked to end removes its socket and lock file; one that
    // lingers is killed with everything it started.
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
        reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(5ms);
    }
    ::kill(-pid_, SIGKILL);
    if (!reaped) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

PrivateBus::PrivateBus(const std::filesystem::path& dir) {
    const auto config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << (dir / "bus").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    const char* path = std::getenv("PATH");
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                                             "--config-file=" + config.string()},
                    std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin")});
    auto line = daemon_->readLine(10s);
    if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
    address_ = *line;
}

bool waitForBusName(const std::string& address, const std::string& name, std::chrono::milliseconds timeout) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return false;
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, &sd_bus_flush_close_unref);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        sd_bus_message* reply = nullptr;
        int owned = 0;
        if (sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0)
            sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        if (owned) return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

VirtualDisplay::VirtualDisplay() {
    const char* path = std::getenv("PATH");
    const int first = 700 + static_cast<int>(::getpid() % 3000);
    for (int display = first; display < first + 10; ++display) {
        const std::string number = std::to_string(display);
        std::string name(1, ':');
        name += number;
        server_.emplace(std::vector<std::string>{"Xvfb", name, "-displayfd", "1", "-screen", "0", "1024x768x24",
                                                 "-nolisten", "tcp", "-noreset"},
                        std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin")});
        // It writes the number once it takes clients; a taken number ends it.
        if (server_->readLine(15s) == number) {
            name_ = name;
            return;
        }
        server_.reset();
    }
    throw std::runtime_error("no Xvfb display could be started");
}

std::string reportMessage(const std::string& err) {
    static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n$)");
    std::smatch m;
    if (!std::regex_match(err, m, line)) return "(not one report line: \"" + err + "\")";
    return m[1].str();
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string percentEncoded(const std::string& path) {
    std::string encoded;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return encoded;
}

} // namespace dialog_session
