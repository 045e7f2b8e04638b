#include "window/drawable_form.hpp"

#include "extraction/white_blend.hpp"

#include <cstring>
#include <utility>

namespace velquor {

namespace {

// Whether pixels stored as blue, green, red, 255 (blendOverWhite) are
// already what the layout shows: the same places and byte order, and the
// fourth byte either the opaque bits or ignored.
bool takesBlendedAsTheyAre(const PixelLayout& layout) {
    return layout.redShift == 16 && layout.greenShift == 8 && layout.blueShift == 0 &&
           (layout.opaqueBits == 0 || layout.opaqueBits == 0xff000000u) &&
           layout.serverByteOrder == std::endian::little && std::endian::native == std::endian::little;
}

} // namespace

DrawablePicture toDrawableForm(Image&& picture, const PixelLayout& layout) {
    DrawablePicture drawable{picture.width, picture.height, std::move(picture.rgba)};
    picture.width = picture.height = 0;
    const bool blended = std::exchange(picture.overWhite, false);
    // Blended already where the picture was decoded, in the form nearly
    // every server takes: the memory is handed over as it is, never read.
    if (blended && takesBlendedAsTheyAre(layout)) return drawable;
    // The value is built in the host's order; stored as the server reads it.
    const bool swap = layout.serverByteOrder != std::endian::native;
    std::uint8_t* p = drawable.pixels.data();
    const std::size_t bytes = drawable.pixels.size();
    for (std::size_t i = 0; i + 4 <= bytes; i += 4, p += 4) {
        std::uint32_t red, green, blue;
        if (blended) {
            red = p[2];
            green = p[1];
            blue = p[0];
        } else {
            const unsigned a = p[3];
            red = overWhite(p[0], a);
            green = overWhite(p[1], a);
            blue = overWhite(p[2], a);
        }
        std::uint32_t pixel =
            red << layout.redShift | green << layout.greenShift | blue << layout.blueShift | layout.opaqueBits;
        if (swap) pixel = __builtin_bswap32(pixel);
        std::memcpy(p, &pixel, 4);
    }
    return drawable;
}

} // namespace velquor
