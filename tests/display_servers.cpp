#include "display_servers.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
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

// Whether process `pid` still runs: neither gone nor a zombie left for its
// parent to collect.
bool runningProcess(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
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
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

std::expected<Xvfb, std::string> Xvfb::start(bool sharedMemory, int width, int height) {
    const std::string xvfb = programPath("Xvfb");
    if (xvfb.empty()) return std::unexpected("Xvfb is not installed");
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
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
        std::vector<std::string> argv{xvfb,        name,  "-screen",  "0",          geometry,
                                      "-nolisten", "tcp", "-noreset", "-displayfd", "3"};
        if (!sharedMemory) argv.insert(argv.end(), {"-extension", "MIT-SHM"});
        auto server =
            ChildProcess::start(argv, environmentWithoutDisplay(), {.passFd = ready[1], .deathSignal = SIGTERM});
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

Xvfb::Xvfb(bool sharedMemory, int width, int height) : Xvfb(valueOrThrow(start(sharedMemory, width, height))) {}

Xvfb::~Xvfb() { fixtures::stop(server_); }

void Xvfb::stop() { fixtures::stop(server_); }

Weston::Weston(const std::string& xDisplay, int scale, int width, int height) {
    std::string dir = (std::filesystem::temp_directory_path() / "velquor-weston-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
    ::chmod(dir.c_str(), 0700);
    runtimeDir_ = dir;
    socket_ = "velquor-test-" + std::to_string(::getpid()) + "-" + std::to_string(scale);

    // No fading in of the whole output at start, nor of windows closing:
    // what is on screen is what the clients last committed.
    const auto config = runtimeDir_ / "weston.ini";
    {
        const std::string text = "[shell]\nstartup-animation=none\nclose-animation=none\nanimation=none\n";
        const int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            if (fd >= 0) ::close(fd);
            std::filesystem::remove_all(runtimeDir_);
            throw std::runtime_error("cannot write weston.ini");
        }
        ::close(fd);
    }

    Environment env = environmentWithoutDisplay();
    env["DISPLAY"] = xDisplay;
    env["XDG_RUNTIME_DIR"] = runtimeDir_.string();
    // Weston 10's headless backend has no seat, which SDL 2.26 does not
    // survive; the X11 backend brings one.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{programPath("weston"), "--backend=x11-backend.so", "--use-pixman", "--idle-time=0",
                                 "--config=" + config.string(), "--socket=" + socket_,
                                 "--scale=" + std::to_string(scale),
                                 // Units: by default, at scale 2 the window still fits Xvfb's screen.
                                 "--width=" + std::to_string(width), "--height=" + std::to_string(height)},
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

Mutter::Mutter(const std::string& xDisplay, const std::string& mode, int scale) {
    if (!haveProgram("mutter") || !haveProgram("dbus-run-session"))
        throw std::runtime_error("mutter or dbus-run-session is not installed");
    std::string dir = (std::filesystem::temp_directory_path() / "velquor-mutter-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
    ::chmod(dir.c_str(), 0700);
    runtimeDir_ = dir;
    socket_ = "velquor-mutter-" + std::to_string(::getpid());
    // No animations (windows zooming in as they map): what is on screen is
    // what the clients last committed, as under Weston. The desktop's own
    // setting is written for mutter's preferences, but the default plugin
    // (the one that animates without gnome-shell) reads no setting at all:
    // its map effect is off only with MUTTER_DEBUG_DISABLE_ANIMATIONS=1.
    std::filesystem::create_directories(runtimeDir_ / "config" / "glib-2.0" / "settings");
    {
        const auto keyfile = runtimeDir_ / "config" / "glib-2.0" / "settings" / "keyfile";
        const std::string text = "[org/gnome/desktop/interface]\nenable-animations=false\n";
        const int fd = ::open(keyfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            if (fd >= 0) ::close(fd);
            std::error_code ec;
            std::filesystem::remove_all(runtimeDir_, ec);
            throw std::runtime_error("cannot write mutter's settings");
        }
        ::close(fd);
    }

    Environment env = environmentWithoutDisplay();
    env["DISPLAY"] = xDisplay;
    env["XDG_RUNTIME_DIR"] = runtimeDir_.string();
    env["XDG_CONFIG_HOME"] = (runtimeDir_ / "config").string();
    env["HOME"] = runtimeDir_.string();
    env["GSETTINGS_BACKEND"] = "keyfile";
    env["MUTTER_DEBUG_DISABLE_ANIMATIONS"] = "1";
    env["MUTTER_DEBUG_DUMMY_MODE_SPECS"] = mode;
    env["MUTTER_DEBUG_DUMMY_MONITOR_SCALES"] = std::to_string(scale);
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{programPath("dbus-run-session"), "--",
                                                                      programPath("mutter"), "--nested", "--wayland",
                                                                      "--no-x11", "--wayland-display=" + socket_},
                                             env);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!socketAccepts(runtimeDir_ / socket_)) {
        std::error_code ec;
        if (!server_->running() || std::chrono::steady_clock::now() >= deadline) {
            const std::string log = server_->err();
            fixtures::stop(server_);
            std::filesystem::remove_all(runtimeDir_, ec);
            throw std::runtime_error("mutter did not start: " + log);
        }
        std::this_thread::sleep_for(10ms);
    }
}

Mutter::~Mutter() {
    // mutter first, and until it is gone: dbus-run-session can end before
    // its child, whose X window (titled as every mutter's is) would then
    // linger for the next mutter's window to be mistaken for.
    if (const pid_t pid = mutterPid(); pid > 0) {
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (runningProcess(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (runningProcess(pid)) ::kill(pid, SIGKILL);
    }
    fixtures::stop(server_);
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir_, ec);
}

pid_t Mutter::mutterPid() const {
    if (!server_) return 0;
    // dbus-run-session's children: the bus, and mutter.
    std::ifstream children("/proc/" + std::to_string(server_->pid()) + "/task/" + std::to_string(server_->pid()) +
                           "/children");
    pid_t child = 0;
    while (children >> child) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "mutter") return child;
    }
    return 0;
}

void Mutter::kill() {
    if (const pid_t pid = mutterPid(); pid > 0) ::kill(pid, SIGKILL);
}

Sway::Sway(int width, int height, const std::vector<std::string>& scales) {
    if (!haveProgram("sway")) throw std::runtime_error("sway is not installed");
    std::string dir = (std::filesystem::temp_directory_path() / "velquor-sway-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
    runtimeDir_ = dir;
    const bool root = ::geteuid() == 0;
    const passwd* user = root ? ::getpwnam("nobody") : nullptr;
    if (root && user == nullptr) {
        std::filesystem::remove_all(runtimeDir_);
        throw std::runtime_error("no user \"nobody\" to run sway as");
    }

    std::string config = "default_border none\ndefault_floating_border none\n"
                         "for_window [app_id=\"velquor\"] floating enable\n";
    for (std::size_t i = 0; i < scales.size(); ++i)
        config += "output HEADLESS-" + std::to_string(i + 1) + " resolution " + std::to_string(width) + "x" +
                  std::to_string(height) + " position " + std::to_string(i * static_cast<std::size_t>(width)) +
                  " 0 scale " + scales[i] + "\n";
    const auto configPath = runtimeDir_ / "config";
    {
        const int fd = ::open(configPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, config.data(), config.size()) != static_cast<ssize_t>(config.size()))
            throw std::runtime_error("cannot write the sway configuration");
        ::close(fd);
    }
    ::chmod(runtimeDir_.c_str(), 0700);
    if (root) {
        ::chown(runtimeDir_.c_str(), user->pw_uid, user->pw_gid);
        ::chown(configPath.c_str(), user->pw_uid, user->pw_gid);
    }

    Environment env = environmentWithoutDisplay();
    env["XDG_RUNTIME_DIR"] = runtimeDir_.string();
    env["HOME"] = runtimeDir_.string();
    env["WLR_BACKENDS"] = "headless";
    env["WLR_RENDERER"] = "pixman";
    env["WLR_LIBINPUT_NO_DEVICES"] = "1";
    env["WLR_HEADLESS_OUTPUTS"] = std::to_string(scales.size());
    std::vector<std::string> argv;
    if (root)
        argv = {programPath("setpriv"), "--reuid=" + std::to_string(user->pw_uid),
                "--regid=" + std::to_string(user->pw_gid), "--clear-groups",
                // Changing the user clears the death signal; setpriv sets it again.
                "--pdeathsig=KILL"};
    argv.insert(argv.end(), {programPath("sway"), "--config", configPath.string()});
    server_ = std::make_unique<ChildProcess>(argv, env);

    // Its compositor socket (wayland-N) and its IPC socket, once both accept.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(runtimeDir_, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("wayland-") && !name.ends_with(".lock") && socketAccepts(entry.path())) socket_ = name;
            if (name.starts_with("sway-ipc.") && socketAccepts(entry.path())) ipcSocket_ = entry.path().string();
        }
        if (!socket_.empty() && !ipcSocket_.empty()) break;
        if (!server_->running() || std::chrono::steady_clock::now() >= deadline) {
            const std::string log = server_->err();
            fixtures::stop(server_);
            std::filesystem::remove_all(runtimeDir_, ec);
            throw std::runtime_error("sway did not start: " + log);
        }
        std::this_thread::sleep_for(10ms);
    }
}

Sway::~Sway() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir_, ec);
}

void Sway::stop() {
    if (!server_) return;
    server_->stop(0ms);
    server_.reset();
}

Environment Sway::clientEnvironment() const {
    Environment env = environmentWithoutDisplay();
    env["XDG_RUNTIME_DIR"] = runtimeDir_.string();
    env["WAYLAND_DISPLAY"] = socket_;
    env["SWAYSOCK"] = ipcSocket_;
    return env;
}

std::string Sway::message(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{programPath("swaymsg"), "--socket", ipcSocket_};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess swaymsg(argv, clientEnvironment());
    const auto done = swaymsg.finish(kStartTimeout);
    return done ? done->out : std::string();
}

std::string Sway::screenshotPpm(const std::string& output) const {
    ChildProcess grim({programPath("grim"), "-t", "ppm", "-o", output, "-"}, clientEnvironment());
    const auto done = grim.finish(kStartTimeout);
    return done && done->exited && done->code == 0 ? done->out : std::string();
}

KWin::KWin(const std::string& xDisplay, int width, int height, const std::string& scale) {
    const std::string installed = programPath("kwin_wayland");
    if (installed.empty()) throw std::runtime_error("kwin_wayland is not installed");
    std::string dir = (std::filesystem::temp_directory_path() / "velquor-kwin-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
    ::chmod(dir.c_str(), 0700);
    runtimeDir_ = dir;
    socket_ = "velquor-kwin-" + std::to_string(::getpid());
    const auto binary = runtimeDir_ / "kwin_wayland";
    std::error_code ec;
    std::filesystem::copy_file(installed, binary, ec);
    if (ec) {
        std::filesystem::remove_all(runtimeDir_, ec);
        throw std::runtime_error("cannot copy kwin_wayland: " + ec.message());
    }

    Environment env = environmentWithoutDisplay();
    env["DISPLAY"] = xDisplay;
    env["XDG_RUNTIME_DIR"] = runtimeDir_.string();
    env["HOME"] = runtimeDir_.string(); // no user's KWin settings
    // KWin 6 sizes its window by --scale but gives the output the scale its
    // output settings name, 1 for an output it has never seen: the scale is
    // named there too, for the one output of the X11 backend. KWin 5 reads
    // --scale alone and this file not at all.
    std::filesystem::create_directories(runtimeDir_ / ".config", ec);
    std::ofstream(runtimeDir_ / ".config" / "kwinoutputconfig.json")
        << R"([{"name": "outputs", "data": [{"connectorName": "X11-1", "scale": )" << scale
        << R"(}]}, {"name": "setups", "data": [{"lidClosed": false, "outputs": [{"enabled": true, )"
           R"("outputIndex": 0, "position": {"x": 0, "y": 0}, "priority": 0}]}]}])";
    // KWin 6 centres a new window, which at a fractional scale may put it
    // between the output's pixels, where KWin resamples whatever it shows; a
    // window cannot move itself. A rule puts the viewer's at a point on the
    // pixel grid of every scale the tests set (steps of 4 units).
    std::ofstream(runtimeDir_ / ".config" / "kwinrulesrc")
        << "[General]\ncount=1\nrules=1\n\n[1]\nDescription=velquor\nwmclass=velquor\nwmclassmatch=1\n"
           "position=40,40\npositionrule=2\n";
    {
        ChildProcess version({binary.string(), "--version"}, env);
        version.wait(kStartTimeout);
        const std::string out = version.out();
        if (const auto at = out.find("kwin "); at != std::string::npos) majorVersion_ = std::atoi(out.c_str() + at + 5);
    }
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{binary.string(), "--x11-display", xDisplay, "--socket", socket_, "--width",
                                 std::to_string(width), "--height", std::to_string(height), "--scale", scale,
                                 "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"},
        env);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!socketAccepts(runtimeDir_ / socket_)) {
        if (!server_->running() || std::chrono::steady_clock::now() >= deadline) {
            const std::string log = server_->err();
            fixtures::stop(server_);
            std::filesystem::remove_all(runtimeDir_, ec);
            throw std::runtime_error("kwin_wayland did not start: " + log);
        }
        std::this_thread::sleep_for(10ms);
    }
}

KWin::~KWin() {
    fixtures::stop(server_);
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir_, ec);
}

// KWin 5 names its socket in the title, KWin 6 no longer does (each test's
// KWin has an X server of its own, so the title alone still finds it).
std::string KWin::outputWindowTitle() const {
    const std::string socket = majorVersion_ >= 6 ? "" : " (" + socket_ + ")";
    return "KDE Wayland Compositor" + socket + " - Press right control key to grab input";
}

} // namespace fixtures
