#include "window/drawable_form.hpp"

#include <cstring>

namespace velquor {

DrawablePicture toDrawableForm(Image&& picture, const PixelLayout& layout) {
    DrawablePicture drawable{picture.width, picture.height, std::move(picture.rgba)};
    picture.width = picture.height = 0;
    // The value is built in the host's order; stored as the server reads it.
    const bool swap = layout.serverByteOrder != std::endian::native;
    std::uint8_t* p = drawable.pixels.data();
    const std::size_t bytes = drawable.pixels.size();
    for (std::size_t i = 0; i + 4 <= bytes; i += 4, p += 4) {
        const unsigned a = p[3];
        // Over white: c * a + 255 * (255 - a), divided by 255 and rounded.
        const auto over = [a](unsigned c) -> std::uint32_t { return (c * a + 255 * (255 - a) + 127) / 255; };
        std::uint32_t pixel = over(p[0]) << layout.redShift | over(p[1]) << layout.greenShift |
                              over(p[2]) << layout.blueShift | layout.opaqueBits;
        if (swap) pixel = __builtin_bswap32(pixel);
        std::memcpy(p, &pixel, 4);
    }
    return drawable;
}

} // namespace velquor
