#include "modules/module_loader.hpp"

#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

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

// Where this program's module `file` is: beside the program (the build
// tree, or a copy of the program with its modules), else in the library
// folder it was installed with. Where it is in neither, the place it would
// be: the library folder if there is one, else the program's own. Told by
// full path rather than through a RUNPATH, which the dynamic loader would
// search for every library at every start.
std::string modulePath(const char* file) {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return file; // no /proc: the dynamic loader's own search
    const std::filesystem::path beside = program.parent_path() / file;
    const std::filesystem::path installed = (program.parent_path() / VELQUOR_MODULES_FROM_PROGRAM).lexically_normal();
    if (std::filesystem::exists(beside, ec) || !std::filesystem::is_directory(installed, ec)) return beside;
    return installed / file;
}

} // namespace

std::expected<const velquor_module_identity*, std::string> loadModule(const char* file, const char* kind) {
    const std::string path = modulePath(file);
    std::unique_ptr<void, ModuleClose> module(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!module) return std::unexpected(std::string(::dlerror()));
    void* symbol = ::dlsym(module.get(), VELQUOR_MODULE_SYMBOL);
    if (symbol == nullptr) return std::unexpected(std::string(::dlerror()));
    const velquor_module_identity* identity = reinterpret_cast<velquor_module_function>(symbol)();
    if (identity == nullptr) return std::unexpected(path + ": модуль не назвал себя");
    if (std::string why = mismatch(*identity, kind); !why.empty()) return std::unexpected(path + ": " + why);
    module.release(); // stays loaded: its table is used from now on
    return identity;
}

} // namespace velquor
