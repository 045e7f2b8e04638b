#include "window/window.hpp"

#include "common/report.hpp"
#include "window/display.hpp"
#include "window/title.hpp"

#include <cstdlib>

namespace velquor {

namespace {

// A Wayland compositor where one is named or found and answers; the X
// server otherwise (XWayland included, where the compositor would scale
// the window). Neither: the reasons, as one report.
std::unique_ptr<Display> pickDisplay() {
    auto wayland = connectWayland();
    if (wayland && *wayland) return std::move(*wayland);
    auto x11 = connectX11();
    if (x11) return std::move(*x11);
    fatal(wayland ? x11.error() : wayland.error() + "; " + x11.error());
}

} // namespace

void windowTask(std::string path, int width, int height, Image& image) {
    if (width <= 0 || height <= 0)
        fatal("превью без пикселей: " + std::to_string(width) + "x" + std::to_string(height));
    const WindowRequest request{utf8Title("Velquor: " + path), width, height};

    const WindowEnd ended = pickDisplay()->show(request, image);
    if (!ended) fatal(ended.error());
    exitNow(0);
}

} // namespace velquor
