// The preview window on Wayland, on libwayland-client; its frame is the
// compositor's or libdecor's (window_frame.hpp).
//
// The window's content surface shows white: a small white buffer, a part of
// it cut by its viewport's source rectangle and stretched over the content
// area. A subsurface over it shows the same white, and the picture is that
// white's subsurface at its top-left corner, whose buffer is the picture's
// own memory, shared with the compositor (wayland_picture.hpp); its viewport
// makes one buffer pixel one screen pixel at the scale the window is shown
// at (output_scale.hpp).
//
// The white is shown twice because libdecor's plugins make their surfaces
// (the shadow, the title bar) as subsurfaces of the content surface, each
// new one above all its siblings, and at a fractional scale the shadow
// reaches into the content area by a row of pixels or more. Nor can the
// window name those surfaces to be placed above them: its white subsurface
// (and the picture with it) is made anew after libdecor's, a new subsurface
// being the top-most.
//
// What the compositor says of where the window is and at which scale, it
// may say of any surface alone: a compositor that tells a surface only
// where it can be seen (wlroots' scene graph, under sway 1.9 and later)
// tells the surfaces below nothing while the opaque picture covers them
// all, as it does wherever the content area is the picture's size. So all
// three surfaces are listened to.
#include "window/display.hpp"

#include "common/error_text.hpp"
#include "window/drawable_form.hpp"
#include "window/output_scale.hpp"
#include "window/picture_grid.hpp"
#include "window/wayland_connection.hpp"
#include "window/wayland_handles.hpp"
#include "window/wayland_picture.hpp"
#include "window/window_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace velquor {
namespace {

// wl_shm's XRGB8888: 32-bit little-endian values, blue in the low byte.
constexpr PixelLayout kXrgb{16, 8, 0, 0xff000000u, std::endian::little};

// The white buffer's side. Its viewport's source rectangle starts one pixel
// in and is the content area's pixels divided by a power of two, at most
// 256 of them: a stretch a compositor's fixed-point renderer (pixman's
// 16.16, for one) holds exactly, where one pixel stretched over thousands
// ends a few short; and sampling between pixels finds white on every side.
constexpr int kWhiteSide = 258;
constexpr int kWhiteStretchLimit = kWhiteSide - 2;

using Surface = Owned<wl_surface>;
using Subsurface = Owned<wl_subsurface>;
using Viewport = Owned<wp_viewport>;
using Buffer = Owned<wl_buffer>;
using Pool = Owned<wl_shm_pool>;
using FractionalScale = Owned<wp_fractional_scale_v1>;

class PreviewWindow final : private WindowFrame::Owner {
public:
    PreviewWindow(WaylandConnection& connection, DrawablePicture& picture, LibdecorStart* libdecorStarted)
        : connection_(connection), picture_(picture), libdecorStarted_(libdecorStarted) {}
    PreviewWindow(const PreviewWindow&) = delete;
    PreviewWindow& operator=(const PreviewWindow&) = delete;

    WindowEnd run(const WindowRequest& request);

private:
    std::pair<int, int> sizeFor(int width, int height) noexcept override {
        // A side of 0 is the window's own choice: the size it has.
        if (width > 0) contentWidth_ = width;
        if (height > 0) contentHeight_ = height;
        if (!configured_) fitWorkArea(width <= 0, height <= 0);
        capContentSize();
        return {contentWidth_, contentHeight_};
    }
    void show() noexcept override {
        configured_ = true;
        present();
    }
    void close() noexcept override { closed_ = true; }
    void refuseFrame() noexcept override { frameRefused_ = true; }
    void raiseContent() noexcept override;
    void fail(std::string text) noexcept override {
        if (failure_.empty()) failure_ = std::move(text);
    }

    std::expected<void, std::string> frameWithLibdecor(const std::string& title);

    std::expected<void, std::string> createSurfaces();
    std::expected<Buffer, std::string> whiteBuffer();
    int scale120() const { return shownScale120(preferredScale_, connection_.globals().outputs.showingWindow()); }
    void capContentSize();
    void fitWorkArea(bool widthOwn, bool heightOwn) noexcept;
    void present() noexcept;

    static const wl_surface_listener kSurfaceListener;
    static const wp_fractional_scale_v1_listener kFractionalScaleListener;

    WaylandConnection& connection_;
    DrawablePicture& picture_;
    LibdecorStart* libdecorStarted_; // used by the first libdecor frame, if any
    int contentWidth_ = 0;           // units
    int contentHeight_ = 0;
    // From wp_fractional_scale_v1, in 120ths: the latest said of either
    // surface. A surface shown nowhere (covered, or without a buffer) hears
    // nothing more, so what it heard last may be stale; the latest is what
    // the compositor holds now.
    int preferredScale_ = 0;
    int presentedScale_ = 0;
    std::optional<WorkAreaSize> workArea_; // mutter's, where it maximizes a larger window
    bool configured_ = false;
    bool closed_ = false;
    bool frameRefused_ = false;
    std::string failure_;

    // Destroyed in reverse: the frame before the surface it frames, buffers after the surfaces showing them.
    std::unique_ptr<SharedPicture> shared_;
    Buffer white_;
    Surface content_;
    Surface whiteSurface_;
    Surface pictureSurface_;
    Subsurface whiteSubsurface_;
    Subsurface pictureSubsurface_;
    Viewport contentViewport_;
    Viewport whiteViewport_;
    Viewport pictureViewport_;
    FractionalScale contentScale_;
    FractionalScale whiteScale_;
    FractionalScale pictureScale_;
    std::unique_ptr<WindowFrame> frame_;
};

const wl_surface_listener PreviewWindow::kSurfaceListener = {
    .enter =
        [](void* data, wl_surface* surface, wl_output* output) noexcept {
            static_cast<PreviewWindow*>(data)->connection_.globals().outputs.entered(surface, output);
        },
    .leave =
        [](void* data, wl_surface* surface, wl_output* output) noexcept {
            static_cast<PreviewWindow*>(data)->connection_.globals().outputs.left(surface, output);
        },
#ifdef WL_SURFACE_PREFERRED_BUFFER_SCALE_SINCE_VERSION
    // libwayland 1.22 and later know wl_surface version 6's two events; they
    // are sent only to a surface of that version, and these are of version 4
    // (their scale comes from wp_fractional_scale_v1 and the outputs they enter).
    .preferred_buffer_scale = [](void*, wl_surface*, int32_t) noexcept {},
    .preferred_buffer_transform = [](void*, wl_surface*, uint32_t) noexcept {},
#endif
};

const wp_fractional_scale_v1_listener PreviewWindow::kFractionalScaleListener = {
    .preferred_scale =
        [](void* data, wp_fractional_scale_v1*, std::uint32_t scale) noexcept {
            if (scale > 0) static_cast<PreviewWindow*>(data)->preferredScale_ = static_cast<int>(scale);
        },
};

// White to stretch over the content area: kWhiteSide pixels square.
std::expected<Buffer, std::string> PreviewWindow::whiteBuffer() {
    constexpr std::size_t bytes = std::size_t{kWhiteSide} * kWhiteSide * 4;
    const int fd = ::memfd_create("velquor-white", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected("memfd_create: " + systemReason(errno));
    if (::ftruncate(fd, bytes) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected("ftruncate: " + systemReason(error));
    }
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        const int error = errno;
        ::close(fd);
        return std::unexpected("mmap: " + systemReason(error));
    }
    std::memset(memory, 0xff, bytes);
    ::munmap(memory, bytes);
    // libwayland sends a duplicate of the descriptor; the compositor keeps
    // the memory mapped.
    Pool pool(wl_shm_create_pool(connection_.globals().shm.get(), fd, static_cast<std::int32_t>(bytes)));
    ::close(fd);
    return Buffer(
        wl_shm_pool_create_buffer(pool.get(), 0, kWhiteSide, kWhiteSide, kWhiteSide * 4, WL_SHM_FORMAT_XRGB8888));
}

std::expected<void, std::string> PreviewWindow::createSurfaces() {
    WaylandGlobals& g = connection_.globals();
    content_.reset(wl_compositor_create_surface(g.compositor.get()));
    whiteSurface_.reset(wl_compositor_create_surface(g.compositor.get()));
    pictureSurface_.reset(wl_compositor_create_surface(g.compositor.get()));
    whiteSubsurface_.reset(wl_subcompositor_get_subsurface(g.subcompositor.get(), whiteSurface_.get(), content_.get()));
    pictureSubsurface_.reset(
        wl_subcompositor_get_subsurface(g.subcompositor.get(), pictureSurface_.get(), whiteSurface_.get()));
    contentViewport_.reset(wp_viewporter_get_viewport(g.viewporter.get(), content_.get()));
    whiteViewport_.reset(wp_viewporter_get_viewport(g.viewporter.get(), whiteSurface_.get()));
    pictureViewport_.reset(wp_viewporter_get_viewport(g.viewporter.get(), pictureSurface_.get()));
    for (wl_surface* surface : {content_.get(), whiteSurface_.get(), pictureSurface_.get()})
        wl_surface_add_listener(surface, &kSurfaceListener, this);
    if (g.fractionalScale) {
        const auto listen = [&](FractionalScale& scale, wl_surface* surface) {
            scale.reset(wp_fractional_scale_manager_v1_get_fractional_scale(g.fractionalScale.get(), surface));
            wp_fractional_scale_v1_add_listener(scale.get(), &kFractionalScaleListener, this);
        };
        listen(contentScale_, content_.get());
        listen(whiteScale_, whiteSurface_.get());
        listen(pictureScale_, pictureSurface_.get());
    }
    auto white = whiteBuffer();
    if (!white) return std::unexpected(white.error());
    white_ = std::move(*white);
    auto shared = SharedPicture::share(g.shm.get(), picture_);
    if (!shared) return std::unexpected(shared.error());
    shared_ = std::move(*shared);
    return {};
}

// The white subsurface made anew, the top-most of the content surface's
// children; its position (0, 0) and its child, the picture, are its own.
// The old one goes first: a surface has one subsurface object at a time.
// Shown so from the content surface's next commit, which follows at once
// in the same flush of requests.
void PreviewWindow::raiseContent() noexcept {
    whiteSubsurface_.reset();
    whiteSubsurface_.reset(wl_subcompositor_get_subsurface(connection_.globals().subcompositor.get(),
                                                           whiteSurface_.get(), content_.get()));
}

// No side of the content area beyond kLargestShownSide screen pixels at the
// scale the window is shown at: as far as the picture is ever shown.
void PreviewWindow::capContentSize() {
    const int largest = static_cast<int>(std::int64_t{kLargestShownSide} * 120 / scale120());
    contentWidth_ = std::clamp(contentWidth_, 1, largest);
    contentHeight_ = std::clamp(contentHeight_, 1, largest);
}

// Under mutter, a window larger than its work area is maximized to it
// before it is shown, the window having drawn itself once at a size never
// seen: the first size the window chooses itself is at most the work area
// less the frame, the size mutter grants. Elsewhere (sway, KWin, Weston)
// the window is asked for the preview's own size, as the user's compositor
// lays it out.
void PreviewWindow::fitWorkArea(bool widthOwn, bool heightOwn) noexcept {
    if (!workArea_ || !frame_) return;
    const auto [addedWidth, addedHeight] = frame_->addedSize();
    if (widthOwn) contentWidth_ = std::min(contentWidth_, workArea_->width - addedWidth);
    if (heightOwn) contentHeight_ = std::min(contentHeight_, workArea_->height - addedHeight);
}

// Lays the picture out for the scale the window is shown at (padded to the
// scale's pixel grid) and shows it, cut at the content area's edges, on the
// white content area.
void PreviewWindow::present() noexcept {
    const int scale = scale120();
    const PaddedPicture wanted = padToGrid(picture_.width, picture_.height, scale);
    // Cut off where the content area ends; the part shown still maps one
    // buffer pixel to one screen pixel. Every size stays within
    // kLargestShownSide pixels, far inside wl_fixed's 8388607.
    const int width = std::min(wanted.surfaceWidth, contentWidth_);
    const int height = std::min(wanted.surfaceHeight, contentHeight_);
    const auto fixedPixels = [scale](int units) {
        return static_cast<wl_fixed_t>(std::int64_t{units} * scale * 256 / 120);
    };
    // The buffer holds the pixels the viewport's source takes, a part of
    // one at a fractional edge included, and none beyond.
    const auto wholePixels = [](wl_fixed_t part) { return static_cast<std::uint32_t>((part + 255) / 256); };
    const auto laid = shared_->layOut(wanted, wholePixels(fixedPixels(width)), wholePixels(fixedPixels(height)));
    if (!laid) return fail(laid.error());
    if (*laid == SharedPicture::Outcome::replaced) {
        wl_surface_attach(pictureSurface_.get(), shared_->buffer(), 0, 0);
        wl_surface_damage(pictureSurface_.get(), 0, 0, INT32_MAX, INT32_MAX);
    }
    wp_viewport_set_source(pictureViewport_.get(), 0, 0, fixedPixels(width), fixedPixels(height));
    wp_viewport_set_destination(pictureViewport_.get(), width, height);
    wl_surface_commit(pictureSurface_.get());

    // The content area's pixels halved until at most kWhiteStretchLimit.
    const auto whitePart = [&](int units) {
        wl_fixed_t part = fixedPixels(units);
        while (part > wl_fixed_from_int(kWhiteStretchLimit)) part /= 2;
        return part;
    };
    // The white subsurface first: its state, and the picture's cached in
    // it, is applied with the content surface's.
    for (auto [surface, viewport] :
         {std::pair{whiteSurface_.get(), whiteViewport_.get()}, std::pair{content_.get(), contentViewport_.get()}}) {
        wl_surface_attach(surface, white_.get(), 0, 0);
        wl_surface_damage(surface, 0, 0, INT32_MAX, INT32_MAX);
        wp_viewport_set_source(viewport, wl_fixed_from_int(1), wl_fixed_from_int(1), whitePart(contentWidth_),
                               whitePart(contentHeight_));
        wp_viewport_set_destination(viewport, contentWidth_, contentHeight_);
        wl_surface_commit(surface);
    }
    presentedScale_ = scale;
}

WindowEnd PreviewWindow::run(const WindowRequest& request) {
    contentWidth_ = request.width;
    contentHeight_ = request.height;
    capContentSize();
    if (auto created = createSurfaces(); !created) return std::unexpected(created.error());
    capContentSize(); // now at the scale the compositor prefers, should it have said

    // Heard (under mutter) before the toplevel is made, which this
    // connection's dispatch then serves.
    workArea_ = connection_.workArea();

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
        if (!failure_.empty()) break;
        if (!frame_->dispatch(connection_.display())) return std::unexpected(connection_.breakage());
    }
    if (!failure_.empty()) return std::unexpected(failure_);
    return {};
}

std::expected<void, std::string> PreviewWindow::frameWithLibdecor(const std::string& title) {
    auto framed = frameByLibdecor(connection_, content_.get(), title, *this, std::exchange(libdecorStarted_, nullptr));
    if (!framed) return std::unexpected(failure_.empty() ? framed.error() : failure_);
    frame_ = std::move(*framed);
    return {};
}

class WaylandDisplay final : public Display {
public:
    explicit WaylandDisplay(std::unique_ptr<WaylandConnection> connection) : connection_(std::move(connection)) {
        // A compositor that draws no frame gets libdecor's, whose start
        // (the GTK plugin's above all) then runs beside the decoding.
        if (!connection_->globals().decorations) libdecorStart_ = LibdecorStart::begin(*connection_);
    }
    WindowEnd show(const WindowRequest& request, Image&& decoded) override {
        // The connection is the window's alone once libdecor's start is over.
        if (libdecorStart_) libdecorStart_->wait();
        DrawablePicture picture = toDrawableForm(std::move(decoded), kXrgb);
        PreviewWindow window(*connection_, picture, libdecorStart_.get());
        return window.run(request);
    }

private:
    std::unique_ptr<WaylandConnection> connection_;
    std::unique_ptr<LibdecorStart> libdecorStart_; // joined before the connection goes
};

} // namespace

std::expected<std::unique_ptr<Display>, std::string> connectWayland(const std::string& scannedSocket) {
    auto connection = WaylandConnection::open(scannedSocket);
    if (!connection) return std::unexpected(connection.error());
    return std::make_unique<WaylandDisplay>(std::move(*connection));
}

} // namespace velquor
