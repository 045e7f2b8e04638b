// The module of a later interface version, from this very build.
#include "mismatched_module.hpp"

VELQUOR_MISMATCHED_MODULE(VELQUOR_MODULE_INTERFACE + 1, MISMATCHED_BUILD)
