#pragma once
// Test fixtures: JPEG and TIFF pictures encoded on the fly with libjpeg and
// libtiff, so the decoders can be checked against known samples.

#include <cstdint>
#include <string>
#include <vector>

#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
#include <tiffio.h>

namespace fixtures {

struct JpegParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    J_COLOR_SPACE input = JCS_RGB;    // the samples: JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
    J_COLOR_SPACE stored = JCS_YCbCr; // the file's colour space
    bool adobeMarker = true;          // keep the Adobe APP14 marker libjpeg writes for RGB, CMYK and YCCK
    bool progressive = false;
    bool subsampled = false; // 4:2:0 chroma instead of full resolution
    int quality = 100;
    std::size_t appBytes = 0;          // an APP5 marker of this many bytes, for the reader to skip
    std::vector<std::uint8_t> samples; // rows top to bottom, interleaved
};
std::string encodeJpeg(const JpegParams& params);

struct TiffParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t bitsPerSample = 8;
    std::uint16_t samplesPerPixel = 3;
    std::vector<std::uint16_t> extraSamples; // kinds of the trailing samples (EXTRASAMPLE_*)
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t predictor = PREDICTOR_NONE;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    std::uint32_t rowsPerStrip = 1;
    std::uint32_t tileSize = 0; // square tiles of this side (a multiple of 16) instead of strips
    bool bigEndian = false;
    std::vector<std::uint16_t> colormap; // palette: all reds, then greens, then blues
    std::vector<std::uint16_t> samples;  // rows top to bottom, interleaved, one value per sample
};
std::string encodeTiff(const TiffParams& params);

// A file of several pages, in order; the first page's byte order is the file's.
std::string encodeTiffPages(const std::vector<TiffParams>& pages);

// The samples of four flat quadrants, each side x side, in the order
// top-left, top-right, bottom-left, bottom-right; each colour has as many
// values as there are samples per pixel.
std::vector<std::uint8_t> quadrants(std::uint32_t side, const std::vector<std::vector<std::uint8_t>>& colours);

} // namespace fixtures

namespace fixtures {

// Large white pictures that a few kilobytes or megabytes declare: made a
// row at a time, so making one never holds the picture (hostile previews
// for the thumbnailer, and its benchmark). flatPng is in fixtures.hpp.

// A JPEG of white pixels: JCS_GRAYSCALE, JCS_RGB (stored 4:2:0) or JCS_CMYK
// (stored as CMYK, with Adobe's marker); baseline, or in libjpeg's own
// progression.
std::string flatJpeg(std::uint32_t width, std::uint32_t height, J_COLOR_SPACE input, bool progressive = false);

// A progressive JPEG whose frame declares width x height (at most 65535 a
// side) over the scans of a 16 x 16 picture: its header as a progressive
// bomb's, its data cut short.
std::string declaredProgressiveJpeg(std::uint32_t width, std::uint32_t height);

// A progressive greyscale JPEG of side x side white pixels whose AC scan
// (all 63 coefficients, no successive approximation) comes `scans` times:
// each repeat is a consistent progression libjpeg decodes once more, in a
// few bytes. The scan bomb.
std::string repeatedScanJpeg(std::uint32_t side, int scans);

// An 8-bit RGB TIFF of white pixels in strips of `rowsPerStrip` rows.
std::string flatTiff(std::uint32_t width, std::uint32_t height, std::uint32_t rowsPerStrip, std::uint16_t compression);

// `tiff`, a little-endian file of one strip, with `padding` zero bytes
// after it: at its end, or (stripLast) before its strip, which moves there.
std::string paddedTiff(std::string tiff, std::size_t padding, bool stripLast);

// The same in square tiles of `tileSize` pixels, written a tile at a time.
std::string flatTiledTiff(std::uint32_t width, std::uint32_t height, std::uint32_t tileSize, std::uint16_t compression);

} // namespace fixtures
