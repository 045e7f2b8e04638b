// The floor of the first-frame race: the least an X program can do to show a
// picture. The pixels are generated into memory first (nothing to read or
// decode), in the server's own pixel layout; then one window of the picture's
// size is mapped and every exposed rectangle is answered with XPutImage.
//
//   velquor_floor WIDTH HEIGHT
#include "position_picture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

namespace {

struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// The pixels belong to the program; the XImage only borrows them.
struct DestroyBorrowingImage {
    void operator()(XImage* image) const {
        image->data = nullptr;
        XDestroyImage(image);
    }
};

bool parseSide(std::string_view text, unsigned& side) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), side);
    return ec == std::errc{} && end == text.data() + text.size() && side >= 1 && side <= bench::kLargestSide;
}

int fail(const char* message) {
    std::fprintf(stderr, "velquor_floor: %s\n", message);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    unsigned width = 0, height = 0;
    if (argc != 3 || !parseSide(argv[1], width) || !parseSide(argv[2], height))
        return fail("usage: velquor_floor WIDTH HEIGHT (1 to 4096 each)");

    // A 24-bit TrueColor visual keeps a colour channel per byte; where each
    // channel goes comes from the visual's masks.
    const auto pixels = std::make_unique_for_overwrite<std::uint32_t[]>(std::size_t{width} * height);
    std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(nullptr));
    if (!display) return fail("cannot open the display");
    Display* d = display.get();
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    const int depth = DefaultDepth(d, screen);
    if (visual->c_class != TrueColor || depth < 24) return fail("needs a 24-bit TrueColor screen");
    const int redShift = std::countr_zero(visual->red_mask);
    const int greenShift = std::countr_zero(visual->green_mask);
    const int blueShift = std::countr_zero(visual->blue_mask);
    std::uint32_t* p = pixels.get();
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const bench::Rgb c = bench::colourAt(x, y);
            *p++ = std::uint32_t{c.r} << redShift | std::uint32_t{c.g} << greenShift | std::uint32_t{c.b} << blueShift;
        }

    // The client and the server share this machine, so they share its byte order.
    std::unique_ptr<XImage, DestroyBorrowingImage> image(XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap,
                                                                      0, reinterpret_cast<char*>(pixels.get()), width,
                                                                      height, 32, static_cast<int>(width * 4)));
    if (!image) return fail("cannot describe the picture to Xlib");

    XSetWindowAttributes attributes{};
    attributes.background_pixmap = None; // nothing is painted before the picture
    attributes.event_mask = ExposureMask;
    const Window window = XCreateWindow(d, RootWindow(d, screen), 0, 0, width, height, 0, depth, InputOutput, visual,
                                        CWBackPixmap | CWEventMask, &attributes);
    const GC gc = XCreateGC(d, window, 0, nullptr);
    XMapWindow(d, window);

    // Runs until the benchmark ends the process.
    for (;;) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type != Expose) continue;
        const XExposeEvent& e = event.xexpose;
        XPutImage(d, window, gc, image.get(), e.x, e.y, e.x, e.y, static_cast<unsigned>(e.width),
                  static_cast<unsigned>(e.height));
        XFlush(d);
    }
}
