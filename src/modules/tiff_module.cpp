// The TIFF decoder as a module.
#include "modules/decoder_module.hpp"

VELQUOR_DECODER_MODULE("tiff", velquor::decodeTiffRows)
