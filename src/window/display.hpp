#pragma once
// The one thing the window task asks of a display server: show a picture in
// a window until the window ends. One implementation per display server.

#include "extraction/image.hpp"

#include <expected>
#include <memory>
#include <string>

namespace velquor {

// What a window is opened with.
struct WindowRequest {
    std::string title; // UTF-8 (utf8Title)
    int width = 0;     // content size in device-independent units, both > 0
    int height = 0;
};

// How a window ended: nothing when it was closed, else the error text the
// user reads (the connection broke, drawing failed).
using WindowEnd = std::expected<void, std::string>;

class Display {
public:
    virtual ~Display() = default;

    // Opens the window, takes the picture's memory over and turns it in
    // place into what the server shows (toDrawableForm), answers the
    // server's frame requests until the window ends, and says how it ended.
    // The picture is shown at the content area's top-left corner, one pixel
    // per screen pixel, on white.
    virtual WindowEnd show(const WindowRequest& request, Image&& picture) = 0;
};

// The X server named by DISPLAY, or why none could be reached.
std::expected<std::unique_ptr<Display>, std::string> connectX11();

// The Wayland compositor named by WAYLAND_SOCKET or WAYLAND_DISPLAY, else
// the one whose socket the display choice found in XDG_RUNTIME_DIR
// (chooseDisplay); the reason when it cannot be reached or lacks what the
// window needs.
std::expected<std::unique_ptr<Display>, std::string> connectWayland(const std::string& scannedSocket);

} // namespace velquor
