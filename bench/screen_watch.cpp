#include "screen_watch.hpp"

#include "position_picture.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace bench {
namespace {

struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Screen copies made by XGetImage own their pixels; shared-memory ones
// borrow the segment, which is detached on its own.
struct DestroyImage {
    bool borrowed = false;
    void operator()(XImage* image) const {
        if (borrowed) image->data = nullptr;
        XDestroyImage(image);
    }
};

using ImagePtr = std::unique_ptr<XImage, DestroyImage>;

struct FreeXMemory {
    void operator()(Window* w) const { XFree(w); }
};

Rectangle intersect(const Rectangle& a, const Rectangle& b) {
    const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

bool contains(const Rectangle& r, int x, int y) {
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

} // namespace

struct ScreenWatch::State {
    std::unique_ptr<Display, CloseDisplay> display;
    Window root = 0;
    Visual* visual = nullptr;
    int depth = 0;
    Rectangle screen;
    std::uint32_t redShift = 0, greenShift = 0, blueShift = 0, colourMask = 0;

    bool shared = false;
    XShmSegmentInfo segment{};
    ImagePtr image{nullptr, DestroyImage{}};

    ~State() {
        if (shared && display) {
            XShmDetach(display.get(), &segment);
            XSync(display.get(), False);
        }
        image.reset();
        if (shared) shmdt(segment.shmaddr);
    }

    std::uint32_t pixel(int x, int y) const {
        const char* row = image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
        std::uint32_t value;
        std::memcpy(&value, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
        return value & colourMask;
    }

    Rgb colour(int x, int y) const {
        const std::uint32_t p = pixel(x, y);
        return {static_cast<std::uint8_t>(p >> redShift), static_cast<std::uint8_t>(p >> greenShift),
                static_cast<std::uint8_t>(p >> blueShift)};
    }

    std::uint32_t pixelFor(Rgb c) const {
        return std::uint32_t{c.r} << redShift | std::uint32_t{c.g} << greenShift | std::uint32_t{c.b} << blueShift;
    }

    bool matches(int originX, int originY, int x, int y) const {
        return pixel(x, y) ==
               pixelFor(colourAt(static_cast<std::uint32_t>(x - originX), static_cast<std::uint32_t>(y - originY)));
    }

    // The content areas of the viewable top-level windows, topmost first.
    std::vector<Rectangle> shownWindows() {
        Window rootReturn = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        std::vector<Rectangle> shown;
        if (!XQueryTree(display.get(), root, &rootReturn, &parent, &children, &count)) return shown;
        const std::unique_ptr<Window, FreeXMemory> owned(children);
        for (unsigned i = count; i-- > 0;) { // the tree lists the topmost last
            XWindowAttributes a{};
            if (XGetWindowAttributes(display.get(), children[i], &a) && a.map_state == IsViewable)
                shown.push_back({a.x + a.border_width, a.y + a.border_width, a.width, a.height});
        }
        return shown;
    }
};

ScreenWatch::ScreenWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScreenWatch::ScreenWatch(ScreenWatch&&) noexcept = default;
ScreenWatch& ScreenWatch::operator=(ScreenWatch&&) noexcept = default;
ScreenWatch::~ScreenWatch() = default;

// A window listed a moment ago may be gone when it is looked at (a program
// ending between runs): the failed request is no reason to end the race,
// which is what Xlib's default handler does.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

std::expected<ScreenWatch, std::string> ScreenWatch::open(const std::string& display) {
    XSetErrorHandler(ignoreXError);
    auto s = std::make_unique<State>();
    s->display.reset(XOpenDisplay(display.c_str()));
    if (!s->display) return std::unexpected("cannot open display " + display);
    Display* d = s->display.get();
    const int screen = DefaultScreen(d);
    s->root = RootWindow(d, screen);
    s->visual = DefaultVisual(d, screen);
    s->depth = DefaultDepth(d, screen);
    s->screen = {0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
    if (s->visual->c_class != TrueColor || s->depth != 24)
        return std::unexpected("the screen of " + display + " is not 24-bit TrueColor");
    s->redShift = static_cast<std::uint32_t>(std::countr_zero(s->visual->red_mask));
    s->greenShift = static_cast<std::uint32_t>(std::countr_zero(s->visual->green_mask));
    s->blueShift = static_cast<std::uint32_t>(std::countr_zero(s->visual->blue_mask));
    s->colourMask = static_cast<std::uint32_t>(s->visual->red_mask | s->visual->green_mask | s->visual->blue_mask);

    if (XShmQueryExtension(d)) {
        ImagePtr image(XShmCreateImage(d, s->visual, static_cast<unsigned>(s->depth), ZPixmap, nullptr, &s->segment,
                                       static_cast<unsigned>(s->screen.width), static_cast<unsigned>(s->screen.height)),
                       DestroyImage{true});
        if (image && image->bits_per_pixel == 32) {
            s->segment.shmid =
                shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
            if (s->segment.shmid >= 0) {
                s->segment.shmaddr = image->data = static_cast<char*>(shmat(s->segment.shmid, nullptr, 0));
                s->segment.readOnly = False;
                if (s->segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &s->segment)) {
                    XSync(d, False);
                    s->shared = true;
                    s->image = std::move(image);
                }
                // Removed now, freed once both sides have detached.
                shmctl(s->segment.shmid, IPC_RMID, nullptr);
            }
        }
    }
    return ScreenWatch(std::move(s));
}

bool ScreenWatch::usesSharedMemory() const { return state_->shared; }

bool ScreenWatch::grab() {
    State& s = *state_;
    if (s.shared) return XShmGetImage(s.display.get(), s.root, s.image.get(), 0, 0, AllPlanes);
    ImagePtr copy(XGetImage(s.display.get(), s.root, 0, 0, static_cast<unsigned>(s.screen.width),
                            static_cast<unsigned>(s.screen.height), AllPlanes, ZPixmap),
                  DestroyImage{false});
    if (!copy || copy->bits_per_pixel != 32) return false;
    s.image = std::move(copy);
    return true;
}

std::optional<Sighting> ScreenWatch::findPicture(std::uint32_t width, std::uint32_t height, int block) {
    State& s = *state_;
    if (!s.image) return std::nullopt;
    constexpr int kGrid = 8;                       // screen pixels between samples looking for leads
    constexpr int kProbes = 9;                     // probes per side before the full check
    std::optional<std::vector<Rectangle>> windows; // asked for once a lead turns up
    std::set<std::pair<int, int>> tried;
    // With blocks, an origin whose block was wrong is tried again from a
    // lead outside the blocks that failed: a pointer the compositor draws
    // over a corner of the window (mutter draws its own, at the top left of
    // its output, where it also puts a window that fills the output) hides
    // a part of a frame that is otherwise whole, and the program put it
    // there no more than under a compositor whose pointer is the host's.
    std::map<std::pair<int, int>, std::vector<Rectangle>> failedBlocks;
    for (int sy = 0; sy < s.screen.height; sy += kGrid)
        for (int sx = 0; sx < s.screen.width; sx += kGrid) {
            // Black is the root as well as the picture's (0, 0): never a lead.
            const Rgb c = s.colour(sx, sy);
            if (c == Rgb{}) continue;
            const Position p = positionOf(c);
            if (p.x >= width || p.y >= height) continue;
            const int originX = sx - static_cast<int>(p.x), originY = sy - static_cast<int>(p.y);
            if (block > 0) {
                const auto& failed = failedBlocks[{originX, originY}];
                if (std::ranges::any_of(failed, [&](const Rectangle& r) { return contains(r, sx, sy); })) continue;
            } else if (!tried.insert({originX, originY}).second) {
                continue;
            }

            // What must be right: the picture's part inside the screen and
            // inside the window the lead lies in.
            if (!windows) windows = s.shownWindows();
            const auto window = std::ranges::find_if(*windows, [&](const Rectangle& w) { return contains(w, sx, sy); });
            if (window == windows->end()) continue;
            Rectangle area = intersect(
                intersect({originX, originY, static_cast<int>(width), static_cast<int>(height)}, s.screen), *window);
            if (block > 0) area = intersect(area, {sx, sy, block, block});
            if (area.width < 2 || area.height < 2) continue;

            bool right = true;
            for (int i = 0; i < kProbes && right; ++i)
                for (int j = 0; j < kProbes && right; ++j)
                    right = s.matches(originX, originY, area.x + (area.width - 1) * i / (kProbes - 1),
                                      area.y + (area.height - 1) * j / (kProbes - 1));
            for (int y = area.y; y < area.y + area.height && right; ++y)
                for (int x = area.x; x < area.x + area.width && right; ++x) right = s.matches(originX, originY, x, y);
            if (right) return Sighting{originX, originY, area};
            if (block > 0) failedBlocks[{originX, originY}].push_back({sx, sy, block, block});
        }
    return std::nullopt;
}

bool ScreenWatch::anyWindowShown() { return !state_->shownWindows().empty(); }

} // namespace bench
