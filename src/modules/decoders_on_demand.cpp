// The JPEG and TIFF decoders for the programs: each loaded from its module
// the first time a preview of that form is decoded, or when asked for ahead.
#include "modules/decoders_on_demand.hpp"

#include "extraction/decoders.hpp"
#include "modules/module_loader.hpp"


namespace velquor {
namespace {

using Decoder = std::expected<velquor_decode_entry, std::string>;

Decoder decoderFrom(const char* file, const char* kind, const char* form) {
    auto identity = loadModule(file, kind);
    if (!identity) return std::unexpected("image: декодер " + std::string(form) + " не загружен: " + identity.error());
    // The identity is the first member of the decoder's table.
    return reinterpret_cast<const velquor_decoder_module*>(*identity)->decode;
}

// The first answer for each module stays, the refusal as much as the entry:
// a program that has given up opening files by then still reports why its
// module was refused rather than why it could not look again.
const Decoder& jpegModule() {
    static const Decoder decoder = decoderFrom("velquor-jpeg.so", "jpeg", "JPEG");
    return decoder;
}

const Decoder& tiffModule() {
    static const Decoder decoder = decoderFrom("velquor-tiff.so", "tiff", "TIFF");
    return decoder;
}

} // namespace

std::expected<velquor_decode_entry, std::string> jpegDecoder() { return jpegModule(); }
std::expected<velquor_decode_entry, std::string> tiffDecoder() { return tiffModule(); }

void loadDecoderModulesNow() {
    (void)jpegModule();
    (void)tiffModule();
}

} // namespace velquor
