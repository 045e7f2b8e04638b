// The JPEG and TIFF decoders for the programs: each loaded from its module
// the first time a preview of that form is decoded.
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

} // namespace

ImageResult decodeJpeg(ByteReader& reader) { return decodeWithModule("velquor-jpeg.so", "JPEG", reader); }
ImageResult decodeTiff(ByteReader& reader) { return decodeWithModule("velquor-tiff.so", "TIFF", reader); }

} // namespace velquor
