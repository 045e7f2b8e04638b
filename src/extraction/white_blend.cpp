/*
 * Swaps red and blue in one pass over the pixels, blending only those not opaque.
 */
#include "extraction/white_blend.hpp"

namespace velquor {

void blendOverWhite(std::uint8_t* p, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i, p += 4) {
        // Copied out first, since p[0] is overwritten before red is stored.
        const unsigned r = p[0], g = p[1], b = p[2], a = p[3];
        if (a == 255) {
            p[0] = static_cast<std::uint8_t>(b);
            p[2] = static_cast<std::uint8_t>(r);
            continue;
        }
        // Alpha 0 gives (0 + 65025 + 127) / 255 = 255, white whatever the colour.
        p[0] = static_cast<std::uint8_t>(overWhite(b, a));
        p[1] = static_cast<std::uint8_t>(overWhite(g, a));
        p[2] = static_cast<std::uint8_t>(overWhite(r, a));
        p[3] = 255;
    }
}

} // namespace velquor
