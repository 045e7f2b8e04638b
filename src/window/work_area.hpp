#pragma once
// How large a window mutter lets be before it maximizes it: the bounds it
// sends with a toplevel's first configure (xdg_toplevel.configure_bounds,
// xdg_wm_base version 4 and later), heard on a toplevel of the viewer's own
// that is never shown.
//
// mutter maximizes a new window larger than those bounds (its work area),
// and says so only after the window's first commit at its own size: a
// preview larger than the screen would first be drawn (its frame, its
// shadow, 68 MiB of it at 4096 units) at a size never shown, and mutter
// would take the longer to answer. libdecor, which frames the window there,
// hears the bounds but passes none to its client; so they are heard before
// libdecor starts.

#include "window/wayland_handles.hpp"

#include <memory>
#include <optional>

namespace velquor {

struct WorkAreaSize {
    int width = 0; // units
    int height = 0;
};

class WorkAreaProbe {
public:
    // A toplevel without a buffer, committed to ask for its first
    // configure; the answer is read later, while nothing waits for it.
    // None where the shell is older than version 4.
    static std::unique_ptr<WorkAreaProbe> send(wl_compositor* compositor, xdg_wm_base* shell);
    WorkAreaProbe(const WorkAreaProbe&) = delete;
    WorkAreaProbe& operator=(const WorkAreaProbe&) = delete;
    ~WorkAreaProbe();

    // Waits for the first configure; the bounds it carried, or none (none
    // sent, or the connection broke).
    std::optional<WorkAreaSize> bounds(wl_display* display);

private:
    WorkAreaProbe() = default;
    static const xdg_surface_listener kSurfaceListener;
    static const xdg_toplevel_listener kToplevelListener;

    bool configured_ = false;
    std::optional<WorkAreaSize> bounds_;
    // Destroyed in reverse: the toplevel, its xdg_surface, then the surface.
    Owned<wl_surface> surface_;
    Owned<xdg_surface> shellSurface_;
    Owned<xdg_toplevel> toplevel_;
};

} // namespace velquor
