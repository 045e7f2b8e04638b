#pragma once
// Which display server a run shows itself on, the window and the file
// dialog alike: decided once from the environment as the desktop session
// sets it, so that `ssh -X` and `WAYLAND_DISPLAY= velquor` reach the X server
// even where the same user's Wayland desktop runs on the machine.

#include <functional>
#include <optional>
#include <string>

namespace velquor {

// The variables the choice reads; an empty value counts as unset, as the
// desktop's own programs take it.
struct DisplayEnvironment {
    std::string waylandDisplay; // WAYLAND_DISPLAY
    std::string waylandSocket;  // WAYLAND_SOCKET: a connected socket handed over by our parent
    std::string display;        // DISPLAY
    std::string runtimeDir;     // XDG_RUNTIME_DIR

    static DisplayEnvironment current();
};

enum class DisplayServer { wayland, x11 };

struct DisplayChoice {
    DisplayServer server = DisplayServer::x11;
    // Wayland only: the socket in the runtime directory the scan found; empty
    // when the environment names the compositor (libwayland reads it there).
    std::string scannedSocket;
    // X11 only: DISPLAY names a host ("localhost:10.0" under ssh -X), so the
    // X server is reached over the network, not on this machine's desktop.
    bool remoteX11 = false;

    bool operator==(const DisplayChoice&) const = default;
};

// The first "wayland-*" socket in the directory, in name order, that
// accepts a connection (a compositor that has gone leaves its socket behind).
std::optional<std::string> firstLiveWaylandSocket(const std::string& runtimeDir);

using WaylandScan = std::function<std::optional<std::string>(const std::string& runtimeDir)>;

// Wayland when WAYLAND_SOCKET or WAYLAND_DISPLAY is set; X11 when DISPLAY
// is; only when neither is, the runtime directory is scanned for a live
// compositor (a session started without the variables), and X11 is the
// answer when none is found (the X11 side then says that no display is
// named). The scan is called in that case alone.
DisplayChoice chooseDisplay(const DisplayEnvironment& env, const WaylandScan& scan = firstLiveWaylandSocket);

} // namespace velquor
