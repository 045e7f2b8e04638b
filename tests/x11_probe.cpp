/*
 * Drives and inspects windows on an X display through one Xlib connection, which the constructor
 * opens and the destructor closes. Callers get a window id from waitForWindow or root and hand it
 * to the other methods, which read its state, send it requests or feed it pointer input. Failed
 * lookups come back as empty or default values, since X errors are swallowed by a handler
 * installed before connecting. Methods that change something end in XSync, so the server has
 * processed the request on return, though the window's own client may not have reacted yet.
 * Counting new windows needs watchForNewWindows before newWindowCount.
 */
#include "x11_probe.hpp"

#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace fixtures {
namespace {

// Windows come and go under the probe's feet (the viewer exits while it is
// looked at): a failed request must not end the test program, which is what
// Xlib's default handler does.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// XDestroyImage releases the pixel data along with the XImage structure.
struct FreeImage {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

// How far a colour mask's lowest bit is from bit 0, and its bit count.
int maskShift(unsigned long mask) {
    // A mask of 0xff00 gives 8. The test for zero ends the loop for an empty mask, which gives 0.
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Scales a channel of any width to 0..255. With mask 0xf800 the maximum is 31, so a raw value of
// 16 becomes 16 * 255 / 31 = 131, and 31 becomes 255.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    const unsigned long value = (pixel & mask) >> maskShift(mask);
    const unsigned long max = mask >> maskShift(mask);
    return static_cast<std::uint8_t>(max == 255 ? value : value * 255 / max);
}

} // namespace

struct X11Probe::Impl {
    Display* display = nullptr;
    Window root = 0;
    int created = 0;

    // False makes the server create an atom that does not exist yet, so asking for an unknown name
    // still yields a usable atom.
    Atom atom(const char* name) { return XInternAtom(display, name, False); }

    // IsViewable requires the ancestors to be mapped too. A window that has vanished makes the
    // attribute call return zero and counts as not viewable.
    bool viewable(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
    }
};

X11Probe::X11Probe(const std::string& display) : impl_(std::make_unique<Impl>()) {
    // The handler is process-wide, not per connection, so it also covers other Xlib use in the
    // test program.
    XSetErrorHandler(ignoreXError);
    impl_->display = XOpenDisplay(display.c_str());
    // Throwing here skips the destructor, so XCloseDisplay never sees a null display.
    if (impl_->display == nullptr) throw std::runtime_error("cannot open display " + display);
    impl_->root = DefaultRootWindow(impl_->display);
}

X11Probe::~X11Probe() { XCloseDisplay(impl_->display); }

std::string X11Probe::title(WindowId window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length limit is in 32-bit units, so 1 << 16 allows 262144 bytes. The UTF-8 title is
    // preferred; XFetchName below reads the older WM_NAME when this one yields no data.
    if (XGetWindowProperty(impl_->display, window, impl_->atom("_NET_WM_NAME"), 0, 1 << 16, False,
                           impl_->atom("UTF8_STRING"), &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        text.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return text;
    }
    char* name = nullptr;
    if (XFetchName(impl_->display, window, &name) && name != nullptr) {
        text = name;
        XFree(name);
    }
    return text;
}

std::string X11Probe::property(WindowId window, const std::string& name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(impl_->display, window, impl_->atom(name.c_str()), 0, 1 << 16, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success ||
        data == nullptr)
        return {};
    // Xlib hands out format 32 items as C longs, whatever their size. Where long is 8 bytes, two
    // such items give a 16-byte string, so callers must read them back as longs.
    const std::size_t itemSize = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    std::string value(reinterpret_cast<char*>(data), count * itemSize);
    XFree(data);
    return value;
}

unsigned long X11Probe::atom(const std::string& name) { return impl_->atom(name.c_str()); }

WindowId X11Probe::root() const { return impl_->root; }

// Looks only at direct children of the root, and skips those not yet viewable. The deadline is
// tested after a search, so a zero timeout still searches once.
std::optional<WindowId> X11Probe::waitForWindow(const std::string& title, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(impl_->display, impl_->root, &rootReturn, &parent, &children, &count)) {
            std::optional<WindowId> found;
            for (unsigned int i = 0; i < count && !found; ++i)
                if (impl_->viewable(children[i]) && this->title(children[i]) == title) found = children[i];
            // The list belongs to the caller of XQueryTree; the id found was copied out before it
            // is freed.
            if (children != nullptr) XFree(children);
            if (found) return found;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Size X11Probe::size(WindowId window) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(impl_->display, window, &a)) return {};
    return {a.width, a.height};
}

Picture X11Probe::capture(WindowId window) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(impl_->display, window, &a) || a.map_state != IsViewable) return {};
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(impl_->display, window, impl_->root, 0, 0, &x, &y, &child)) return {};
    // Only what is on the screen can be read back.
    const int screenWidth = DisplayWidth(impl_->display, DefaultScreen(impl_->display));
    const int screenHeight = DisplayHeight(impl_->display, DefaultScreen(impl_->display));
    // Clips at the right and bottom edges: a window 400 wide at x = 1000 on a 1280 wide screen
    // yields 280 columns. One that starts left of or above the screen gives an empty picture
    // instead.
    const int width = std::min(a.width, screenWidth - x);
    const int height = std::min(a.height, screenHeight - y);
    if (x < 0 || y < 0 || width <= 0 || height <= 0) return {};

    std::unique_ptr<XImage, FreeImage> image(XGetImage(impl_->display, window, 0, 0, static_cast<unsigned>(width),
                                                       static_cast<unsigned>(height), AllPlanes, ZPixmap));
    if (!image) return {};
    Picture picture{width, height, std::vector<Rgb>(static_cast<std::size_t>(width) * height)};
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const unsigned long pixel = XGetPixel(image.get(), col, row);
            picture.at(col, row) = {channel(pixel, a.visual->red_mask), channel(pixel, a.visual->green_mask),
                                    channel(pixel, a.visual->blue_mask)};
        }
    return picture;
}

// Asks the client to close its window by the WM_DELETE_WINDOW protocol. The window stays until the
// client acts on the message.
void X11Probe::requestClose(WindowId window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = impl_->atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(impl_->atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(impl_->display, window, False, NoEventMask, &event);
    XSync(impl_->display, False);
}

void X11Probe::resize(WindowId window, int width, int height) {
    XResizeWindow(impl_->display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(impl_->display, False);
}

void X11Probe::move(WindowId window, int x, int y) {
    XMoveWindow(impl_->display, window, x, y);
    XSync(impl_->display, False);
}

// Briefly puts a black window over part of the given one, in that window's coordinates, then
// removes it, so the area is obscured and exposed again. The cover is gone on return.
void X11Probe::cover(WindowId window, int x, int y, int width, int height) {
    int rootX = 0, rootY = 0;
    Window child = 0;
    XTranslateCoordinates(impl_->display, window, impl_->root, x, y, &rootX, &rootY, &child);
    XSetWindowAttributes attributes{};
    // Keeps a window manager from redirecting the map or placing the cover elsewhere.
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(impl_->display, DefaultScreen(impl_->display));
    const Window cover = XCreateWindow(impl_->display, impl_->root, rootX, rootY, static_cast<unsigned>(width),
                                       static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(impl_->display, cover);
    XSync(impl_->display, False);
    XDestroyWindow(impl_->display, cover);
    XSync(impl_->display, False);
}

void X11Probe::click(WindowId window, int x, int y) {
    pointAt(window, x, y);
    clickHere();
}

void X11Probe::pointAt(WindowId window, int x, int y) {
    // Through XTest, as real input: a server like Weston's X11 backend
    // refuses events that a client sent (it asserts on them).
    // The pointer enters the window afresh, from the screen's far corner:
    // Weston's X11 backend takes the pointer's place from the enter event
    // and follows motion only relative to it.
    const int screen = DefaultScreen(impl_->display);
    XTestFakeMotionEvent(impl_->display, screen, DisplayWidth(impl_->display, screen) - 1,
                         DisplayHeight(impl_->display, screen) - 1, CurrentTime);
    moveTo(window, x, y);
}

// Moves straight from the pointer's present place, without the detour pointAt makes. XTest wants
// screen coordinates, hence the translation.
void X11Probe::moveTo(WindowId window, int x, int y) {
    int rootX = 0, rootY = 0;
    Window child = 0;
    XTranslateCoordinates(impl_->display, window, impl_->root, x, y, &rootX, &rootY, &child);
    XTestFakeMotionEvent(impl_->display, DefaultScreen(impl_->display), rootX, rootY, CurrentTime);
    XSync(impl_->display, False);
}

// Presses and releases at the pointer's current position, so pointAt or moveTo must come first.
void X11Probe::clickHere() {
    XTestFakeButtonEvent(impl_->display, Button1, True, CurrentTime);
    XTestFakeButtonEvent(impl_->display, Button1, False, CurrentTime);
    XSync(impl_->display, False);
}

void X11Probe::watchForNewWindows() {
    // Reports creation of the root's direct children, including the window that cover makes.
    XSelectInput(impl_->display, impl_->root, SubstructureNotifyMask);
    XSync(impl_->display, True); // events from before the watch are dropped
    impl_->created = 0;
}

int X11Probe::newWindowCount() {
    // The round trip brings events already sent by the server into the local queue, which the loop
    // then reads.
    XSync(impl_->display, False);
    XEvent event;
    while (XCheckTypedWindowEvent(impl_->display, impl_->root, CreateNotify, &event)) ++impl_->created;
    return impl_->created;
}

} // namespace fixtures
