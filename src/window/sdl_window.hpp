#pragma once

#include "window/display.hpp"

namespace velquor {

// The window through SDL2, for Wayland compositors.
WindowEnd showWithSdl(const WindowRequest& request, const Image& image);

} // namespace velquor
