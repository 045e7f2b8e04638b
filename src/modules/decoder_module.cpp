// A decoder as a module: one entry point, the decoder named by
// VELQUOR_MODULE_DECODER (decodeJpeg, decodeTiff).
#include "extraction/decoders.hpp"

extern "C" [[gnu::visibility("default")]] velquor::ImageResult velquorDecode(velquor::ByteReader& reader) {
    return velquor::VELQUOR_MODULE_DECODER(reader);
}
