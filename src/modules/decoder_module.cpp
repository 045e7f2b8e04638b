// A decoder as a module: its table, the decoder named by
// VELQUOR_MODULE_DECODER (decodeJpegRows, decodeTiffRows) and its kind by
// VELQUOR_MODULE_KIND ("jpeg", "tiff").
#include "extraction/decoders.hpp"
#include "modules/module_interface.h"

namespace {

const velquor_decoder_module kModule{
    {VELQUOR_MODULE_INTERFACE, VELQUOR_BUILD_ID, VELQUOR_MODULE_KIND},
    velquor::VELQUOR_MODULE_DECODER,
};

} // namespace

extern "C" [[gnu::visibility("default")]] const velquor_module_identity* velquor_module() { return &kModule.identity; }
