// The preview window on Wayland, on libwayland-client; its frame is the
// compositor's or libdecor's (window_frame.hpp).
//
// The window's content surface shows white: a single white pixel stretched
// over the content area by a viewport. The picture is a subsurface at its
// top-left corner whose buffer is the picture's own memory, shared with the
// compositor through wl_shm; its viewport makes one buffer pixel one screen
// pixel at the scale the window is shown at.
#include "window/display.hpp"

#include "common/error_text.hpp"
#include "window/drawable_form.hpp"
#include "window/picture_grid.hpp"
#include "window/wayland_connection.hpp"
#include "window/wayland_handles.hpp"
#include "window/window_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace velquor {
namespace {

// wl_shm's XRGB8888: 32-bit little-endian values, blue in the low byte.
constexpr PixelLayout kXrgb{16, 8, 0, 0xff000000u, std::endian::little};
constexpr std::uint32_t kWhite = 0xffffffffu;

using Surface = Owned<wl_surface>;
using Subsurface = Owned<wl_subsurface>;
using Viewport = Owned<wp_viewport>;
using Buffer = Owned<wl_buffer>;
using Pool = Owned<wl_shm_pool>;
using FractionalScale = Owned<wp_fractional_scale_v1>;

class PreviewWindow final : private WindowFrame::Owner {
public:
    PreviewWindow(WaylandConnection& connection, DrawablePicture& picture) : connection_(connection), picture_(picture) {}
    PreviewWindow(const PreviewWindow&) = delete;
    PreviewWindow& operator=(const PreviewWindow&) = delete;

    WindowEnd run(const WindowRequest& request);

private:
    std::pair<int, int> sizeFor(int width, int height) noexcept override {
        // No size: the window's own choice, the size it has.
        if (width > 0 && height > 0) {
            contentWidth_ = width;
            contentHeight_ = height;
        }
        return {contentWidth_, contentHeight_};
    }
    void show() noexcept override {
        configured_ = true;
        present();
    }
    void close() noexcept override { closed_ = true; }
    void refuseFrame() noexcept override { frameRefused_ = true; }
    void fail(std::string text) noexcept override {
        if (failure_.empty()) failure_ = std::move(text);
    }

    std::expected<void, std::string> frameWithLibdecor(const std::string& title);

    std::expected<void, std::string> createSurfaces();
    std::expected<Buffer, std::string> whiteBuffer();
    int scale120() const noexcept {
        return preferredScale_ > 0 ? preferredScale_ : connection_.globals().outputs.scale120();
    }
    void present() noexcept;

    static const wl_surface_listener kSurfaceListener;
    static const wp_fractional_scale_v1_listener kFractionalScaleListener;

    WaylandConnection& connection_;
    DrawablePicture& picture_;
    int contentWidth_ = 0; // units
    int contentHeight_ = 0;
    int preferredScale_ = 0; // from wp_fractional_scale_v1, in 120ths
    int presentedScale_ = 0;
    bool configured_ = false;
    bool closed_ = false;
    bool frameRefused_ = false;
    std::string failure_;
    RowLayout layout_; // how the picture's memory is laid out now

    // Destroyed in reverse: the frame before the surface it frames, buffers after the surfaces showing them.
    Pool pool_;
    Buffer pictureBuffer_;
    Buffer white_;
    Surface content_;
    Surface pictureSurface_;
    Subsurface subsurface_;
    Viewport contentViewport_;
    Viewport pictureViewport_;
    FractionalScale fractionalScale_;
    std::unique_ptr<WindowFrame> frame_;
};

const wl_surface_listener PreviewWindow::kSurfaceListener = {
    .enter = [](void* data, wl_surface*, wl_output* output) noexcept {
        static_cast<PreviewWindow*>(data)->connection_.globals().outputs.entered(output);
    },
    .leave = [](void* data, wl_surface*, wl_output* output) noexcept {
        static_cast<PreviewWindow*>(data)->connection_.globals().outputs.left(output);
    },
};

const wp_fractional_scale_v1_listener PreviewWindow::kFractionalScaleListener = {
    .preferred_scale = [](void* data, wp_fractional_scale_v1*, std::uint32_t scale) noexcept {
        if (scale > 0) static_cast<PreviewWindow*>(data)->preferredScale_ = static_cast<int>(scale);
    },
};

// White to stretch over the content area: the compositor's single white
// pixel where it offers one, else a white pixel of our own.
std::expected<Buffer, std::string> PreviewWindow::whiteBuffer() {
    WaylandGlobals& g = connection_.globals();
    if (g.singlePixel)
        return Buffer(wp_single_pixel_buffer_manager_v1_create_u32_rgba_buffer(g.singlePixel.get(), UINT32_MAX,
                                                                               UINT32_MAX, UINT32_MAX, UINT32_MAX));
    const int fd = ::memfd_create("velquor-white", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected("memfd_create: " + systemReason(errno));
    if (::write(fd, &kWhite, sizeof kWhite) != static_cast<ssize_t>(sizeof kWhite)) {
        const int error = errno;
        ::close(fd);
        return std::unexpected("write: " + systemReason(error));
    }
    // libwayland sends a duplicate of the descriptor; the compositor keeps
    // the memory mapped.
    Pool pool(wl_shm_create_pool(g.shm.get(), fd, sizeof kWhite));
    ::close(fd);
    return Buffer(wl_shm_pool_create_buffer(pool.get(), 0, 1, 1, 4, WL_SHM_FORMAT_XRGB8888));
}

std::expected<void, std::string> PreviewWindow::createSurfaces() {
    WaylandGlobals& g = connection_.globals();
    content_.reset(wl_compositor_create_surface(g.compositor.get()));
    pictureSurface_.reset(wl_compositor_create_surface(g.compositor.get()));
    subsurface_.reset(wl_subcompositor_get_subsurface(g.subcompositor.get(), pictureSurface_.get(), content_.get()));
    wl_subsurface_set_position(subsurface_.get(), 0, 0);
    contentViewport_.reset(wp_viewporter_get_viewport(g.viewporter.get(), content_.get()));
    pictureViewport_.reset(wp_viewporter_get_viewport(g.viewporter.get(), pictureSurface_.get()));
    wl_surface_add_listener(content_.get(), &kSurfaceListener, this);
    if (g.fractionalScale) {
        fractionalScale_.reset(wp_fractional_scale_manager_v1_get_fractional_scale(g.fractionalScale.get(), content_.get()));
        wp_fractional_scale_v1_add_listener(fractionalScale_.get(), &kFractionalScaleListener, this);
    }
    auto white = whiteBuffer();
    if (!white) return std::unexpected(white.error());
    white_ = std::move(*white);
    pool_.reset(
        wl_shm_create_pool(g.shm.get(), picture_.pixels.fd(), static_cast<std::int32_t>(picture_.pixels.size())));
    return {};
}

// Lays the picture out for the scale the window is shown at (padded to the
// scale's pixel grid) and shows it, cut at the content area's edges, on the
// white content area.
void PreviewWindow::present() noexcept {
    const int scale = scale120();
    const GridPlacement place = placeOnGrid(picture_.width, picture_.height, scale);
    Buffer replaced;
    if (!pictureBuffer_ || place.bufferWidth != layout_.width || place.bufferHeight != layout_.height) {
        const std::size_t bytes = std::size_t{place.bufferWidth} * place.bufferHeight * 4;
        if (bytes > picture_.pixels.size()) {
            if (auto grown = picture_.pixels.grow(bytes); !grown) return fail(grown.error());
            wl_shm_pool_resize(pool_.get(), static_cast<std::int32_t>(bytes));
        }
        const RowLayout to{place.bufferWidth, place.bufferHeight};
        restride(reinterpret_cast<std::uint32_t*>(picture_.pixels.data()), picture_.width, picture_.height, layout_, to,
                 kWhite);
        layout_ = to;
        replaced = std::exchange(
            pictureBuffer_, Buffer(wl_shm_pool_create_buffer(pool_.get(), 0, static_cast<std::int32_t>(to.width),
                                                             static_cast<std::int32_t>(to.height),
                                                             static_cast<std::int32_t>(to.width * 4),
                                                             WL_SHM_FORMAT_XRGB8888)));
        wl_surface_attach(pictureSurface_.get(), pictureBuffer_.get(), 0, 0);
        wl_surface_damage(pictureSurface_.get(), 0, 0, INT32_MAX, INT32_MAX);
    }
    // Cut off where the content area ends; the part shown still maps one
    // buffer pixel to one screen pixel.
    const int width = std::min(place.surfaceWidth, contentWidth_);
    const int height = std::min(place.surfaceHeight, contentHeight_);
    const auto pixels = [scale](int units) {
        return static_cast<wl_fixed_t>(std::int64_t{units} * scale * 256 / 120);
    };
    wp_viewport_set_source(pictureViewport_.get(), 0, 0, pixels(width), pixels(height));
    wp_viewport_set_destination(pictureViewport_.get(), width, height);
    wl_surface_commit(pictureSurface_.get());

    wl_surface_attach(content_.get(), white_.get(), 0, 0);
    wl_surface_damage(content_.get(), 0, 0, INT32_MAX, INT32_MAX);
    wp_viewport_set_destination(contentViewport_.get(), contentWidth_, contentHeight_);
    wl_surface_commit(content_.get());
    presentedScale_ = scale;
}

WindowEnd PreviewWindow::run(const WindowRequest& request) {
    contentWidth_ = request.width;
    contentHeight_ = request.height;
    layout_ = {picture_.width, picture_.height};
    if (auto created = createSurfaces(); !created) return std::unexpected(created.error());

    // The compositor's own frame where it offers one; libdecor, with its
    // plugin's libraries, only where it does not.
    frame_ = frameByCompositor(connection_, content_.get(), request.title, *this);
    if (!frame_)
        if (auto framed = frameWithLibdecor(request.title); !framed) return framed;

    // Nothing is drawn but on the compositor's word (a configure) or when
    // the window moves to an output of another scale.
    while (!closed_ && failure_.empty()) {
        if (frameRefused_) {
            frameRefused_ = false;
            frame_.reset();
            if (auto framed = frameWithLibdecor(request.title); !framed) return framed;
        }
        if (configured_ && scale120() != presentedScale_) present();
        if (wl_display_dispatch(connection_.display()) < 0) return std::unexpected(connection_.breakage());
    }
    if (!failure_.empty()) return std::unexpected(failure_);
    return {};
}

std::expected<void, std::string> PreviewWindow::frameWithLibdecor(const std::string& title) {
    auto framed = frameByLibdecor(connection_, content_.get(), title, *this);
    if (!framed) return std::unexpected(failure_.empty() ? framed.error() : failure_);
    frame_ = std::move(*framed);
    return {};
}

class WaylandDisplay final : public Display {
public:
    explicit WaylandDisplay(std::unique_ptr<WaylandConnection> connection) : connection_(std::move(connection)) {}
    WindowEnd show(const WindowRequest& request, Image&& decoded) override {
        DrawablePicture picture = toDrawableForm(std::move(decoded), kXrgb);
        PreviewWindow window(*connection_, picture);
        return window.run(request);
    }

private:
    std::unique_ptr<WaylandConnection> connection_;
};

} // namespace

std::expected<std::unique_ptr<Display>, std::string> connectWayland(const std::string& scannedSocket) {
    auto connection = WaylandConnection::open(scannedSocket);
    if (!connection) return std::unexpected(connection.error());
    return std::make_unique<WaylandDisplay>(std::move(*connection));
}

} // namespace velquor
