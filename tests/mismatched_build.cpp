// The module of this interface version from an older build.
#include "mismatched_module.hpp"

VELQUOR_MISMATCHED_MODULE(VELQUOR_MODULE_INTERFACE, "0.0.1+older")
