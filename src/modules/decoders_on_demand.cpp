// The JPEG and TIFF decoders for the programs: each loaded from its module
// the first time a preview of that form is decoded.
#include "modules/decoders_on_demand.hpp"

#include "extraction/decoders.hpp"
#include "modules/module_loader.hpp"

namespace velquor {
namespace {

using Decode = ImageResult (*)(ByteReader&);

ImageResult decodeWithModule(const char* file, const char* form, ByteReader& reader) {
    auto entry = loadModuleEntry(file, "velquorDecode");
    if (!entry) return std::unexpected("image: декодер " + std::string(form) + " не загружен: " + entry.error());
    return reinterpret_cast<Decode>(*entry)(reader);
}

constexpr const char* kJpegModule = "velquor-jpeg.so";
constexpr const char* kTiffModule = "velquor-tiff.so";

} // namespace

ImageResult decodeJpeg(ByteReader& reader) { return decodeWithModule(kJpegModule, "JPEG", reader); }
ImageResult decodeTiff(ByteReader& reader) { return decodeWithModule(kTiffModule, "TIFF", reader); }

void loadDecoderModulesNow() {
    // Loaded once, a module stays: decoding later finds it without a look
    // at the file system.
    for (const char* file : {kJpegModule, kTiffModule}) (void)loadModuleEntry(file, "velquorDecode");
}

} // namespace velquor
