// Kept apart from the window code: the X11 headers define macros (None,
// Status, Bool) that would leak into everything that includes them.
#include "window/x11_display.hpp"

#include "startup/report.hpp"

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace velquor {
namespace {

struct DestroyDatabase {
    void operator()(_XrmHashBucketRec* db) const { XrmDestroyDatabase(db); }
};

// "Xft.dpi" as a number, or 0 when it is missing or unreadable.
double xftDpi(Display* display) {
    // The resources as the server held them when SDL opened the connection.
    const char* resources = XResourceManagerString(display);
    if (resources == nullptr) return 0;
    XrmInitialize();
    std::unique_ptr<_XrmHashBucketRec, DestroyDatabase> db(XrmGetStringDatabase(resources));
    if (!db) return 0;
    char* type = nullptr;
    XrmValue value{};
    if (!XrmGetResource(db.get(), "Xft.dpi", "Xft.Dpi", &type, &value) || value.addr == nullptr) return 0;
    // from_chars reads "96" or "144.5" whatever the C locale says about commas.
    const char* text = value.addr;
    double dpi = 0;
    const auto parsed = std::from_chars(text, text + std::strlen(text), dpi);
    return parsed.ec == std::errc{} ? dpi : 0;
}

// Xlib calls this when the connection breaks and exits if it returns; the
// report ends the process first. Nothing is thrown through Xlib.
int endOnBrokenConnection(Display* display) {
    fatal("соединение с X-сервером " + std::string(DisplayString(display)) + " разорвано");
}

} // namespace

double x11DisplayScale(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 1;
    const double dpi = xftDpi(info.info.x11.display);
    return std::isfinite(dpi) && dpi > 0 ? dpi / 96 : 1;
}

void reportBrokenX11Connection() { XSetIOErrorHandler(endOnBrokenConnection); }

} // namespace velquor
