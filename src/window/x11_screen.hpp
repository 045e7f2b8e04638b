#pragma once
// What the X window needs to know of the server's screen: its scale and
// the form its pixels take.

#include "window/drawable_form.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <string>

namespace velquor {

// The scale desktops set for the display: the X resource "Xft.dpi" divided
// by 96; 1 when the resource is absent or not a positive number.
double x11DisplayScale(xcb_connection_t* c);

// The pixels of the screen's root visual as the server takes them in a
// ZPixmap image: depth, channel places and byte order.
struct X11PixelForm {
    std::uint8_t depth = 0;
    PixelLayout layout;
};

// The form for a TrueColor visual of depth 24 or 32 with 8 bits a channel,
// stored as 32 bits a pixel; anything else is refused with a message.
std::expected<X11PixelForm, std::string> x11PixelForm(xcb_connection_t* c, const xcb_screen_t* screen);

} // namespace velquor
