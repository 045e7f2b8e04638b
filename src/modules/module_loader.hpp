#pragma once
// Parts of the program kept in modules of their own (velquor-*.so) and
// loaded only when a run needs them: the JPEG and TIFF decoders and the
// desktop portal's dialog. Their libraries (libjpeg, libtiff and what it
// brings, libsystemd and what it brings) are then not loaded by every run:
// loading a library costs page faults, and most runs show a PNG preview
// given on the command line. What crosses between a module and the program
// is plain C (module_interface.h).

#include "modules/module_interface.h"

#include <expected>
#include <string>

namespace velquor {

// The table of the module `file`, found beside the program (the build
// tree) or in its library folder (installed), when it is a module
// of `kind` from this very build; or why not, in one line naming the file
// looked for. A loaded module stays for the rest of the process; one that
// is refused is unloaded again.
std::expected<const velquor_module_identity*, std::string> loadModule(const char* file, const char* kind);

} // namespace velquor
