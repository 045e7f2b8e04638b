#pragma once
// Whole pictures decoded in the test's own process, through the viewer's
// own receiver (PictureRows) and decoders: every decoder linked in, the
// pixels straight RGBA, as the tests compare them.

#include "extraction/byte_reader.hpp"
#include "extraction/decoders.hpp"
#include "extraction/image.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velquor {

// PNG's, JPEG's and TIFF's decoders, all linked into the tests.
DecoderTable linkedDecoders();

// The viewer's preview of the drawing at `path`, decoded here.
ImageResult loadCdrPreview(const std::string& path);

// A whole picture of one form from its first byte.
ImageResult decodeImage(velquor_decode_entry entry, ByteReader& reader);
ImageResult decodePng(ByteReader& reader);
ImageResult decodeJpeg(ByteReader& reader);
ImageResult decodeTiff(ByteReader& reader);

// Memory of `bytes` bytes, sealed, for a picture the test writes itself.
PictureMemory pictureMemory(std::size_t bytes);

// A picture of width x height pixels for a decoder to fill.
ImageResult unwrittenImage(std::uint32_t width, std::uint32_t height);

// Pixels compare with plain byte vectors by content.
bool operator==(const PictureMemory& pixels, const std::vector<std::uint8_t>& bytes);
bool operator==(const PictureMemory& a, const PictureMemory& b);

} // namespace velquor
