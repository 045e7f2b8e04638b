#pragma once
// Parts of the program kept in modules of their own (velquor-*.so) and
// loaded only when a run needs them: the JPEG and TIFF decoders and the
// desktop portal's dialog. Their libraries (libjpeg, libtiff and what it
// brings, libsystemd and what it brings) are then not loaded by every run:
// loading a library costs page faults, and most runs show a PNG preview
// given on the command line.

#include <expected>
#include <string>

namespace velquor {

// The entry point `symbol` of the module `file`, found beside the program
// (in the build tree) or in its library folder (installed), or why not.
// A loaded module stays for the rest of the process.
std::expected<void*, std::string> loadModuleEntry(const char* file, const char* symbol);

} // namespace velquor
