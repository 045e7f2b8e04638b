#pragma once

#include <filesystem>

namespace velquor {

// Whether this machine has a GPU the user may draw through: a DRM render
// node (/dev/dri/renderD*) or NVIDIA's control device that the user can open
// for reading and writing. `devices` is the device directory, /dev.
bool hasUsableGpu(const std::filesystem::path& devices = "/dev");

} // namespace velquor
