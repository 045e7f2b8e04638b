// A JPEG decoder module from somewhere else: another interface version
// (MISMATCHED_INTERFACE) or another build (MISMATCHED_BUILD). It has no
// decoder; a program that used it past its identity would crash.
#include "modules/module_interface.h"

extern "C" [[gnu::visibility("default")]] const velquor_module_identity* velquor_module() {
    static const velquor_module_identity identity{MISMATCHED_INTERFACE, MISMATCHED_BUILD, "jpeg"};
    return &identity;
}
