#include "modules/module_loader.hpp"

#include <dlfcn.h>

namespace velquor {

std::expected<void*, std::string> loadModuleEntry(const char* file, const char* symbol) {
    // A bare file name: the dynamic loader looks in the program's own
    // RUNPATH ($ORIGIN in the build tree, $ORIGIN/../lib/<multiarch>/velquor installed).
    void* module = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return std::unexpected(std::string(::dlerror()));
    void* entry = ::dlsym(module, symbol);
    if (entry == nullptr) return std::unexpected(std::string(::dlerror()));
    return entry;
}

} // namespace velquor
