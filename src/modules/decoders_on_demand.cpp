// The JPEG and TIFF decoders for the programs: each loaded from its module
// when a confined child has found a preview of that form.
#include "modules/decoders_on_demand.hpp"

#include "modules/module_loader.hpp"

#include <optional>

namespace velquor {
namespace {

using Decoder = std::expected<velquor_decode_entry, std::string>;

struct OnDemand {
    const char* file;
    const char* form;
    std::optional<Decoder> answer;
};

OnDemand jpeg{"velquor-jpeg.so", "JPEG", std::nullopt};
OnDemand tiff{"velquor-tiff.so", "TIFF", std::nullopt};

Decoder decoderFrom(const OnDemand& module, PictureForm form) {
    auto identity = loadModule(module.file, std::string(formKind(form)).c_str());
    if (!identity)
        return std::unexpected("image: декодер " + std::string(module.form) + " не загружен: " + identity.error());
    // The identity is the first member of the decoder's table.
    return reinterpret_cast<const velquor_decoder_module*>(*identity)->decode;
}

OnDemand* moduleOf(PictureForm form) {
    switch (form) {
    case PictureForm::jpeg: return &jpeg;
    case PictureForm::tiff: return &tiff;
    case PictureForm::png: break;
    }
    return nullptr;
}

} // namespace

Decoder loadDecoder(PictureForm form) {
    OnDemand* module = moduleOf(form);
    if (module == nullptr) return decodePngRows;
    if (!module->answer) module->answer = decoderFrom(*module, form);
    return *module->answer;
}

DecoderTable loadedDecoders() {
    DecoderTable table;
    if (jpeg.answer && *jpeg.answer) table.jpeg = **jpeg.answer;
    if (tiff.answer && *tiff.answer) table.tiff = **tiff.answer;
    return table;
}

} // namespace velquor
