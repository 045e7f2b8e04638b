#pragma once

#include "extraction/byte_reader.hpp"
#include "extraction/image.hpp"

namespace velquor {

// One decoder per picture format. Each reads the whole picture from the
// reader, from its first byte, and returns it as RGBA or an error text:
// "unexpected EOF" when the data ends early, otherwise the format's prefix
// followed by the reason ("png: invalid format: ...", "invalid JPEG format:
// ...", "tiff: invalid format: ...", or "...: unsupported feature: ...").
// What follows the picture (pages after the first, chunks or markers after
// the last row) is neither decoded nor checked by any of them. None of them
// prints anything or ends the process.
ImageResult decodePng(ByteReader& reader);
ImageResult decodeJpeg(ByteReader& reader);
ImageResult decodeTiff(ByteReader& reader);

} // namespace velquor
