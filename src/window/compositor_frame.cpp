// The window's toplevel through xdg-shell, framed by the compositor
// (xdg-decoration in server-side mode).
#include "window/window_frame.hpp"

namespace velquor {
namespace {

class CompositorFrame final : public WindowFrame {
public:
    CompositorFrame(WaylandConnection& connection, wl_surface* content, const std::string& title, Owner& owner)
        : owner_(owner) {
        WaylandGlobals& g = connection.globals();
        surface_.reset(xdg_wm_base_get_xdg_surface(g.shell.get(), content));
        xdg_surface_add_listener(surface_.get(), &kSurfaceListener, this);
        toplevel_.reset(xdg_surface_get_toplevel(surface_.get()));
        xdg_toplevel_add_listener(toplevel_.get(), &kToplevelListener, this);
        xdg_toplevel_set_title(toplevel_.get(), title.c_str());
        xdg_toplevel_set_app_id(toplevel_.get(), kAppId);
        decoration_.reset(zxdg_decoration_manager_v1_get_toplevel_decoration(g.decorations.get(), toplevel_.get()));
        zxdg_toplevel_decoration_v1_add_listener(decoration_.get(), &kDecorationListener, this);
        zxdg_toplevel_decoration_v1_set_mode(decoration_.get(), ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
        // The first commit, without a buffer, asks for the first configure.
        wl_surface_commit(content);
    }

private:
    static const xdg_surface_listener kSurfaceListener;
    static const xdg_toplevel_listener kToplevelListener;
    static const zxdg_toplevel_decoration_v1_listener kDecorationListener;

    Owner& owner_;
    bool clientSide_ = false; // the compositor's answer: the client draws the frame
    bool shown_ = false;
    int askedWidth_ = 0, askedHeight_ = 0; // from the toplevel's configure, applied with the surface's
    // Destroyed in reverse: the decoration before its toplevel, the toplevel before its surface.
    Owned<xdg_surface> surface_;
    Owned<xdg_toplevel> toplevel_;
    Owned<zxdg_toplevel_decoration_v1> decoration_;
};

const xdg_surface_listener CompositorFrame::kSurfaceListener = {
    .configure =
        [](void* data, xdg_surface* surface, std::uint32_t serial) noexcept {
            auto& frame = *static_cast<CompositorFrame*>(data);
            // Its answer comes with the first configure, before anything is
            // shown; a later change of mind (sway's "border csd") is not
            // followed: the window keeps the toplevel it is shown in.
            if (frame.clientSide_ && !frame.shown_) return frame.owner_.refuseFrame();
            frame.shown_ = true;
            const auto [width, height] = frame.owner_.sizeFor(frame.askedWidth_, frame.askedHeight_);
            xdg_surface_ack_configure(surface, serial);
            xdg_surface_set_window_geometry(surface, 0, 0, width, height);
            frame.owner_.show();
        },
};

const xdg_toplevel_listener CompositorFrame::kToplevelListener = {
    .configure =
        [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) noexcept {
            auto& frame = *static_cast<CompositorFrame*>(data);
            frame.askedWidth_ = width;
            frame.askedHeight_ = height;
        },
    .close = [](void* data, xdg_toplevel*) noexcept { static_cast<CompositorFrame*>(data)->owner_.close(); },
    .configure_bounds = [](void*, xdg_toplevel*, std::int32_t, std::int32_t) noexcept {},
    .wm_capabilities = [](void*, xdg_toplevel*, wl_array*) noexcept {},
};

const zxdg_toplevel_decoration_v1_listener CompositorFrame::kDecorationListener = {
    .configure =
        [](void* data, zxdg_toplevel_decoration_v1*, std::uint32_t mode) noexcept {
            static_cast<CompositorFrame*>(data)->clientSide_ = mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_CLIENT_SIDE;
        },
};

} // namespace

std::unique_ptr<WindowFrame> frameByCompositor(WaylandConnection& connection, wl_surface* content,
                                               const std::string& title, WindowFrame::Owner& owner) {
    const WaylandGlobals& g = connection.globals();
    if (!g.shell || !g.decorations) return nullptr;
    return std::make_unique<CompositorFrame>(connection, content, title, owner);
}

} // namespace velquor
