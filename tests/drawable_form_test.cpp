// The decoded picture turned in place into a display server's pixels, over
// white, stored in the server's byte order whatever the host's.
#include "window/drawable_form.hpp"
#include "extraction/white_blend.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

namespace {

velquor::Image pictureOf(const std::vector<std::uint8_t>& rgba) {
    velquor::Image image{static_cast<std::uint32_t>(rgba.size() / 4), 1, {}};
    image.rgba = velquor::pictureMemory(rgba.size());
    std::memcpy(image.rgba.data(), rgba.data(), rgba.size());
    return image;
}

// The bytes a server of that byte order reads as these 32-bit values.
std::vector<std::uint8_t> storedAs(std::endian order, const std::vector<std::uint32_t>& values) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t v : values)
        for (int i = 0; i < 4; ++i) {
            const int shift = order == std::endian::big ? 24 - 8 * i : 8 * i;
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    return bytes;
}

TEST(DrawableForm, BlendsOverWhiteIntoEachLayoutInTheServersByteOrder) {
    // Opaque, fully transparent, and half-transparent pixels.
    const std::vector<std::uint8_t> rgba{10, 20, 30, 255, 200, 100, 0, 0, 0, 100, 200, 128};
    // At alpha 128, c over white is (128 c + 127 * 255) / 255, rounded: 0 -> 127, 100 -> 177, 200 -> 227.
    struct Case {
        const char* what;
        int redShift, greenShift, blueShift;
        std::uint32_t opaqueBits;
        std::vector<std::uint32_t> values;
    };
    const Case cases[] = {
        {"depth 24, red high", 16, 8, 0, 0, {0x000A141E, 0x00FFFFFF, 0x007FB1E3}},
        {"depth 32, alpha in the top byte", 16, 8, 0, 0xFF000000u, {0xFF0A141E, 0xFFFFFFFF, 0xFF7FB1E3}},
        {"blue high", 0, 8, 16, 0, {0x001E140A, 0x00FFFFFF, 0x00E3B17F}},
    };
    const std::endian other = std::endian::native == std::endian::little ? std::endian::big : std::endian::little;
    // Straight RGBA as decoded, or already blended over white where it was
    // decoded (white_blend.hpp): the same pixels either way. Blended pixels
    // keep 255 in the byte a depth-24 server leaves unused.
    for (const bool blended : {false, true})
        for (const Case& c : cases)
            for (const std::endian order : {std::endian::native, other}) {
                SCOPED_TRACE(std::string(c.what) +
                             (order == std::endian::native ? ", server byte order the host's"
                                                           : ", server byte order not the host's") +
                             (blended ? ", blended already" : ""));
                velquor::Image decoded = pictureOf(rgba);
                if (blended) {
                    velquor::blendOverWhite(decoded.rgba.data(), 3);
                    decoded.overWhite = true;
                }
                const bool handedOver =
                    blended && c.opaqueBits == 0 && c.redShift == 16 && order == std::endian::little;
                std::vector<std::uint32_t> values = c.values;
                if (handedOver)
                    for (std::uint32_t& v : values) v |= 0xFF000000u;
                const velquor::PixelLayout layout{c.redShift, c.greenShift, c.blueShift, c.opaqueBits, order};
                const velquor::DrawablePicture drawable = velquor::toDrawableForm(std::move(decoded), layout);
                EXPECT_EQ(drawable.pixels, storedAs(order, values));
                EXPECT_EQ(drawable.width, 3u);
                EXPECT_EQ(drawable.height, 1u);
                EXPECT_EQ(decoded.rgba.size(), 0u) << "the decoded picture keeps memory that now means something else";
            }
}

// The same values spelled out as bytes, as X servers of both byte orders read them.
TEST(DrawableForm, LeastAndMostSignificantByteFirstServersGetTheirOwnBytes) {
    const std::vector<std::uint8_t> rgba{10, 20, 30, 255};
    velquor::Image lsb = pictureOf(rgba), msb = pictureOf(rgba);
    EXPECT_EQ(velquor::toDrawableForm(std::move(lsb), {16, 8, 0, 0, std::endian::little}).pixels,
              (std::vector<std::uint8_t>{30, 20, 10, 0}));
    EXPECT_EQ(velquor::toDrawableForm(std::move(msb), {16, 8, 0, 0, std::endian::big}).pixels,
              (std::vector<std::uint8_t>{0, 10, 20, 30}));
}

} // namespace
