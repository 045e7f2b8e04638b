#pragma once

#include "extraction/image.hpp"
#include "window/display.hpp"

#include <memory>
#include <string>

namespace velquor {

// The window task: shows the picture in a window titled "Velquor: " + path,
// sized width x height in device-independent units, until the window is
// closed, then ends the process (status 0, or a fatal report when the
// window ended with an error). Runs on its own thread; never returns. The
// window takes the picture's memory over and turns it into the display
// server's pixel form in place; `image` is left empty.
[[noreturn]] void windowTask(std::string path, int width, int height, Image& image, std::unique_ptr<Display> display);

// The display server the environment chooses, connected: a Wayland
// compositor that cannot be reached leaves the X server, where DISPLAY names
// one; neither: the reasons, as one line.
std::expected<std::unique_ptr<Display>, std::string> connectDisplay();

} // namespace velquor
