#pragma once
// A connection to a Wayland compositor and the globals the window uses.

#include "window/wayland_handles.hpp"
#include "window/wayland_outputs.hpp"
#include "window/work_area.hpp"

#include <fractional-scale-v1-client-protocol.h>
#include <viewporter-client-protocol.h>
#include <wayland-client.h>
#include <xdg-output-unstable-v1-client-protocol.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace velquor {

struct WaylandGlobals {
    // Required.
    Owned<wl_compositor> compositor;
    Owned<wl_subcompositor> subcompositor;
    Owned<wl_shm> shm;
    Owned<wp_viewporter> viewporter;
    // Used where offered: the window's own toplevel with the compositor's
    // frame needs both of the first two.
    Owned<xdg_wm_base> shell;
    Owned<zxdg_decoration_manager_v1> decorations;
    Owned<wp_fractional_scale_manager_v1> fractionalScale;
    Owned<zxdg_output_manager_v1> outputDescriptions;
    WaylandOutputs outputs;
    // gtk_shell1 announced: GNOME's own protocol with GTK, which mutter
    // alone offers (KWin, sway and Weston do not), so the compositor is
    // mutter. Never bound.
    bool mutter = false;
};

class WaylandConnection {
public:
    // The compositor named by WAYLAND_SOCKET or WAYLAND_DISPLAY, else the
    // socket of that name in XDG_RUNTIME_DIR (chooseDisplay), or the reason
    // when it cannot be reached or lacks what the window needs.
    static std::expected<std::unique_ptr<WaylandConnection>, std::string> open(const std::string& scannedSocket);

    wl_display* display() const { return display_.get(); }
    WaylandGlobals& globals() { return *globals_; }
    const std::string& name() const { return name_; }

    // Under mutter, the largest window it grants without maximizing it
    // (work_area.hpp), asked for when the connection opened; none elsewhere,
    // or where mutter said none. Waits for mutter's answer the first time.
    std::optional<WorkAreaSize> workArea();

    // Why the connection broke, once libwayland has said it did: the
    // compositor went away, or it ended the connection over a protocol error.
    std::string breakage() const;

private:
    WaylandConnection() = default;
    std::string name_;
    Owned<wl_display> display_; // last to go
    Owned<wl_registry> registry_;
    std::unique_ptr<WaylandGlobals> globals_;
    std::unique_ptr<WorkAreaProbe> workAreaProbe_; // until its answer is read
    std::optional<WorkAreaSize> workArea_;
};

} // namespace velquor
