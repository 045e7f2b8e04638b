// Writes the fuzzer's starting inputs: small drawings holding each kind of
// picture the viewer reads, stored and deflated, plus a few broken ones.
//
//   make_seeds DIR
#include "fixtures.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    using fixtures::PngSpec;
    const std::vector<std::pair<const char*, std::string>> pictures = {
        {"rgba", fixtures::encodeRgbaPng(7, 5, fixtures::patternRgba(7, 5, true))},
        {"grey16-interlaced",
         fixtures::encodePng({.width = 3, .height = 3, .colorType = SPNG_COLOR_TYPE_GRAYSCALE, .bitDepth = 16,
                              .interlaced = true, .pixels = std::vector<std::uint8_t>(18, 0x5A)})},
        {"palette-trns", fixtures::encodePng({.width = 4, .height = 2, .colorType = SPNG_COLOR_TYPE_INDEXED,
                                              .bitDepth = 2, .pixels = {0x1B, 0xE4},
                                              .paletteRgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255}})},
    };
    for (const auto& [name, picture] : pictures) {
        write(dir / (std::string(name) + "-deflated.cdr"), fixtures::drawingWith(picture, 8));
        write(dir / (std::string(name) + "-stored.cdr"), fixtures::drawingWith(picture, 0));
    }
    write(dir / "empty-archive.cdr", fixtures::makeZip({}));
    write(dir / "unknown-format.cdr", fixtures::drawingWith("GIF89a"));
    return 0;
}
