#pragma once

#include <SDL.h>

namespace velquor {

// What the window needs from the X display beneath SDL. Both act on the
// connection SDL opened, on the thread that owns the window.

// The scale desktops set for the display: the X resource "Xft.dpi" divided
// by 96; 1 when the resource is absent or not a positive number, or when the
// window is not on X11.
double x11DisplayScale(SDL_Window* window);

// From now on a broken connection to the X server (the server went away)
// ends the run with a fatal report, instead of Xlib's own message and exit.
void reportBrokenX11Connection();

} // namespace velquor
