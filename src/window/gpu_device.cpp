/*
 * Looks for a device node this user can read and write, nvidiactl first, then the renderD nodes
 * under dri, and stops at the first found.
 */
#include "window/gpu_device.hpp"

#include <system_error>
#include <unistd.h>

namespace velquor {
namespace {

bool openableForDrawing(const std::filesystem::path& device) {
    return ::access(device.c_str(), R_OK | W_OK) == 0;
}

} // namespace

bool hasUsableGpu(const std::filesystem::path& devices) {
    if (openableForDrawing(devices / "nvidiactl")) return true;
    std::error_code error;
    // A missing dri folder sets error, which ends the loop without an exception.
    for (std::filesystem::directory_iterator it(devices / "dri", error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with("renderD") && openableForDrawing(it->path())) return true;
    return false;
}

} // namespace velquor
