#include "window/window.hpp"

#include "common/display_choice.hpp"
#include "common/report.hpp"
#include "window/display.hpp"
#include "window/title.hpp"

#include <cstdlib>

namespace velquor {

namespace {

// The display server the environment chooses. A Wayland compositor that
// cannot be reached leaves the X server, where DISPLAY names one (XWayland
// included, where the compositor would scale the window); neither: the
// reasons, as one report.
std::unique_ptr<Display> pickDisplay() {
    const DisplayChoice choice = chooseDisplay(DisplayEnvironment::current());
    std::string waylandFailure;
    if (choice.server == DisplayServer::wayland) {
        auto wayland = connectWayland(choice.scannedSocket);
        if (wayland) return std::move(*wayland);
        waylandFailure = wayland.error() + "; ";
    }
    auto x11 = connectX11();
    if (x11) return std::move(*x11);
    fatal(waylandFailure + x11.error());
}

} // namespace

void windowTask(std::string path, int width, int height, Image& image) {
    if (width <= 0 || height <= 0)
        fatal("превью без пикселей: " + std::to_string(width) + "x" + std::to_string(height));
    const WindowRequest request{utf8Title("Velquor: " + path), width, height};

    const WindowEnd ended = pickDisplay()->show(request, std::move(image));
    if (!ended) fatal(ended.error());
    exitNow(0);
}

} // namespace velquor
