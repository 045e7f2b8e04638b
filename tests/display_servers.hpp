#pragma once
// Private display servers for the tests and the benchmarks: an Xvfb of
// their own and a Weston nested in it, each on a name no one else uses,
// stopped by pid at the end.

#include "child_process.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fixtures {

// Xvfb with a 1280x1024 screen (or one of the size given) at depth 24 (black root), no window
// manager, no TCP, and no reset when its last client leaves (which would
// refuse connections for a moment and forget the resources set with xrdb).
// It returns once the server accepts connections (it says so through
// -displayfd). Stopped by its pid when let go of.
class Xvfb {
public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 1024;

    // The reason when no server could be started. Without shared memory the
    // server lacks the MIT-SHM extension, as a remote display does.
    static std::expected<Xvfb, std::string> start(bool sharedMemory = true, int width = kWidth, int height = kHeight);
    // The same, throwing std::runtime_error with the reason.
    explicit Xvfb(bool sharedMemory = true, int width = kWidth, int height = kHeight);
    Xvfb(Xvfb&&) noexcept = default;
    Xvfb& operator=(Xvfb&&) noexcept = default;
    ~Xvfb();

    const std::string& display() const { return display_; } // ":N", for DISPLAY
    void stop();                                            // now: its clients lose their connections

private:
    Xvfb(std::unique_ptr<ChildProcess> server, std::string display)
        : server_(std::move(server)), display_(std::move(display)) {}
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

// Weston on its X11 backend inside an X server, drawing with pixman, at the
// given output scale, with its own XDG_RUNTIME_DIR (mode 0700) and no
// animations; its output is width x height units. The constructor returns
// once its socket accepts connections.
class Weston {
public:
    Weston(const std::string& xDisplay, int scale, int width = 600, int height = 400);
    ~Weston();
    const std::string& socket() const { return socket_; }
    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }
    bool running() { return server_->running(); }
    // The title of the X window Weston shows its output in.
    static constexpr const char* kOutputWindowTitle = "Weston Compositor - screen0";

private:
    std::filesystem::path runtimeDir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> server_;
};

// KWin (kwin_wayland) in a window of an X server, drawing its output of
// width x height units at a fractional scale ("1.25") with
// wp_fractional_scale_v1, with its own XDG_RUNTIME_DIR. It runs as a copy
// of its binary: Debian gives kwin_wayland a file capability
// (cap_sys_resource) that containers refuse to grant, so executing the
// installed file fails there; KWin does without it. The constructor returns
// once its socket accepts connections.
class KWin {
public:
    KWin(const std::string& xDisplay, int width, int height, const std::string& scale);
    ~KWin();
    KWin(const KWin&) = delete;
    KWin& operator=(const KWin&) = delete;
    const std::string& socket() const { return socket_; }
    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }
    // The title of the X window KWin shows its output in.
    std::string outputWindowTitle() const;

private:
    std::filesystem::path runtimeDir_;
    std::string socket_;
    int majorVersion_ = 0; // from kwin_wayland --version ("kwin 6.3.6")
    std::unique_ptr<ChildProcess> server_;
};

// mutter (GNOME's compositor, without Xwayland) nested in an X server: one
// monitor of the mode given ("2600x1400") at a whole scale, its physical
// pixels shown in an X window of the mode's size. It runs under a session
// bus of its own (dbus-run-session), its settings in a keyfile
// (GSETTINGS_BACKEND=keyfile) under a private XDG_CONFIG_HOME, animations
// off, with its own XDG_RUNTIME_DIR. The constructor returns once its socket accepts.
class Mutter {
public:
    Mutter(const std::string& xDisplay, const std::string& mode, int scale);
    ~Mutter();
    Mutter(const Mutter&) = delete;
    Mutter& operator=(const Mutter&) = delete;
    const std::string& socket() const { return socket_; }
    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }
    bool running() { return server_ && server_->running(); }
    // mutter itself killed (SIGKILL) at once: its clients lose their connections.
    void kill();
    // The title of the X window mutter shows its monitor in.
    static constexpr const char* kOutputWindowTitle = "mutter";

private:
    pid_t mutterPid() const; // 0 when it is not running
    std::filesystem::path runtimeDir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> server_; // dbus-run-session, mutter its child
};

// sway on wlroots' headless backend (no screen, no input devices, the
// pixman renderer): outputs HEADLESS-1, HEADLESS-2, ... of `width` x
// `height` pixels, each at the scale given for it ("1.25"). Windows of the
// app id "velquor" float at the size they ask for, without borders. sway
// refuses to run as root: under root it runs as the user "nobody" (through
// setpriv), with a runtime directory that user owns; root still reaches its
// sockets. The constructor returns once the compositor and its IPC socket
// accept connections; the compositor is stopped by its pid.
class Sway {
public:
    Sway(int width, int height, const std::vector<std::string>& scales);
    ~Sway();
    Sway(const Sway&) = delete;
    Sway& operator=(const Sway&) = delete;

    const std::string& socket() const { return socket_; } // for WAYLAND_DISPLAY
    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }
    bool running() { return server_ && server_->running(); }
    void stop(); // at once (SIGKILL): its clients lose their connections

    // What swaymsg answers to the arguments ("-t", "get_tree"; or a command).
    std::string message(const std::vector<std::string>& args) const;
    // The output's pixels as grim takes them: a binary PPM (P6), empty when
    // grim failed.
    std::string screenshotPpm(const std::string& output) const;

private:
    Environment clientEnvironment() const;
    std::filesystem::path runtimeDir_;
    std::string socket_;
    std::string ipcSocket_;
    std::unique_ptr<ChildProcess> server_;
};

} // namespace fixtures
