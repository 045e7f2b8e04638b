#pragma once
// The tests' own X client: plays the part of the user and of a window
// manager against a private X server. It finds windows by title, reads
// their pixels back, resizes and closes them, and watches for windows
// being created. Window ids are plain XIDs, so no X11 header leaks out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kWhite{255, 255, 255};

// A rectangle of pixels read from the screen, or expected on it.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels; // rows top to bottom
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    Rgb& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

using WindowId = unsigned long;

class X11Probe {
public:
    // Connects to the display (":N"); throws when it cannot.
    explicit X11Probe(const std::string& display);
    ~X11Probe();
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;

    // The top-level window whose _NET_WM_NAME (or else WM_NAME) is title and
    // that is mapped, waiting up to timeout for it.
    std::optional<WindowId> waitForWindow(const std::string& title, std::chrono::milliseconds timeout);

    // The window's _NET_WM_NAME as stored (UTF-8 bytes).
    std::string title(WindowId window);
    // A property's value as stored, of any type: bytes for format 8, a
    // native unsigned long per item for 32 (as Xlib hands them out).
    std::string property(WindowId window, const std::string& name);
    // The atom of that name, for comparing with 32-bit property items.
    unsigned long atom(const std::string& name);
    // The screen's root window, where window managers announce themselves.
    WindowId root() const;
    Size size(WindowId window);

    // The part of the window that lies on the screen, from its top-left
    // corner; empty when the window is gone or unmapped.
    Picture capture(WindowId window);

    // What a window manager does: asks the client to close the window with
    // a WM_DELETE_WINDOW client message, or resizes it.
    void requestClose(WindowId window);
    void resize(WindowId window, int width, int height);
    void move(WindowId window, int x, int y);

    // Lays another window over the part (x, y, width, height) of the
    // window, then takes it away: the server exposes just that part.
    void cover(WindowId window, int x, int y, int width, int height);

    // Moves the pointer into the window at (x, y), coming from the screen's
    // bottom-right corner (which has to lie outside the window), and clicks
    // the left button there.
    void click(WindowId window, int x, int y);
    // The two halves of that, for a client that has to see the pointer over
    // a button before it takes a click on it (GTK's).
    void pointAt(WindowId window, int x, int y);
    // Moves the pointer on to (x, y) of `window` from where it is, as a hand
    // does: motion within whatever it is over, no leaving and entering.
    void moveTo(WindowId window, int x, int y);
    void clickHere();

    // From now on, counts the windows created on the screen (children of
    // the root), whoever creates them.
    void watchForNewWindows();
    int newWindowCount();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace fixtures
