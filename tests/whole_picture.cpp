/*
 * Decodes a drawing's preview or a single image into memory reserved for kMaxPixels at four bytes
 * each, as the picture's size is read from the PictureRows only after decoding. Both routes end in
 * settled(), which finishes the rows, cuts the memory and moves it into the Image. Decoding errors
 * come back in the ImageResult, while a failed reservation throws. The remaining helpers build and
 * compare pixel memory without decoding.
 */
#include "whole_picture.hpp"

#include "extraction/picture_rows.hpp"
#include "extraction/preview.hpp"

#include <algorithm>
#include <stdexcept>

namespace velquor {
namespace {

// The decoding done, the memory cut to the picture: the viewer's steps.
ImageResult settled(std::expected<void, std::string> decoded, PictureRows& rows, PictureMemory memory) {
    // A failed decode returns here, before finish() and the cut.
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    rows.finish();
    // 3 x 2 pixels keep 24 bytes; zero pixels still ask for 1, so settle() never gets 0. Widening
    // the width first makes the whole product std::size_t.
    if (auto cut = memory.settle(std::max<std::size_t>(1, std::size_t{rows.width()} * rows.height() * 4)); !cut)
        return std::unexpected(std::move(cut.error()));
    return Image{rows.width(), rows.height(), std::move(memory)};
}

PictureMemory largestPicture() {
    auto memory = PictureMemory::reserve(kMaxPixels * 4);
    if (!memory) throw std::runtime_error(memory.error());
    return std::move(*memory);
}

} // namespace

DecoderTable linkedDecoders() { return {decodePngRows, decodeJpegRows, decodeTiffRows}; }

ImageResult loadCdrPreview(const std::string& path) {
    auto drawing = DrawingFile::open(path);
    if (!drawing) return std::unexpected(std::move(drawing.error()));
    PictureMemory memory = largestPicture();
    PictureRows rows(memory, PictureRows::Pixels::rgba);
    const auto decoded = decodeCdrPreview(std::move(*drawing), rows, 0, linkedDecoders());
    if (!decoded) return std::unexpected(decoded.error());
    // The empty braces are a successful std::expected<void>, since errors have already returned
    // above.
    return settled({}, rows, std::move(memory));
}

ImageResult decodeImage(velquor_decode_entry entry, ByteReader& reader) {
    PictureMemory memory = largestPicture();
    PictureRows rows(memory, PictureRows::Pixels::rgba);
    auto decoded = decodeRows(entry, reader, rows);
    return settled(std::move(decoded), rows, std::move(memory));
}

ImageResult decodePng(ByteReader& reader) { return decodeImage(decodePngRows, reader); }
ImageResult decodeJpeg(ByteReader& reader) { return decodeImage(decodeJpegRows, reader); }
ImageResult decodeTiff(ByteReader& reader) { return decodeImage(decodeTiffRows, reader); }

PictureMemory pictureMemory(std::size_t bytes) {
    auto memory = PictureMemory::reserve(bytes);
    if (!memory) throw std::runtime_error(memory.error());
    // Zero bytes skip settle(), leaving the memory as reserved.
    if (bytes > 0 && !memory->settle(bytes)) throw std::runtime_error("settle");
    return std::move(*memory);
}

ImageResult unwrittenImage(std::uint32_t width, std::uint32_t height) {
    return Image{width, height, pictureMemory(std::size_t{width} * height * 4)};
}

// Both ends are passed to std::equal, so 12 bytes against 16 compare unequal instead of being read
// past the end.
bool operator==(const PictureMemory& pixels, const std::vector<std::uint8_t>& bytes) {
    return std::equal(pixels.begin(), pixels.end(), bytes.begin(), bytes.end());
}

bool operator==(const PictureMemory& a, const PictureMemory& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

} // namespace velquor
