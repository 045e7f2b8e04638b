// Which device directories count as a machine with a GPU to draw through.
#include "fixtures.hpp"
#include "window/gpu_device.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace fixtures;

// Builds each case's device directory out of empty files in a fresh temporary directory and hands
// its path to hasUsableGpu, so the expected answer rests on file names and places, not on the
// hardware running the test.
TEST(GpuDevice, OnlyARenderNodeOrNvidiasControlDeviceCounts) {
    struct Case {
        const char* what;
        std::vector<const char*> devices; // files under the device directory
        bool gpu;
    };
    const std::vector<Case> cases = {
        {"no devices at all", {}, false},
        {"a display controller without a render node (simpledrm, vkms)", {"dri/card0"}, false},
        {"a DRM render node", {"dri/card0", "dri/renderD128"}, true},
        {"NVIDIA's control device", {"nvidiactl", "nvidia0"}, true},
        {"something else named like a render node, outside dri/", {"renderD128"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dev;
        // Made for every case, so dri/card0 has its parent; "no devices at all" therefore means an
        // empty dri/, not a missing one.
        std::filesystem::create_directory(dev.path() / "dri");
        for (const char* device : c.devices) writeFile(dev.path() / device, "");
        EXPECT_EQ(velquor::hasUsableGpu(dev.path()), c.gpu);
    }
}
