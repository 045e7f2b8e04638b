// TIFF pictures, decoded with libtiff.
#include "decoders.hpp"

namespace velquor {

ImageResult decodeTiff(ByteReader&) { return std::unexpected("tiff: unsupported feature: not supported yet"); }

} // namespace velquor
