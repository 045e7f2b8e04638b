// The JPEG decoder as a module.
#include "modules/decoder_module.hpp"

VELQUOR_DECODER_MODULE("jpeg", velquor::decodeJpegRows)
