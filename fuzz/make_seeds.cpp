// Writes the fuzzer's starting inputs: small drawings holding each kind of
// picture the viewer reads, stored and deflated, plus a few broken ones.
//
//   make_seeds DIR
#include "bmp_encoder.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Binary mode keeps the bytes unchanged, and an existing file is replaced. The temporary stream
// closes at the end of the statement.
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
    // Makes missing parents too, and accepts a directory that already exists, so the seeds can be
    // written again over old ones.
    std::filesystem::create_directories(dir);

    using fixtures::PngParams;
    // Each name becomes the start of two file names below. The rgba picture must stay first, since
    // the Zip64 seed takes pictures.front(). The raw pixels match the sizes given: 3 * 3 grey
    // pixels of 16 bits make 18 bytes, and a row of four 2-bit indices fits one byte, so 0x1B is
    // 0, 1, 2, 3 and 0xE4 is 3, 2, 1, 0. The second palette colour has alpha 128, the others 255.
    std::vector<std::pair<const char*, std::string>> pictures = {
        {"rgba", fixtures::encodeRgbaPng(7, 5, fixtures::patternRgba(7, 5, true))},
        {"grey16-interlaced", fixtures::encodePng({.width = 3,
                                                   .height = 3,
                                                   .colorType = SPNG_COLOR_TYPE_GRAYSCALE,
                                                   .bitDepth = 16,
                                                   .interlaced = true,
                                                   .pixels = std::vector<std::uint8_t>(18, 0x5A)})},
        {"palette-trns",
         fixtures::encodePng({.width = 4,
                              .height = 2,
                              .colorType = SPNG_COLOR_TYPE_INDEXED,
                              .bitDepth = 2,
                              .pixels = {0x1B, 0xE4},
                              .paletteRgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255}})},
    };
    const auto rgb = fixtures::quadrants(4, {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {240, 240, 240}});
    // Four components a colour, to match the JCS_CMYK input below; the three-component set above
    // serves the other JPEGs and the TIFFs.
    const auto cmyk = fixtures::quadrants(4, {{0, 200, 200, 0}, {200, 0, 200, 0}, {200, 200, 0, 0}, {0, 0, 0, 40}});
    pictures.emplace_back("jpeg-baseline", fixtures::encodeJpeg({.width = 8, .height = 8, .samples = rgb}));
    pictures.emplace_back(
        "jpeg-progressive-420",
        fixtures::encodeJpeg({.width = 8, .height = 8, .progressive = true, .subsampled = true, .samples = rgb}));
    pictures.emplace_back(
        "jpeg-adobe-cmyk",
        fixtures::encodeJpeg({.width = 8, .height = 8, .input = JCS_CMYK, .stored = JCS_YCCK, .samples = cmyk}));
    // Only the element type widens; the values are not scaled, so 200 stays 200.
    const std::vector<std::uint16_t> rgb16(rgb.begin(), rgb.end());
    // Eight rows at three to a strip give strips of 3, 3 and 2 rows, so the last one is short.
    pictures.emplace_back(
        "tiff-lzw-strips",
        fixtures::encodeTiff(
            {.width = 8, .height = 8, .compression = COMPRESSION_LZW, .rowsPerStrip = 3, .samples = rgb16}));
    // The tile is larger than the picture: 8 by 8 pixels fill only a quarter of one 16 by 16 tile,
    // and a reader has to crop the rest.
    pictures.emplace_back("tiff-deflate-tiles-be", fixtures::encodeTiff({.width = 8,
                                                                         .height = 8,
                                                                         .compression = COMPRESSION_ADOBE_DEFLATE,
                                                                         .tileSize = 16,
                                                                         .bigEndian = true,
                                                                         .samples = rgb16}));
    // Strips of 5 and 3 rows here.
    pictures.emplace_back(
        "tiff-deflate-tall-strips",
        fixtures::encodeTiff(
            {.width = 8, .height = 8, .compression = COMPRESSION_ADOBE_DEFLATE, .rowsPerStrip = 5, .samples = rgb16}));
    // A TIFF colour map holds all reds, then all greens, then all blues, hence 3 * 256 entries.
    // All are 0x8000, so the four different indices show the same mid grey.
    pictures.emplace_back("tiff-palette-packbits",
                          fixtures::encodeTiff({.width = 2,
                                                .height = 2,
                                                .photometric = PHOTOMETRIC_PALETTE,
                                                .samplesPerPixel = 1,
                                                .compression = COMPRESSION_PACKBITS,
                                                .colormap = std::vector<std::uint16_t>(3 * 256, 0x8000),
                                                .samples = {0, 1, 2, 3}}));
    // The second argument is the ZIP compression method: 8 is deflate, 0 is stored. The ten
    // pictures give twenty files, such as rgba-deflated.cdr and rgba-stored.cdr.
    for (const auto& [name, picture] : pictures) {
        write(dir / (std::string(name) + "-deflated.cdr"), fixtures::drawingWith(picture, 8));
        write(dir / (std::string(name) + "-stored.cdr"), fixtures::drawingWith(picture, 0));
    }
    // The Zip64 layout, whose sizes and offsets sit in extra fields.
    write(dir / "rgba-zip64.cdr", fixtures::makeZip({{"previews/thumbnail.png", pictures.front().second, 8}}, true));
    // The pictures of drawings before X7: a BMP entry (X4 to X6), a RIFF
    // drawing's DISP chunk.
    std::vector<std::vector<std::uint8_t>> bgr, indices, bits16;
    // One pass fills six rows for three pixel layouts, without padding: 3 pixels of 3 bytes, 5
    // one-byte indices, and 3 pixels of 2 bytes.
    for (std::uint8_t y = 0; y < 6; ++y) {
        bgr.push_back({y, 40, 200, 90, y, 10, 255, 255, y});
        // The mask keeps the index within the four colours of the palettes below: row 5 gives 1.
        // The cast is needed because y & 3 is an int, which braces will not narrow.
        indices.push_back({static_cast<std::uint8_t>(y & 3), 1, 2, 3, 0});
        // Low byte first: the last two pixels read 0x07E0 and 0xF800, full green and full red
        // under the masks used below. In the first, y is the high byte, so row 2 gives 0x021F.
        bits16.push_back({0x1F, y, 0xE0, 0x07, 0x00, 0xF8});
    }
    // In a BMP a positive height means the bottom row is stored first.
    write(dir / "bmp-24-bottom-up.cdr",
          fixtures::bmpDrawingWith(fixtures::encodeBmp({.width = 3, .height = 6, .rows = bgr})));
    // The negative height marks rows stored from the top, and 124 bytes is the size of the V5
    // header. The palette lists 4 colours where 8 bits could address 256, so the indices must stay
    // below 4.
    write(dir / "bmp-8-top-down-v5.cdr",
          fixtures::bmpDrawingWith(fixtures::encodeBmp({.width = 5,
                                                        .height = -6,
                                                        .bits = 8,
                                                        .headerSize = 124,
                                                        .colours = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF},
                                                        .rows = indices})));
    // Compression 3 is BI_BITFIELDS: the masks say where red, green and blue sit, here 5, 6 and 5
    // bits.
    write(dir / "bmp-16-bitfields.cdr", fixtures::bmpDrawingWith(fixtures::encodeBmp({.width = 3,
                                                                                      .height = 6,
                                                                                      .bits = 16,
                                                                                      .compression = 3,
                                                                                      .masks = {0xF800, 0x07E0, 0x001F},
                                                                                      .rows = bits16})));
    // Built without the file header, since a DISP chunk carries a bitmap starting at its info
    // header. The rows are those of the top-down seed, this time with a positive height.
    write(dir / "riff-disp-8.cdr",
          fixtures::riffDrawingWith(fixtures::encodeBmp({.width = 5,
                                                         .height = 6,
                                                         .bits = 8,
                                                         .colours = {0x102030, 0x405060, 0x708090, 0xA0B0C0},
                                                         .rows = indices,
                                                         .fileHeader = false})));
    write(dir / "riff-disp-24.cdr",
          fixtures::riffDrawingWith(fixtures::encodeBmp({.width = 3, .height = 6, .rows = bgr, .fileHeader = false})));
    write(dir / "empty-archive.cdr", fixtures::makeZip({}));
    // A picture entry whose first bytes are a GIF signature, unlike the PNG, JPEG and TIFF
    // pictures above.
    write(dir / "unknown-format.cdr", fixtures::drawingWith("GIF89a"));
    return 0;
}
