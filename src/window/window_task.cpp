#include "window/window.hpp"

#include "common/display_choice.hpp"
#include "common/report.hpp"
#include "window/display.hpp"
#include "window/title.hpp"

#include <cstdlib>

namespace velquor {

// XWayland counts as an X server, though the compositor would scale the window.
std::expected<std::unique_ptr<Display>, std::string> connectDisplay() {
    const DisplayChoice choice = chooseDisplay(DisplayEnvironment::current());
    std::string waylandFailure;
    if (choice.server == DisplayServer::wayland) {
        auto wayland = connectWayland(choice.scannedSocket);
        if (wayland) return std::move(*wayland);
        waylandFailure = wayland.error() + "; ";
    }
    auto x11 = connectX11();
    if (x11) return std::move(*x11);
    return std::unexpected(waylandFailure + x11.error());
}

void windowTask(std::string path, int width, int height, Image& image, std::unique_ptr<Display> display) {
    // The picture's size was checked against its memory when the decoding
    // child reported it: at least a pixel each way.
    const WindowRequest request{utf8Title("Velquor: " + path), width, height};

    const WindowEnd ended = display->show(request, std::move(image));
    if (!ended) fatal(ended.error());
    exitNow(0);
}

} // namespace velquor
