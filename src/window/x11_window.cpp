// The preview window on an X server, through xcb. The X server does all the
// drawing: it clears every exposed area to the window's white background
// pixel, and each Expose is answered by putting that area's part of the
// picture, read by the server straight from the picture's memory (MIT-SHM).
// Where shared memory is not available (ssh -X, a remote display) the
// picture goes through the connection once, into a pixmap that is the
// background of a child window of the picture's size: every repaint is
// then the server's own work, with nothing sent again.
#include "window/display.hpp"

#include "window/drawable_form.hpp"
#include "window/x11_screen.hpp"

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velquor {
namespace {

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// X coordinates and sizes are 16-bit; a window stays within the signed range.
constexpr int kLargestSide = 32767;

std::string displayName() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

std::string brokenConnection() { return "соединение с X-сервером " + displayName() + " разорвано"; }

std::string describeError(const xcb_generic_error_t& e) {
    return "X-сервер отклонил запрос " + std::to_string(e.major_code) + "." + std::to_string(e.minor_code) +
           ": ошибка " + std::to_string(e.error_code);
}

// The atoms the window names, asked for in one round trip.
enum AtomName {
    kUtf8String,
    kNetWmName,
    kNetWmPid,
    kWmProtocols,
    kWmDeleteWindow,
    kNetWmWindowType,
    kNetWmWindowTypeNormal,
    kAtomCount
};
constexpr std::array<std::string_view, kAtomCount> kAtomNames{"UTF8_STRING",
                                                              "_NET_WM_NAME",
                                                              "_NET_WM_PID",
                                                              "WM_PROTOCOLS",
                                                              "WM_DELETE_WINDOW",
                                                              "_NET_WM_WINDOW_TYPE",
                                                              "_NET_WM_WINDOW_TYPE_NORMAL"};
using Atoms = std::array<xcb_atom_t, kAtomCount>;

Atoms internAtoms(xcb_connection_t* c) {
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    for (std::size_t i = 0; i < kAtomCount; ++i)
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kAtomNames[i].size()), kAtomNames[i].data());
    Atoms atoms{};
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
        atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    return atoms;
}

class X11Display final : public Display {
public:
    X11Display(Connection connection, int screenNumber)
        : c_(std::move(connection)), screen_(screenOf(c_.get(), screenNumber)) {}

    WindowEnd show(const WindowRequest& request, Image&& decoded) override;

private:
    static xcb_screen_t* screenOf(xcb_connection_t* c, int number) {
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (; it.rem > 0 && number > 0; --number) xcb_screen_next(&it);
        return it.rem > 0 ? it.data : nullptr;
    }

    WindowEnd createWindow(const WindowRequest& request);
    void attachPicture(const DrawablePicture& picture);
    void putArea(const DrawablePicture& picture, int x, int y, int width, int height);
    void uploadPicture(const DrawablePicture& picture);
    void putWithRequests(xcb_drawable_t target, const DrawablePicture& picture, int x0, int y0, int x1, int y1);
    WindowEnd run(const DrawablePicture& picture);
    bool namesGoneWindow(const xcb_generic_error_t& e) const;

    Connection c_;
    xcb_screen_t* screen_;
    Atoms atoms_{};
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::uint8_t depth_ = 0;
    // The picture's memory as the server has attached it; 0 when the pixels
    // go in requests instead.
    xcb_shm_seg_t segment_ = 0;
    // The window the server paints the uploaded picture in by itself; 0
    // while each Expose is answered by the program.
    xcb_window_t pictureWindow_ = 0;
};

WindowEnd X11Display::createWindow(const WindowRequest& request) {
    xcb_connection_t* c = c_.get();
    const double scale = x11DisplayScale(c);
    const auto pixels = [scale](int units) {
        return static_cast<std::uint16_t>(std::clamp(std::lround(units * scale), 1L, long{kLargestSide}));
    };
    const std::uint16_t width = pixels(request.width), height = pixels(request.height);

    window_ = xcb_generate_id(c);
    const std::array<std::uint32_t, 2> values{screen_->white_pixel,
                                              XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    auto created = xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, width, height, 0,
                                             XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                                             XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values.data());

    atoms_ = internAtoms(c);
    const Atoms& a = atoms_;
    if (Reply<xcb_generic_error_t> error(xcb_request_check(c, created)); error)
        return std::unexpected(describeError(*error));

    const auto title = static_cast<std::uint32_t>(request.title.size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, a[kNetWmName], a[kUtf8String], 8, title,
                        request.title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, a[kUtf8String], 8, title,
                        request.title.data());
    static constexpr char kClass[] = "velquor\0velquor"; // instance and class
    xcb_icccm_set_wm_class(c, window_, sizeof kClass, kClass);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, a[kNetWmPid], XCB_ATOM_CARDINAL, 32, 1, &pid);
    // A pid means something only together with the machine it runs on.
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) == 0)
        xcb_icccm_set_wm_client_machine(c, window_, XCB_ATOM_STRING, 8, std::strlen(host.data()), host.data());
    xcb_atom_t deleteWindow = a[kWmDeleteWindow];
    xcb_icccm_set_wm_protocols(c, window_, a[kWmProtocols], 1, &deleteWindow);
    const xcb_atom_t normal = a[kNetWmWindowTypeNormal];
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, a[kNetWmWindowType], XCB_ATOM_ATOM, 32, 1, &normal);
    // The size is the program's wish, for window managers that place and
    // size new windows themselves; input focus is welcome for the close keys.
    xcb_size_hints_t size{};
    xcb_icccm_size_hints_set_size(&size, 0, width, height);
    xcb_icccm_set_wm_normal_hints(c, window_, &size);
    xcb_icccm_wm_hints_t hints{};
    xcb_icccm_wm_hints_set_input(&hints, 1);
    xcb_icccm_wm_hints_set_normal(&hints);
    xcb_icccm_set_wm_hints(c, window_, &hints);

    gc_ = xcb_generate_id(c);
    const std::uint32_t noExposures = 0;
    xcb_create_gc(c, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    return {};
}

// Whether the connection is a local socket, over which the picture's memory
// can be handed to the server. Over TCP (a remote display) it cannot.
bool isLocalSocket(xcb_connection_t* c) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return ::getsockname(xcb_get_file_descriptor(c), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           address.ss_family == AF_UNIX;
}

void X11Display::attachPicture(const DrawablePicture& picture) {
    xcb_connection_t* c = c_.get();
    if (picture.pixels.fd() < 0 || !isLocalSocket(c)) return;
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm == nullptr || !shm->present) return;
    Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    // Handing over a file descriptor came with version 1.2.
    if (!version || (version->major_version == 1 && version->minor_version < 2)) return;
    // libxcb closes the descriptor once it is sent; the picture keeps its own.
    const int fd = ::fcntl(picture.pixels.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment, fd, 1)));
    if (!error) segment_ = segment;
}

// Puts the part of the picture inside the area; the rest of the area stays
// the white the server cleared it to.
void X11Display::putArea(const DrawablePicture& picture, int x, int y, int width, int height) {
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min<long>(x + width, std::min<long>(picture.width, kLargestSide));
    const int y1 = std::min<long>(y + height, std::min<long>(picture.height, kLargestSide));
    if (x0 >= x1 || y0 >= y1) return;
    if (segment_ == 0) return putWithRequests(window_, picture, x0, y0, x1, y1);

    xcb_connection_t* c = c_.get();
    const std::size_t stride = std::size_t{picture.width} * 4;
    if (picture.width <= 0xFFFF) {
        xcb_shm_put_image(c, window_, gc_, static_cast<std::uint16_t>(picture.width), static_cast<std::uint16_t>(y1),
                          static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0),
                          static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0),
                          static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0), depth_,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0);
        return;
    }
    // Rows longer than a request can describe go one at a time, each seen by
    // the server as a picture one row high starting at the area's left edge.
    for (int row = y0; row < y1; ++row)
        xcb_shm_put_image(c, window_, gc_, static_cast<std::uint16_t>(x1 - x0), 1, 0, 0,
                          static_cast<std::uint16_t>(x1 - x0), 1, static_cast<std::int16_t>(x0),
                          static_cast<std::int16_t>(row), depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_,
                          static_cast<std::uint32_t>(row * stride + std::size_t(x0) * 4));
}

// Without shared memory the picture travels through the connection once:
// into a pixmap of its visible part, the background of a child window of
// that size at the content area's top-left corner. The server repaints it
// there and the white around it without asking, so neither an Expose nor
// a resize sends a pixel again. Where the server has no room for the
// pixmap, each Expose sends its area instead.
void X11Display::uploadPicture(const DrawablePicture& picture) {
    xcb_connection_t* c = c_.get();
    const auto width = static_cast<std::uint16_t>(std::min<std::uint32_t>(picture.width, kLargestSide));
    const auto height = static_cast<std::uint16_t>(std::min<std::uint32_t>(picture.height, kLargestSide));
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    if (Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_create_pixmap_checked(c, depth_, pixmap, window_, width, height)));
        error)
        return;
    putWithRequests(pixmap, picture, 0, 0, width, height);
    pictureWindow_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, pictureWindow_, window_, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXMAP, &pixmap);
    // The window holds the pixmap for as long as it shows it.
    xcb_free_pixmap(c, pixmap);
    xcb_map_window(c, pictureWindow_);
}

// Pixels through the connection in PutImage requests, straight from the
// picture's memory: whole rows together when the area spans the picture's
// width, else one request per row, each under the server's request size
// limit.
void X11Display::putWithRequests(xcb_drawable_t target, const DrawablePicture& picture, int x0, int y0, int x1,
                                 int y1) {
    xcb_connection_t* c = c_.get();
    const std::size_t stride = std::size_t{picture.width} * 4;
    const std::size_t rowBytes = std::size_t(x1 - x0) * 4;
    constexpr std::size_t kHeader = 24; // a PutImage request before its data
    const std::size_t limit = std::size_t{xcb_get_maximum_request_length(c)} * 4;
    const bool wholeRows = x0 == 0 && std::size_t(x1) * 4 == stride;
    std::size_t rowsAtOnce = wholeRows && limit > kHeader ? std::max<std::size_t>((limit - kHeader) / rowBytes, 1) : 1;
    const std::uint8_t* pixels = picture.pixels.data();
    for (int row = y0; row < y1;) {
        const int rows = static_cast<int>(std::min<std::size_t>(rowsAtOnce, std::size_t(y1 - row)));
        const std::uint8_t* first = pixels + row * stride + std::size_t(x0) * 4;
        if (kHeader + rowBytes * rows > limit) { // one row of a very wide picture
            const int fits = static_cast<int>((limit - kHeader) / 4);
            for (int x = x0; x < x1; x += fits) {
                const int n = std::min(fits, x1 - x);
                xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc_, static_cast<std::uint16_t>(n), 1,
                              static_cast<std::int16_t>(x), static_cast<std::int16_t>(row), 0, depth_,
                              static_cast<std::uint32_t>(n * 4), first + std::size_t(x - x0) * 4);
            }
        } else {
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc_, static_cast<std::uint16_t>(x1 - x0),
                          static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x0),
                          static_cast<std::int16_t>(row), 0, depth_, static_cast<std::uint32_t>(rowBytes * rows),
                          first);
        }
        row += rows;
    }
}

// An error about the window itself: only once it is destroyed can the
// server find it missing, as the program never destroys it.
bool X11Display::namesGoneWindow(const xcb_generic_error_t& e) const {
    return (e.error_code == XCB_WINDOW || e.error_code == XCB_DRAWABLE) && e.resource_id == window_;
}

// Waits for the server's events: Expose is the frame request; a close from
// the window manager, the window destroyed by another client, or a broken
// connection the end. Nothing is drawn unasked, so an idle window sleeps
// in the wait.
WindowEnd X11Display::run(const DrawablePicture& picture) {
    xcb_connection_t* c = c_.get();
    const xcb_atom_t protocols = atoms_[kWmProtocols], deleteWindow = atoms_[kWmDeleteWindow];
    for (;;) {
        xcb_flush(c);
        Reply<xcb_generic_event_t> event(xcb_wait_for_event(c));
        if (!event) return std::unexpected(brokenConnection());
        switch (event->response_type & 0x7F) {
        case 0: {
            const auto* e = reinterpret_cast<xcb_generic_error_t*>(event.get());
            // A request that reached the window after another client
            // destroyed it: the window has gone, as its DestroyNotify says.
            if (namesGoneWindow(*e)) return {};
            return std::unexpected(describeError(*e));
        }
        case XCB_DESTROY_NOTIFY:
            // Another client destroyed the window (xdotool windowclose, a
            // window manager's kill): nothing is left to show, and nothing
            // else could end the run. Ended as by a close.
            if (reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window == window_) return {};
            break;
        case XCB_EXPOSE: {
            const auto* e = reinterpret_cast<xcb_expose_event_t*>(event.get());
            if (pictureWindow_ == 0) putArea(picture, e->x, e->y, e->width, e->height);
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            const auto* e = reinterpret_cast<xcb_client_message_event_t*>(event.get());
            if (e->type == protocols && e->format == 32 && e->data.data32[0] == deleteWindow) return {};
            break;
        }
        default: break;
        }
    }
}

WindowEnd X11Display::show(const WindowRequest& request, Image&& decoded) {
    if (screen_ == nullptr) return std::unexpected("X-сервер " + displayName() + " без экрана");
    auto form = x11PixelForm(c_.get(), screen_);
    if (!form) return std::unexpected(std::move(form.error()));
    depth_ = form->depth;

    if (auto made = createWindow(request); !made) return made;
    // The picture is converted and handed over before the window is mapped,
    // so the first Expose finds it ready.
    const DrawablePicture picture = toDrawableForm(std::move(decoded), form->layout);
    attachPicture(picture);
    if (segment_ == 0) uploadPicture(picture);
    xcb_map_window(c_.get(), window_);
    return run(picture);
}

} // namespace

std::expected<std::unique_ptr<Display>, std::string> connectX11() {
    int screen = 0;
    Connection c(xcb_connect(nullptr, &screen));
    if (xcb_connection_has_error(c.get())) {
        const std::string name = displayName();
        return std::unexpected(name.empty() ? std::string("не задан DISPLAY: X-сервер неизвестен")
                                            : "нет соединения с X-сервером " + name);
    }
    return std::make_unique<X11Display>(std::move(c), screen);
}

} // namespace velquor
