// The JPEG and TIFF decoders for the programs: each loaded from its module
// the first time a preview of that form is decoded, or when a confined child
// asked for it.
#include "modules/decoders_on_demand.hpp"

#include "extraction/decoders.hpp"
#include "modules/module_loader.hpp"

#include <optional>

namespace velquor {
namespace {

using Decoder = std::expected<velquor_decode_entry, std::string>;

struct OnDemand {
    const char* file;
    const char* kind;
    const char* form;
    // The first answer stays, the refusal as much as the entry: a program
    // that has given up opening files by then still reports why its module
    // was refused rather than why it could not look again.
    std::optional<Decoder> answer;
};

OnDemand jpeg{"velquor-jpeg.so", "jpeg", "JPEG", std::nullopt};
OnDemand tiff{"velquor-tiff.so", "tiff", "TIFF", std::nullopt};
bool loadingStopped = false;
const char* wanted = nullptr;

Decoder decoderFrom(const OnDemand& module) {
    auto identity = loadModule(module.file, module.kind);
    if (!identity)
        return std::unexpected("image: декодер " + std::string(module.form) + " не загружен: " + identity.error());
    // The identity is the first member of the decoder's table.
    return reinterpret_cast<const velquor_decoder_module*>(*identity)->decode;
}

const Decoder& decoder(OnDemand& module) {
    if (!module.answer) {
        if (loadingStopped) {
            // Not looked for here: the process that started this one loads it.
            wanted = module.kind;
            static const Decoder notHere = std::unexpected(std::string("image: декодер не загружен"));
            return notHere;
        }
        module.answer = decoderFrom(module);
    }
    return *module.answer;
}

} // namespace

std::expected<velquor_decode_entry, std::string> jpegDecoder() { return decoder(jpeg); }
std::expected<velquor_decode_entry, std::string> tiffDecoder() { return decoder(tiff); }

void loadNoMoreModules() { loadingStopped = true; }

std::optional<std::string_view> wantedDecoder() {
    if (wanted == nullptr) return std::nullopt;
    return wanted;
}

std::expected<void, std::string> loadDecoderModule(std::string_view kind) {
    OnDemand* module = kind == jpeg.kind ? &jpeg : kind == tiff.kind ? &tiff : nullptr;
    if (module == nullptr) return std::unexpected(std::string());
    const Decoder& answer = decoder(*module);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

} // namespace velquor
