#include "thumbnailer/thumbnailer_pixels.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <dlfcn.h>
#include <unistd.h>

namespace velquor::pixels {

namespace {

bool isProgram(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string thumbnailerPath(const void* loaderFunction, const char* bindirFromLoader, const char* configuredBindir) {
    // The loader and the programs are installed together under one prefix,
    // which need not be the one the build was configured for (a private
    // prefix, ~/.local).
    Dl_info info{};
    if (dladdr(loaderFunction, &info) != 0 && info.dli_fname != nullptr) {
        const auto sibling =
            (std::filesystem::path(info.dli_fname).parent_path() / bindirFromLoader / "velquor-thumbnailer")
                .lexically_normal();
        if (sibling.is_absolute() && isProgram(sibling)) return sibling;
    }
    if (const auto built = std::filesystem::path(configuredBindir) / "velquor-thumbnailer"; isProgram(built))
        return built;
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "";
    while (!folders.empty()) {
        const auto end = folders.find(':');
        const std::string_view folder = folders.substr(0, end);
        folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
        // An empty or relative entry would be the host's current folder.
        if (folder.empty() || folder.front() != '/') continue;
        if (const auto found = std::filesystem::path(folder) / "velquor-thumbnailer"; isProgram(found)) return found;
    }
    return {};
}

} // namespace velquor::pixels
