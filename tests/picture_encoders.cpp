/*
 * Builds JPEG and TIFF files as strings of bytes, entirely in memory. The JPEG builders drive a
 * libjpeg compressor from create to destroy, then copy the buffer it allocated into a string and
 * free it. The TIFF builders give libtiff callbacks over a MemoryFile and take its bytes only
 * after closing the handle, since closing can still write. A few builders then edit finished
 * bytes, to declare another size, repeat a scan or move a strip. TIFF write failures throw, and no
 * state is kept between calls.
 */
#include "picture_encoders.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace fixtures {

// The samples must hold height rows of width times input components; the row copy below does not
// check their length.
std::string encodeJpeg(const JpegParams& params) {
    // libjpeg's own error handler prints and exits: acceptable for fixtures,
    // which are always valid.
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // A null buffer of size 0 makes libjpeg allocate and grow the output itself; both variables
    // are final only after jpeg_finish_compress.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);

    cinfo.image_width = params.width;
    cinfo.image_height = params.height;
    cinfo.in_color_space = params.input;
    cinfo.input_components = params.input == JCS_GRAYSCALE ? 1 : params.input == JCS_CMYK ? 4 : 3;
    // The defaults depend on the input colour space, so it is set first, and they would overwrite
    // the choices below if called after them.
    jpeg_set_defaults(&cinfo);
    // This resets the sampling factors and the marker flags, so it must come before both are
    // adjusted.
    jpeg_set_colorspace(&cinfo, params.stored);
    // The flag can only suppress the marker: where libjpeg would write none, as for YCbCr, asking
    // for it changes nothing.
    cinfo.write_Adobe_marker = params.adobeMarker && cinfo.write_Adobe_marker;
    jpeg_set_quality(&cinfo, params.quality, TRUE);
    for (int i = 0; i < cinfo.num_components; ++i) {
        // Subsampling is expressed as the first (luma) component's factors.
        const bool doubled = params.subsampled && i == 0;
        // Factors are relative to the largest: with 2x2 here and 1x1 elsewhere, a 16 x 16 picture
        // keeps 16 x 16 luma samples but 8 x 8 of each other component.
        cinfo.comp_info[i].h_samp_factor = doubled ? 2 : 1;
        cinfo.comp_info[i].v_samp_factor = doubled ? 2 : 1;
    }
    // The scan script is built from the component count and stored colour space, so both must be
    // settled by now.
    if (params.progressive) jpeg_simple_progression(&cinfo);

    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg accepts extra markers only between the start of compression and the first scanline.
    // A marker's two-byte length limits its data to 65533 bytes.
    if (params.appBytes > 0) {
        const std::vector<JOCTET> app(params.appBytes, 0x5A);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 5, app.data(), static_cast<unsigned>(app.size()));
    }
    const std::size_t stride = std::size_t{params.width} * cinfo.input_components;
    std::vector<std::uint8_t> row(stride);
    while (cinfo.next_scanline < cinfo.image_height) {
        // Each row is copied because libjpeg takes pointers to non-const samples, while params is
        // const. jpeg_write_scanlines advances next_scanline, which moves the source and ends the
        // loop.
        std::copy_n(params.samples.begin() + static_cast<std::ptrdiff_t>(cinfo.next_scanline * stride), stride,
                    row.begin());
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Destroying the compressor does not release the memory destination's buffer, so it is copied
    // here and then freed by hand.
    std::string jpeg(reinterpret_cast<char*>(out), size);
    std::free(out);
    return jpeg;
}

namespace {

// An in-memory file for libtiff to write.
struct MemoryFile {
    std::string bytes;
    // May lie past the end of bytes: a read there yields nothing, and a write fills the gap with
    // zeros.
    std::uint64_t position = 0;
};

// Returns a short count at the end of the file: with 10 bytes and position 8, a request for 4
// copies 2.
tmsize_t memRead(thandle_t h, void* buf, tmsize_t size) {
    auto& f = *static_cast<MemoryFile*>(h);
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                           f.position < f.bytes.size() ? f.bytes.size() - f.position : 0);
    std::memcpy(buf, f.bytes.data() + f.position, n);
    f.position += n;
    return static_cast<tmsize_t>(n);
}

// Grows the file only when the write passes its end, so libtiff can go back and patch earlier
// offsets without losing what follows. With 8 bytes and position 10, writing 4 makes 14 bytes, of
// which 8 and 9 are zero.
tmsize_t memWrite(thandle_t h, void* buf, tmsize_t size) {
    auto& f = *static_cast<MemoryFile*>(h);
    const auto n = static_cast<std::size_t>(size);
    if (f.bytes.size() < f.position + n) f.bytes.resize(f.position + n);
    std::memcpy(f.bytes.data() + f.position, buf, n);
    f.position += n;
    return size;
}

// The offset is unsigned, so a negative one arrives wrapped and the addition wraps it back: from
// position 10, an offset of -4 gives 6.
toff_t memSeek(thandle_t h, toff_t offset, int whence) {
    auto& f = *static_cast<MemoryFile*>(h);
    const std::uint64_t base = whence == SEEK_CUR ? f.position : whence == SEEK_END ? f.bytes.size() : 0;
    f.position = base + offset;
    return f.position;
}

// Nothing to release: the caller owns the MemoryFile, whose bytes must outlive the TIFF handle.
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
// Returning 0 says the file can't be mapped, so libtiff falls back on the read and seek callbacks.
int memMap(thandle_t, void**, toff_t*) { return 0; }
void memUnmap(thandle_t, void*, toff_t) {}

// Packs `count` samples, MSB first for depths under 8, host order for 16.
void pack(const std::uint16_t* values, std::size_t count, std::size_t step, unsigned bits, std::uint8_t* out) {
    // `step` is the distance between the values taken: 1 for interleaved samples, the samples per
    // pixel to pick out a single plane. libtiff swaps 16-bit values itself when the file's order
    // differs from the host's.
    if (bits == 16) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint16_t v = values[i * step];
            std::memcpy(out + 2 * i, &v, 2);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t bit = i * bits;
        // For 4 bits, sample 0 shifts by 4 and sample 1 by 0, sharing byte 0. For 1 bit, sample 10
        // goes to byte 1, shifted by 8 - 1 - 2 = 5. Depths must divide 8, or a sample would cross
        // a byte.
        const unsigned shift = 8 - bits - bit % 8;
        // Bits are only ever added, so the caller must clear the buffer first, and a value wider
        // than `bits` would spill into its neighbour.
        out[bit / 8] |= static_cast<std::uint8_t>(values[i * step] << shift);
    }
}

// Writes one page of an open file.
void writePage(TIFF* t, const TiffParams& params) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, params.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, params.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, params.bitsPerSample);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, params.samplesPerPixel);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, params.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, params.planar);
    TIFFSetField(t, TIFFTAG_ORIENTATION, params.orientation);
    TIFFSetField(t, TIFFTAG_COMPRESSION, params.compression);
    // Predictor and JPEG settings belong to the codec, and libtiff knows their tags only once the
    // compression is set.
    if (params.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, params.predictor);
    if (params.compression == COMPRESSION_JPEG) {
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 100);
        // Makes libtiff take RGB samples and convert them to YCbCr itself, so such a page's
        // samples are given as RGB.
        if (params.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (!params.extraSamples.empty())
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(params.extraSamples.size()),
                     params.extraSamples.data());
    if (!params.colormap.empty()) {
        // The map is three equal runs: 768 entries for 8 bits give n = 256, with greens at 256 and
        // blues at 512. libtiff reads 2^bitsPerSample entries from each run, so the depth is set
        // earlier and the map must be that long.
        const std::size_t n = params.colormap.size() / 3;
        std::vector<std::uint16_t> map = params.colormap;
        TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    if (params.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);

    const bool separate = params.planar == PLANARCONFIG_SEPARATE;
    const std::size_t spp = params.samplesPerPixel;
    // Three samples per pixel make one pass of 3 values a pixel when interleaved, or three passes
    // of 1 value when planes are separate.
    const std::size_t perPixel = separate ? 1 : spp;
    const std::size_t planes = separate ? spp : 1;
    // params.samples stays interleaved even for separate planes; `s` then chooses the plane, and
    // pack's step skips the other samples.
    auto sampleAt = [&](std::uint32_t x, std::uint32_t y, std::size_t s) {
        return &params.samples[(std::size_t{y} * params.width + x) * spp + s];
    };

    if (params.tileSize == 0) {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, params.rowsPerStrip);
        // The scanline size follows from the fields set above, covers one plane if they are
        // separate, and is rounded up to whole bytes.
        std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize64(t)));
        for (std::size_t plane = 0; plane < planes; ++plane)
            for (std::uint32_t y = 0; y < params.height; ++y) {
                // pack ORs into the row, so bits of the previous row must go.
                std::fill(row.begin(), row.end(), 0);
                pack(sampleAt(0, y, plane), params.width * perPixel, separate ? spp : 1, params.bitsPerSample,
                     row.data());
                if (TIFFWriteScanline(t, row.data(), y, static_cast<std::uint16_t>(plane)) < 0)
                    throw std::runtime_error("TIFFWriteScanline");
            }
    } else {
        const std::uint32_t side = params.tileSize;
        TIFFSetField(t, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(t, TIFFTAG_TILELENGTH, side);
        const std::size_t rowBytes = (std::size_t{side} * perPixel * params.bitsPerSample + 7) / 8;
        std::vector<std::uint8_t> tile(rowBytes * side);
        for (std::size_t plane = 0; plane < planes; ++plane)
            for (std::uint32_t ty = 0; ty < params.height; ty += side)
                for (std::uint32_t tx = 0; tx < params.width; tx += side) {
                    std::fill(tile.begin(), tile.end(), 0);
                    // Tiles on the right and bottom edges are filled only where the picture
                    // reaches: at width 20 and side 16, the second tile takes 4 pixels a row and
                    // the rest stays zero.
                    const std::uint32_t w = std::min(side, params.width - tx);
                    for (std::uint32_t y = 0; y < side && ty + y < params.height; ++y)
                        pack(sampleAt(tx, ty + y, plane), w * perPixel, separate ? spp : 1, params.bitsPerSample,
                             tile.data() + y * rowBytes);
                    if (TIFFWriteTile(t, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(plane)) < 0)
                        throw std::runtime_error("TIFFWriteTile");
                }
    }
    // Ends this page and starts an empty directory, so the next writePage begins without this
    // page's fields.
    if (!TIFFWriteDirectory(t)) throw std::runtime_error("TIFFWriteDirectory");
}

// As the deleter, it closes the file when an exception leaves a builder too.
struct TiffClose {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

// A TIFF written into `file`, in the byte order `mode` names ("wl", "wb").
TiffHandle openTiffIn(MemoryFile& file, const char* mode) {
    // libtiff keeps the address of `file` for its callbacks, so the file must outlive the handle;
    // callers declare it first.
    TiffHandle tif(
        TIFFClientOpen("fixture", mode, &file, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap));
    if (!tif) throw std::runtime_error("TIFFClientOpen");
    return tif;
}

// The fields of an 8-bit RGB picture of width x height, one plane.
void setFlatRgbFields(TIFF* t, std::uint32_t width, std::uint32_t height, std::uint16_t compression) {
    // The strip or tile layout is left to the caller, who must set it before writing data.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
}

} // namespace

std::string encodeTiffPages(const std::vector<TiffParams>& pages) {
    MemoryFile file;
    // An empty list throws std::out_of_range here. Later pages' bigEndian is ignored.
    TiffHandle tif = openTiffIn(file, pages.at(0).bigEndian ? "wb" : "wl");
    for (const auto& page : pages) writePage(tif.get(), page);
    // Closing flushes what libtiff still holds, so it has to precede reading the bytes.
    tif.reset();
    return file.bytes;
}

std::string encodeTiff(const TiffParams& params) { return encodeTiffPages({params}); }

std::vector<std::uint8_t> quadrants(std::uint32_t side, const std::vector<std::vector<std::uint8_t>>& colours) {
    // The first colour sets the samples per pixel; a longer one would overrun its pixel.
    const std::size_t spp = colours.at(0).size();
    const std::uint32_t width = side * 2;
    std::vector<std::uint8_t> samples(std::size_t{width} * width * spp);
    for (std::uint32_t y = 0; y < width; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            // With side 2, pixel x = 3, y = 1 gives 0 * 2 + 1, colour 1, the top-right one. Fewer
            // than four colours throws once a missing one is needed.
            const auto& c = colours.at((y / side) * 2 + x / side);
            std::copy(c.begin(), c.end(),
                      samples.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * width + x) * spp));
        }
    return samples;
}

} // namespace fixtures

namespace fixtures {

std::string flatJpeg(std::uint32_t width, std::uint32_t height, J_COLOR_SPACE input, bool progressive) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.in_color_space = input;
    cinfo.input_components = input == JCS_GRAYSCALE ? 1 : input == JCS_CMYK ? 4 : 3;
    jpeg_set_defaults(&cinfo); // YCbCr 4:2:0 for RGB, CMYK for CMYK, quality 75, baseline
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // One row of full-value samples serves for every scanline. In CMYK under Adobe's inverted
    // convention, 255 means no ink, so it is white as well.
    std::vector<std::uint8_t> row(std::size_t{width} * cinfo.input_components, 0xFF);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string jpeg(reinterpret_cast<char*>(out), size);
    std::free(out);
    return jpeg;
}

std::string declaredProgressiveJpeg(std::uint32_t width, std::uint32_t height) {
    std::string jpeg = encodeJpeg({.width = 16,
                                   .height = 16,
                                   .input = JCS_GRAYSCALE,
                                   .stored = JCS_GRAYSCALE,
                                   .progressive = true,
                                   .samples = std::vector<std::uint8_t>(256, 0xFF)});
    // SOF2: FF C2, length, precision, then height and width, big-endian.
    const auto at = jpeg.find("\xFF\xC2");
    if (at == std::string::npos) throw std::runtime_error("no progressive frame header");
    // Only the header changes; the scans still code 16 x 16. A height of 1000 (0x03E8) is stored
    // as 03 E8, and bits above the low 16 are lost.
    jpeg[at + 5] = static_cast<char>(height >> 8);
    jpeg[at + 6] = static_cast<char>(height & 0xFF);
    jpeg[at + 7] = static_cast<char>(width >> 8);
    jpeg[at + 8] = static_cast<char>(width & 0xFF);
    return jpeg;
}

std::string repeatedScanJpeg(std::uint32_t side, int scans) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = side;
    cinfo.image_height = side;
    cinfo.in_color_space = JCS_GRAYSCALE;
    cinfo.input_components = 1;
    jpeg_set_defaults(&cinfo);
    // The DC coefficients, then all the AC ones at full precision.
    static const jpeg_scan_info script[] = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}};
    // jpeg_set_defaults clears any script, so this one is set after it. Splitting DC from AC
    // coefficients is what makes the file progressive.
    cinfo.scan_info = script;
    cinfo.num_scans = 2;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(side, 0xFF);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string jpeg(reinterpret_cast<char*>(out), size);
    std::free(out);
    // The AC scan runs from its marker (the last SOS) to the end marker.
    const auto at = jpeg.rfind("\xFF\xDA");
    // Coded data follows each FF byte with 00 or a restart marker, so the last FF DA found is a
    // real scan header.
    if (at == std::string::npos || !jpeg.ends_with("\xFF\xD9")) throw std::runtime_error("no AC scan");
    // The slice leaves out the two-byte end marker. The Huffman table precedes the scan header, so
    // it is not repeated, but stays in force for each copy.
    const std::string scan = jpeg.substr(at, jpeg.size() - 2 - at);
    std::string bomb = jpeg.substr(0, jpeg.size() - 2);
    bomb.reserve(bomb.size() + scan.size() * static_cast<std::size_t>(scans));
    // Starts at 1 because the file already holds the scan once: 3 scans append 2 copies.
    for (int i = 1; i < scans; ++i) bomb += scan;
    return bomb + "\xFF\xD9";
}

std::string flatTiff(std::uint32_t width, std::uint32_t height, std::uint32_t rowsPerStrip, std::uint16_t compression) {
    MemoryFile file;
    TiffHandle tif = openTiffIn(file, "wl");
    TIFF* t = tif.get();
    setFlatRgbFields(t, width, height, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    std::vector<std::uint8_t> row(std::size_t{width} * 3, 0xFF);
    for (std::uint32_t y = 0; y < height; ++y)
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) throw std::runtime_error("TIFFWriteScanline");
    // No directory has been written explicitly, so closing writes it; bytes taken earlier would
    // lack it.
    tif.reset();
    return file.bytes;
}

std::string flatTiledTiff(std::uint32_t width, std::uint32_t height, std::uint32_t tileSize,
                          std::uint16_t compression) {
    MemoryFile file;
    TiffHandle tif = openTiffIn(file, "wl");
    TIFF* t = tif.get();
    setFlatRgbFields(t, width, height, compression);
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tileSize);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tileSize);
    // Edge tiles are stored whole, so the same full white tile serves everywhere, even where it
    // passes the picture's edge.
    std::vector<std::uint8_t> tile(std::size_t{tileSize} * tileSize * 3, 0xFF);
    for (std::uint32_t y = 0; y < height; y += tileSize)
        for (std::uint32_t x = 0; x < width; x += tileSize)
            if (TIFFWriteTile(t, tile.data(), x, y, 0, 0) < 0) throw std::runtime_error("TIFFWriteTile");
    tif.reset();
    return file.bytes;
}

std::string paddedTiff(std::string tiff, std::size_t padding, bool stripLast) {
    // Reads a little-endian number from its highest byte down: 2C 01 gives 1, then 1 * 256 + 44 =
    // 300.
    const auto get = [&](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(tiff[at + i]);
        return v;
    };
    // The first page's entries: tag, type, count, value.
    const std::uint32_t page = get(4, 4);
    // Zero can stand for "not found", since the file header occupies the first 8 bytes and no
    // entry starts there.
    std::size_t offsets = 0, counts = 0;
    for (std::uint32_t i = 0; i < get(page, 2); ++i) {
        // Entries are 12 bytes each after a 2-byte count: with the page at 8, entry 1 starts at 8
        // + 2 + 12 = 22.
        const std::size_t e = page + 2 + 12 * i;
        if (get(e, 2) == TIFFTAG_STRIPOFFSETS) offsets = e;
        if (get(e, 2) == TIFFTAG_STRIPBYTECOUNTS) counts = e;
    }
    // With a count of 1 the offset sits in the entry itself; with more, the entry would point to a
    // list.
    if (offsets == 0 || counts == 0 || get(offsets + 4, 4) != 1) throw std::runtime_error("not a TIFF of one strip");
    // Type 3 is a SHORT, which fills only the first 2 of the 4 value bytes.
    const auto value = [&](std::size_t e) { return get(e + 8, get(e + 2, 2) == 3 ? 2 : 4); };
    // Copied before the offset entry is rewritten below, while it still points to the old place.
    const std::string strip = tiff.substr(value(offsets), value(counts));
    if (!stripLast) return tiff + std::string(padding, '\0');
    // The strip's new offset: a 1000-byte file with 500 of padding puts it at 1500. It must fit
    // the 32 bits the entry holds.
    const auto at = static_cast<std::uint32_t>(tiff.size() + padding);
    // The entry may have been a SHORT, which can't hold an offset above 65535, so its type changes
    // along with its value.
    tiff[offsets + 2] = 4; // a LONG
    tiff[offsets + 3] = 0;
    for (int i = 0; i < 4; ++i) tiff[offsets + 8 + i] = static_cast<char>(at >> (8 * i));
    // The old strip stays where it was, no longer referred to, so no other offset shifts; the byte
    // count still holds.
    return tiff + std::string(padding, '\0') + strip;
}

} // namespace fixtures
