/*
 * Works out what a preview should look like on a white screen and compares that with a captured
 * picture. A drawing is packed, decoded by the real extractor and blended over white into a
 * Reference; a capture comes in as PPM text and becomes a Picture. The comparisons then look for
 * the reference at a given place, search the whole screen for it, or check that an area is blank.
 * Those that return text use an empty string for success and otherwise describe the first pixel
 * that differs.
 */
#include "screen_reference.hpp"

#include "extraction/preview.hpp"
#include "whole_picture.hpp"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fixtures {
namespace {

std::string describe(Rgb c) {
    // Appended, not "(" + string: g++ 12 warns falsely (-Wrestrict) about the latter.
    std::string text = "(";
    text += std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
    return text;
}

} // namespace

Reference overWhite(const velquor::Image& image) {
    Reference reference;
    reference.width = static_cast<int>(image.width);
    reference.height = static_cast<int>(image.height);
    for (std::size_t i = 0; i + 4 <= std::size_t{image.width} * image.height * 4; i += 4) {
        const unsigned a = image.rgba[i + 3];
        // Blends with white and rounds to the nearest whole value, which is what the 127 is for: c
        // = 100 at a = 128 gives (12800 + 32385 + 127) / 255 = 177. Alpha 0 gives 255 and alpha
        // 255 gives c unchanged.
        const auto blend = [a](unsigned c) { return static_cast<std::uint8_t>((c * a + 255 * (255 - a) + 127) / 255); };
        reference.pixels.push_back({blend(image.rgba[i]), blend(image.rgba[i + 1]), blend(image.rgba[i + 2])});
    }
    return reference;
}

Reference cropped(const Reference& reference, int width, int height) {
    Reference part;
    // Keeps the top left corner and never enlarges: a 511x256 reference cropped to 300x300 becomes
    // 300x256.
    part.width = std::min(width, reference.width);
    part.height = std::min(height, reference.height);
    for (int y = 0; y < part.height; ++y)
        for (int x = 0; x < part.width; ++x) part.pixels.push_back(reference.at(x, y));
    return part;
}

std::string mismatch(const Picture& screen, const Reference& part, int left, int top) {
    // Has to come first, as the loops below read the screen without checking. A part that ends
    // exactly at the screen's edge still fits.
    if (left < 0 || top < 0 || left + part.width > screen.width || top + part.height > screen.height)
        return "the screen shows " + std::to_string(screen.width) + "x" + std::to_string(screen.height) +
               ", too small for " + std::to_string(part.width) + "x" + std::to_string(part.height) + " at (" +
               std::to_string(left) + "," + std::to_string(top) + ")";
    for (int y = 0; y < part.height; ++y)
        for (int x = 0; x < part.width; ++x)
            if (screen.at(left + x, top + y) != part.at(x, y))
                return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") of the preview is " +
                       describe(screen.at(left + x, top + y)) + " on screen, expected " + describe(part.at(x, y));
    return {};
}

// Columns x0 to x1 - 1 and rows y0 to y1 - 1 are checked, so an empty range passes. The caller
// keeps the area within the screen.
std::string notWhite(const Picture& screen, int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (screen.at(x, y) != kWhite)
                return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") is " + describe(screen.at(x, y)) +
                       ", expected white";
    return {};
}

std::optional<std::pair<int, int>> find(const Picture& screen, const Reference& part) {
    for (int y = 0; y + part.height <= screen.height; ++y)
        for (int x = 0; x + part.width <= screen.width; ++x)
            if (screen.at(x, y) == part.at(0, 0) && mismatch(screen, part, x, y).empty()) return std::pair{x, y};
    return std::nullopt;
}

// The file is written first, since the body loads it by its path. A picture that doesn't decode
// throws, so no test goes on with an empty reference.
Drawing::Drawing(const std::string& picture) : file(drawingWith(picture)) {
    auto decoded = velquor::loadCdrPreview(file.path());
    if (!decoded) throw std::runtime_error("the test drawing does not decode: " + decoded.error());
    image = std::move(*decoded);
    // Needs the image moved in on the line before.
    onScreen = overWhite(image);
}

std::string pngOfPattern(std::uint32_t width, std::uint32_t height, bool withAlpha) {
    return encodeRgbaPng(width, height, patternRgba(width, height, withAlpha));
}

Picture fromPpm(const std::string& ppm) {
    std::istringstream in(ppm);
    std::string magic;
    int width = 0, height = 0, maxValue = 0;
    if (!(in >> magic >> width >> height >> maxValue) || magic != "P6" || maxValue != 255 || width <= 0 || height <= 0)
        return {};
    // The header's last number leaves this blank unread. Kept, it would count as the first colour
    // byte and shift all the others by one.
    in.get(); // the one blank after the header
    // For "P6 2 1 255" and a line break this is 11, and the two pixels take bytes 11 to 16.
    const std::size_t start = static_cast<std::size_t>(in.tellg());
    if (ppm.size() < start + std::size_t{3} * width * height) return {};
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.reserve(std::size_t{1} * width * height);
    for (std::size_t i = start; i < start + std::size_t{3} * width * height; i += 3)
        picture.pixels.push_back({static_cast<std::uint8_t>(ppm[i]), static_cast<std::uint8_t>(ppm[i + 1]),
                                  static_cast<std::uint8_t>(ppm[i + 2])});
    return picture;
}

} // namespace fixtures
