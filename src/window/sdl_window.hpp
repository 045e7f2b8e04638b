#pragma once

#include "window/display.hpp"

namespace velquor {

// The window through SDL2, on X11.
WindowEnd showWithSdl(const WindowRequest& request, const Image& image);

} // namespace velquor
