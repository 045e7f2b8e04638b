// The picture turned in place into a display server's pixels, over white.
#include "window/drawable_form.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

velquor::Image pictureOf(const std::vector<std::uint8_t>& rgba) {
    velquor::Image image{static_cast<std::uint32_t>(rgba.size() / 4), 1, {}};
    image.rgba = std::move(*velquor::PictureMemory::create(rgba.size()));
    std::memcpy(image.rgba.data(), rgba.data(), rgba.size());
    return image;
}

TEST(DrawableForm, BlendsOverWhiteIntoEachLayout) {
    // Opaque, fully transparent, and half-transparent pixels.
    const std::vector<std::uint8_t> rgba{10, 20, 30, 255, 200, 100, 0, 0, 0, 100, 200, 128};
    // At alpha 128, c over white is (128 c + 127 * 255) / 255, rounded: 0 -> 127, 100 -> 177, 200 -> 227.
    struct Case {
        const char* what;
        velquor::PixelLayout layout;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"depth 24, least significant byte first", {16, 8, 0, 0, false},
         {30, 20, 10, 0, 255, 255, 255, 0, 227, 177, 127, 0}},
        {"depth 32 with alpha, least significant byte first", {16, 8, 0, 0xFF000000u, false},
         {30, 20, 10, 255, 255, 255, 255, 255, 227, 177, 127, 255}},
        {"depth 24, most significant byte first", {16, 8, 0, 0, true},
         {0, 10, 20, 30, 0, 255, 255, 255, 0, 127, 177, 227}},
        {"blue in the high bits, most significant byte first", {0, 8, 16, 0, true},
         {0, 30, 20, 10, 0, 255, 255, 255, 0, 227, 177, 127}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velquor::Image image = pictureOf(rgba);
        velquor::toDrawableForm(image, c.layout);
        EXPECT_EQ(image.rgba, c.bytes);
    }
}

} // namespace
