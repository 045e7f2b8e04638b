#include "extraction/decoders.hpp"
#include "extraction/row_decoding.hpp"

namespace velquor {
namespace {

ImageResult decodeWith(const std::expected<velquor_decode_entry, std::string>& entry, ByteReader& reader) {
    if (!entry) return std::unexpected(entry.error());
    return decodeImage(*entry, reader);
}

} // namespace

ImageResult decodePng(ByteReader& reader) { return decodeImage(decodePngRows, reader); }
ImageResult decodeJpeg(ByteReader& reader) { return decodeWith(jpegDecoder(), reader); }
ImageResult decodeTiff(ByteReader& reader) { return decodeWith(tiffDecoder(), reader); }

} // namespace velquor
