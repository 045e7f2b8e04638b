#include "display_servers.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fixtures {
namespace {

using namespace std::chrono_literals;

// Generous for a loaded two-core machine, yet bounded.
constexpr auto kStartTimeout = 20s;

// Asks the server to stop (so it removes its lock files and sockets), and
// kills it when it does not.
void stop(std::unique_ptr<ChildProcess>& server) {
    if (!server) return;
    server->stop(5s);
    server.reset();
}

// Whether another server holds display `number` (or left its files behind).
bool displayTaken(int number) {
    const std::string n = std::to_string(number);
    std::error_code ec;
    return std::filesystem::exists("/tmp/.X" + n + "-lock", ec) || std::filesystem::exists("/tmp/.X11-unix/X" + n, ec);
}

// A line from the pipe, or empty when the writer went away or time ran out.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return {};
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return {};
        line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

bool socketAccepts(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

std::expected<Xvfb, std::string> Xvfb::start(bool sharedMemory) {
    const std::string xvfb = programPath("Xvfb");
    if (xvfb.empty()) return std::unexpected("Xvfb is not installed");
    const std::string geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    std::string problem = "no free display number for Xvfb";
    // Display numbers from the pid, far from the usual :0 and :99; the next
    // one is tried when another server holds one.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int number = 400 + (static_cast<int>(::getpid()) * 13 + attempt) % 4000;
        if (displayTaken(number)) continue;
        // Appending, not ":" + string: g++ 12 warns falsely (-Wrestrict) about the latter.
        std::string name = ":";
        name += std::to_string(number);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return std::unexpected("pipe2: " + std::string(std::strerror(errno)));
        // SIGTERM should this process die, so the server removes its lock file.
        std::vector<std::string> argv{xvfb, name, "-screen", "0", geometry, "-nolisten", "tcp", "-noreset",
                                      "-displayfd", "3"};
        if (!sharedMemory) argv.insert(argv.end(), {"-extension", "MIT-SHM"});
        auto server = ChildProcess::start(argv, environmentWithoutDisplay(), {.passFd = ready[1], .deathSignal = SIGTERM});
        ::close(ready[1]);
        if (!server) {
            ::close(ready[0]);
            return std::unexpected(server.error());
        }
        const std::string line = readLine(ready[0], std::chrono::steady_clock::now() + kStartTimeout);
        ::close(ready[0]);
        if (!line.empty()) return Xvfb(std::make_unique<ChildProcess>(std::move(*server)), name);
        if (server->running()) return std::unexpected("Xvfb " + name + " did not start in time: " + server->err());
        problem = "Xvfb " + name + " ended: " + server->err();
    }
    return std::unexpected(problem);
}

Xvfb::Xvfb(bool sharedMemory) : Xvfb(valueOrThrow(start(sharedMemory))) {}

Xvfb::~Xvfb() { fixtures::stop(server_); }

void Xvfb::stop() { fixtures::stop(server_); }

Weston::Weston(const std::string& xDisplay, int scale) {
    std::string dir = (std::filesystem::temp_directory_path() / "velquor-weston-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
    ::chmod(dir.c_str(), 0700);
    runtimeDir_ = dir;
    socket_ = "velquor-test-" + std::to_string(::getpid()) + "-" + std::to_string(scale);

    Environment env = environmentWithoutDisplay();
    env["DISPLAY"] = xDisplay;
    env["XDG_RUNTIME_DIR"] = runtimeDir_.string();
    // Weston 10's headless backend has no seat, which SDL 2.26 does not
    // survive; the X11 backend brings one.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{programPath("weston"), "--backend=x11-backend.so", "--use-pixman", "--idle-time=0",
                                 "--no-config", "--socket=" + socket_, "--scale=" + std::to_string(scale),
                                 // Units: at scale 2 the window still fits Xvfb's screen.
                                 "--width=600", "--height=400"},
        env);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!socketAccepts(runtimeDir_ / socket_)) {
        if (!server_->running() || std::chrono::steady_clock::now() >= deadline) {
            const std::string log = server_->err();
            stop(server_);
            std::filesystem::remove_all(runtimeDir_);
            throw std::runtime_error("weston did not start: " + log);
        }
        std::this_thread::sleep_for(10ms);
    }
}

Weston::~Weston() {
    stop(server_);
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir_, ec);
}

} // namespace fixtures
