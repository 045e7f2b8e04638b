#include "window/x11_screen.hpp"

#include <xcb/xcb_xrm.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velquor {
namespace {

struct FreeDatabase {
    void operator()(xcb_xrm_database_t* db) const { xcb_xrm_database_free(db); }
};
struct FreeString {
    void operator()(char* s) const { std::free(s); }
};

const xcb_visualtype_t* rootVisual(const xcb_screen_t* screen, std::uint8_t& depth) {
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) {
                depth = d.data->depth;
                return v.data;
            }
    return nullptr;
}

// Where an 8-bit channel sits, or -1 when the mask is not 8 bits in a row
// on a byte boundary.
int channelShift(std::uint32_t mask) {
    const int shift = std::countr_zero(mask);
    return shift % 8 == 0 && shift < 32 && (mask >> shift) == 0xFF ? shift : -1;
}

} // namespace

double x11DisplayScale(xcb_connection_t* c) {
    // The resources as the server holds them now (RESOURCE_MANAGER).
    std::unique_ptr<xcb_xrm_database_t, FreeDatabase> db(xcb_xrm_database_from_default(c));
    if (!db) return 1;
    char* raw = nullptr;
    if (xcb_xrm_resource_get_string(db.get(), "Xft.dpi", "Xft.Dpi", &raw) < 0 || raw == nullptr) return 1;
    std::unique_ptr<char, FreeString> text(raw);
    // from_chars reads "96" or "144.5" whatever the C locale says about commas.
    double dpi = 0;
    const auto parsed = std::from_chars(raw, raw + std::strlen(raw), dpi);
    return parsed.ec == std::errc{} && std::isfinite(dpi) && dpi > 0 ? dpi / 96 : 1;
}

std::expected<X11PixelForm, std::string> x11PixelForm(xcb_connection_t* c, const xcb_screen_t* screen) {
    X11PixelForm form;
    const xcb_visualtype_t* visual = rootVisual(screen, form.depth);
    const auto refuse = [&](const std::string& why) {
        return std::unexpected("X-сервер показывает пиксели в неподдерживаемом виде: " + why);
    };
    if (visual == nullptr) return refuse("визуал экрана не найден");
    if (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR)
        return refuse("визуал класса " + std::to_string(visual->_class) + ", а не TrueColor");
    if (form.depth != 24 && form.depth != 32) return refuse("глубина " + std::to_string(form.depth));
    form.layout.redShift = channelShift(visual->red_mask);
    form.layout.greenShift = channelShift(visual->green_mask);
    form.layout.blueShift = channelShift(visual->blue_mask);
    if (form.layout.redShift < 0 || form.layout.greenShift < 0 || form.layout.blueShift < 0)
        return refuse("не по 8 бит на канал");

    const xcb_setup_t* setup = xcb_get_setup(c);
    int bitsPerPixel = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f))
        if (f.data->depth == form.depth) bitsPerPixel = f.data->bits_per_pixel;
    if (bitsPerPixel != 32) return refuse(std::to_string(bitsPerPixel) + " бит на пиксель");
    // At depth 32 the bits outside the colour channels are alpha: opaque.
    form.layout.opaqueBits = form.depth == 32 ? ~(visual->red_mask | visual->green_mask | visual->blue_mask) : 0;
    form.layout.serverByteOrder =
        setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST ? std::endian::big : std::endian::little;
    return form;
}

} // namespace velquor
