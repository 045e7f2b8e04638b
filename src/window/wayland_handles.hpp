/*
 * Pairs each handle type of the C libraries with its destroy function, so that an Owned pointer
 * releases its object once, when it is reset or goes out of scope. The deleters hold no state and
 * know nothing of one another: the order in which objects go is set by whoever holds them, through
 * the reverse order of member declaration. Protocol objects have to go before the wl_display they
 * came from.
 */
#pragma once
// Ownership of libwayland and libdecor objects: std::unique_ptr with the
// function that destroys each kind.

#include <fractional-scale-v1-client-protocol.h>
#include <libdecor.h>
#include <viewporter-client-protocol.h>
#include <wayland-client.h>
#include <xdg-decoration-unstable-v1-client-protocol.h>
#include <xdg-output-unstable-v1-client-protocol.h>
#include <xdg-shell-client-protocol.h>

#include <memory>

namespace velquor {

// Left undefined, so an Owned of a type not listed below fails to compile instead of calling
// delete on an opaque C object.
template <class T>
struct WaylandDelete;

template <class T>
using Owned = std::unique_ptr<T, WaylandDelete<T>>;

#define VELQUOR_WAYLAND_DELETE(T, destroy)                                                                             \
    template <>                                                                                                        \
    struct WaylandDelete<T> {                                                                                          \
        void operator()(T* object) const noexcept { destroy(object); }                                                 \
    }

VELQUOR_WAYLAND_DELETE(wl_display, wl_display_disconnect);
VELQUOR_WAYLAND_DELETE(wl_registry, wl_registry_destroy);
VELQUOR_WAYLAND_DELETE(wl_compositor, wl_compositor_destroy);
VELQUOR_WAYLAND_DELETE(wl_subcompositor, wl_subcompositor_destroy);
VELQUOR_WAYLAND_DELETE(wl_shm, wl_shm_destroy);
// A buffer made from the pool stays valid after this: the compositor keeps the memory until the
// buffers are gone too.
VELQUOR_WAYLAND_DELETE(wl_shm_pool, wl_shm_pool_destroy);
VELQUOR_WAYLAND_DELETE(wl_buffer, wl_buffer_destroy);
VELQUOR_WAYLAND_DELETE(wl_surface, wl_surface_destroy);
VELQUOR_WAYLAND_DELETE(wl_subsurface, wl_subsurface_destroy);
VELQUOR_WAYLAND_DELETE(wl_output, wl_output_destroy);
VELQUOR_WAYLAND_DELETE(wp_viewporter, wp_viewporter_destroy);
VELQUOR_WAYLAND_DELETE(wp_viewport, wp_viewport_destroy);
VELQUOR_WAYLAND_DELETE(wp_fractional_scale_manager_v1, wp_fractional_scale_manager_v1_destroy);
VELQUOR_WAYLAND_DELETE(wp_fractional_scale_v1, wp_fractional_scale_v1_destroy);
VELQUOR_WAYLAND_DELETE(zxdg_output_manager_v1, zxdg_output_manager_v1_destroy);
VELQUOR_WAYLAND_DELETE(zxdg_output_v1, zxdg_output_v1_destroy);
VELQUOR_WAYLAND_DELETE(xdg_wm_base, xdg_wm_base_destroy);
VELQUOR_WAYLAND_DELETE(xdg_surface, xdg_surface_destroy);
VELQUOR_WAYLAND_DELETE(xdg_toplevel, xdg_toplevel_destroy);
VELQUOR_WAYLAND_DELETE(zxdg_decoration_manager_v1, zxdg_decoration_manager_v1_destroy);
VELQUOR_WAYLAND_DELETE(zxdg_toplevel_decoration_v1, zxdg_toplevel_decoration_v1_destroy);
// Drops one reference; the context goes with the last one.
VELQUOR_WAYLAND_DELETE(libdecor, libdecor_unref);
VELQUOR_WAYLAND_DELETE(libdecor_frame, libdecor_frame_unref);

#undef VELQUOR_WAYLAND_DELETE

} // namespace velquor
