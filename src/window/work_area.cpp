#include "window/work_area.hpp"

namespace velquor {

const xdg_surface_listener WorkAreaProbe::kSurfaceListener = {
    // Not acknowledged: the toplevel goes without ever being shown.
    .configure = [](void* data, xdg_surface*,
                    std::uint32_t) noexcept { static_cast<WorkAreaProbe*>(data)->configured_ = true; },
};

const xdg_toplevel_listener WorkAreaProbe::kToplevelListener = {
    .configure = [](void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) noexcept {},
    .close = [](void*, xdg_toplevel*) noexcept {},
    // Sent before the configure it belongs to; 0 x 0 is "no bounds known".
    .configure_bounds =
        [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height) noexcept {
            if (width > 0 && height > 0) static_cast<WorkAreaProbe*>(data)->bounds_ = WorkAreaSize{width, height};
        },
    .wm_capabilities = [](void*, xdg_toplevel*, wl_array*) noexcept {},
};

std::unique_ptr<WorkAreaProbe> WorkAreaProbe::send(wl_compositor* compositor, xdg_wm_base* shell) {
    if (shell == nullptr || xdg_wm_base_get_version(shell) < XDG_TOPLEVEL_CONFIGURE_BOUNDS_SINCE_VERSION)
        return nullptr;
    std::unique_ptr<WorkAreaProbe> probe(new WorkAreaProbe());
    probe->surface_.reset(wl_compositor_create_surface(compositor));
    probe->shellSurface_.reset(xdg_wm_base_get_xdg_surface(shell, probe->surface_.get()));
    xdg_surface_add_listener(probe->shellSurface_.get(), &kSurfaceListener, probe.get());
    probe->toplevel_.reset(xdg_surface_get_toplevel(probe->shellSurface_.get()));
    xdg_toplevel_add_listener(probe->toplevel_.get(), &kToplevelListener, probe.get());
    wl_surface_commit(probe->surface_.get());
    return probe;
}

WorkAreaProbe::~WorkAreaProbe() = default;

std::optional<WorkAreaSize> WorkAreaProbe::bounds(wl_display* display) {
    while (!configured_)
        if (wl_display_dispatch(display) < 0) return std::nullopt;
    return bounds_;
}

} // namespace velquor
