/* What a module (velquor-*.so) and the program that loads it agree on:
 * plain C types only, so nothing of either side's C++ crosses the seam.
 *
 * A module exports one symbol, velquor_module, a function taking no
 * arguments that returns the module's table. Every table starts with the
 * same identity, laid out the same in every version: the program reads it
 * first and reads nothing more of a module whose interface version or
 * build differs from its own (a partial upgrade, a stray library path). */
#ifndef VELQUOR_MODULE_INTERFACE_H
#define VELQUOR_MODULE_INTERFACE_H

#include <stdint.h>

#include "extraction/decoder_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever anything below, or in decoder_entry.h, changes. */
#define VELQUOR_MODULE_INTERFACE 4

/* Never changes. */
struct velquor_module_identity {
    uint32_t interface_version; /* VELQUOR_MODULE_INTERFACE of the module's build */
    const char* build;          /* VELQUOR_BUILD_ID of the module's build */
    const char* kind;           /* "jpeg", "tiff", "portal" */
};

typedef const struct velquor_module_identity* (*velquor_module_function)(void);
#define VELQUOR_MODULE_SYMBOL "velquor_module"

/* "jpeg" and "tiff": a picture decoder. */
struct velquor_decoder_module {
    struct velquor_module_identity identity;
    velquor_decode_entry decode;
};

/* "portal": the desktop portal's file-choice dialog. */
enum velquor_dialog_outcome {
    VELQUOR_DIALOG_CHOSEN = 0,     /* text: the path */
    VELQUOR_DIALOG_CANCELLED = 1,  /* text: none */
    VELQUOR_DIALOG_FAILED = 2,     /* text: why, after the dialog was shown */
    VELQUOR_DIALOG_UNREACHABLE = 3 /* text: why no dialog could be shown */
};

struct velquor_dialog_question {
    const char* title;
    const char* filter_name;
    const char* pattern;
    /* Called once with the outcome; `text` lives only during the call. */
    void* context;
    void (*answer)(void* context, enum velquor_dialog_outcome outcome, const char* text);
};

struct velquor_portal_module {
    struct velquor_module_identity identity;
    void (*ask)(const struct velquor_dialog_question* question);
};

#ifdef __cplusplus
}
#endif

#endif
