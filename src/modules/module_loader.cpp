#include "modules/module_loader.hpp"

#include <cstring>
#include <memory>

#include <dlfcn.h>

namespace velquor {
namespace {

struct ModuleClose {
    void operator()(void* module) const { ::dlclose(module); }
};

// Why a module is not this build's own, or nothing when it is.
std::string mismatch(const velquor_module_identity& identity, const char* kind) {
    // The version first: only in a module of this interface are the other
    // fields known to be what they are here.
    if (identity.interface_version != VELQUOR_MODULE_INTERFACE)
        return "модуль с интерфейсом версии " + std::to_string(identity.interface_version) +
               ", программе нужна версия " + std::to_string(VELQUOR_MODULE_INTERFACE);
    if (identity.build == nullptr || std::strcmp(identity.build, VELQUOR_BUILD_ID) != 0)
        return std::string("модуль другой сборки (") + (identity.build ? identity.build : "без имени") +
               ", программа " + VELQUOR_BUILD_ID + ")";
    if (identity.kind == nullptr || std::strcmp(identity.kind, kind) != 0)
        return std::string("модуль вида «") + (identity.kind ? identity.kind : "") + "», нужен «" + kind + "»";
    return {};
}

} // namespace

std::expected<const velquor_module_identity*, std::string> loadModule(const char* file, const char* kind) {
    // A bare file name: the dynamic loader looks in the program's own
    // RUNPATH ($ORIGIN in the build tree, $ORIGIN/../lib/<multiarch>/velquor installed).
    std::unique_ptr<void, ModuleClose> module(::dlopen(file, RTLD_NOW | RTLD_LOCAL));
    if (!module) return std::unexpected(std::string(::dlerror()));
    void* symbol = ::dlsym(module.get(), VELQUOR_MODULE_SYMBOL);
    if (symbol == nullptr) return std::unexpected(std::string(::dlerror()));
    const velquor_module_identity* identity = reinterpret_cast<velquor_module_function>(symbol)();
    if (identity == nullptr) return std::unexpected(std::string(file) + ": модуль не назвал себя");
    if (std::string why = mismatch(*identity, kind); !why.empty())
        return std::unexpected(std::string(file) + ": " + why);
    module.release(); // stays loaded: its table is used from now on
    return identity;
}

} // namespace velquor
