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

    const WindowEnd ended = showWithSdl(request, image);
    if (!ended) fatal(ended.error());
    exitNow(0);
}

} // namespace velquor
