// JPEG pictures, decoded with libjpeg-turbo.
#include "decoders.hpp"

namespace velquor {

ImageResult decodeJpeg(ByteReader&) { return std::unexpected("invalid JPEG format: not supported yet"); }

} // namespace velquor
