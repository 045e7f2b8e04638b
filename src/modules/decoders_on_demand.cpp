// The JPEG and TIFF decoders for the programs: each loaded from its module
// the first time a preview of that form is decoded.
#include "extraction/decoders.hpp"
#include "modules/module_loader.hpp"

namespace velquor {
namespace {

std::expected<velquor_decode_entry, std::string> decoderFrom(const char* file, const char* kind, const char* form) {
    auto identity = loadModule(file, kind);
    if (!identity) return std::unexpected("image: декодер " + std::string(form) + " не загружен: " + identity.error());
    // The identity is the first member of the decoder's table.
    return reinterpret_cast<const velquor_decoder_module*>(*identity)->decode;
}

} // namespace

std::expected<velquor_decode_entry, std::string> jpegDecoder() { return decoderFrom("velquor-jpeg.so", "jpeg", "JPEG"); }
std::expected<velquor_decode_entry, std::string> tiffDecoder() { return decoderFrom("velquor-tiff.so", "tiff", "TIFF"); }

} // namespace velquor
