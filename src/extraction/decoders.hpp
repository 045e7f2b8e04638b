#pragma once

#include "extraction/byte_reader.hpp"
#include "extraction/decoder_entry.h"
#include "extraction/image.hpp"

#include <expected>
#include <string>

namespace velquor {

// One decoder per picture format, each behind the C entry of
// decoder_entry.h. Each reads the picture from its first byte and gives
// RGBA rows or an error text: "unexpected EOF" when the data ends early,
// otherwise the format's prefix followed by the reason ("png: invalid
// format: ...", "invalid JPEG format: ...", "tiff: invalid format: ...", or
// "...: unsupported feature: ..."). What follows the picture (pages after
// the first, chunks or markers after the last row) is neither decoded nor
// checked by any of them. None of them prints anything or ends the process.
velquor_decode_status decodePngRows(velquor_decode_request* request);
velquor_decode_status decodeJpegRows(velquor_decode_request* request);
velquor_decode_status decodeTiffRows(velquor_decode_request* request);
// A BMP file ("bmp: ..."), and a packed DIB: the same picture from its
// info header on, its rows right after its colour table.
velquor_decode_status decodeBmpRows(velquor_decode_request* request);
velquor_decode_status decodeDibRows(velquor_decode_request* request);

// The entry for each form, or the text saying why it cannot be had: linked
// in (the tests, the fuzzer), or loaded from a module (the programs).
std::expected<velquor_decode_entry, std::string> jpegDecoder();
std::expected<velquor_decode_entry, std::string> tiffDecoder();

// Whole pictures, as the viewer shows them.
ImageResult decodePng(ByteReader& reader);
ImageResult decodeJpeg(ByteReader& reader);
ImageResult decodeTiff(ByteReader& reader);

} // namespace velquor
