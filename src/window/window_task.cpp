#include "window/window.hpp"

#include "startup/report.hpp"
#include "window/display.hpp"
#include "window/sdl_window.hpp"
#include "window/title.hpp"

#include <cstdlib>

namespace velquor {

void windowTask(std::string path, int width, int height, Image& image) {
    if (width <= 0 || height <= 0)
        fatal("превью без пикселей: " + std::to_string(width) + "x" + std::to_string(height));
    const WindowRequest request{utf8Title("Velquor: " + path), width, height};

    WindowEnd ended;
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
        ended = showWithSdl(request, image);
    } else {
        auto display = connectX11();
        if (!display) fatal(display.error());
        ended = (*display)->show(request, image);
    }
    if (!ended) fatal(ended.error());
    exitNow(0);
}

} // namespace velquor
