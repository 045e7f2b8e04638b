#pragma once
// A JPEG decoder module from somewhere else: another interface version or
// another build. It has no decoder; a program that used it past its
// identity would crash.
#include "modules/module_interface.h"

#define VELQUOR_MISMATCHED_MODULE(interface, build)                                                                    \
    extern "C" [[gnu::visibility("default")]] const velquor_module_identity* velquor_module() {                        \
        static const velquor_module_identity identity{interface, build, "jpeg"};                                       \
        return &identity;                                                                                              \
    }
