// The JPEG and TIFF decoders linked into the program itself: for the tests,
// the benchmarks and the fuzzer, which have no modules beside them.
#include "extraction/decoders.hpp"

namespace velquor {

std::expected<velquor_decode_entry, std::string> jpegDecoder() { return decodeJpegRows; }
std::expected<velquor_decode_entry, std::string> tiffDecoder() { return decodeTiffRows; }

} // namespace velquor
