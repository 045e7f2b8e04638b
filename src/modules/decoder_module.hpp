#pragma once
// A decoder as a module: its table (the identity, then the decoder's entry)
// and the one function the module exports, which returns it.
#include "extraction/decoders.hpp"
#include "modules/module_interface.h"

#define VELQUOR_DECODER_MODULE(kind, decoder)                                                                          \
    namespace {                                                                                                        \
    const velquor_decoder_module kModule{{VELQUOR_MODULE_INTERFACE, VELQUOR_BUILD_ID, kind}, decoder};                 \
    }                                                                                                                  \
    extern "C" [[gnu::visibility("default")]] const velquor_module_identity* velquor_module() {                        \
        return &kModule.identity;                                                                                      \
    }
