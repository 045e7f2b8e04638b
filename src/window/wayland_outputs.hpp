#pragma once
// The compositor's outputs, what each says of itself, and which of them
// the window is on. Which scale that means is output_scale.hpp's to say.

#include "window/output_scale.hpp"
#include "window/wayland_handles.hpp"

#include <wayland-client.h>
#include <xdg-output-unstable-v1-client-protocol.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace velquor {

class WaylandOutputs {
public:
    // A wl_output global announced by the registry.
    void add(wl_registry* registry, std::uint32_t name, std::uint32_t version) noexcept;
    // A global gone; nothing when it was no output.
    void remove(std::uint32_t name) noexcept;
    // From now on each output's logical size comes from xdg-output too.
    void describeWith(zxdg_output_manager_v1* manager) noexcept;

    // wl_surface.enter and leave of one of the window's surfaces.
    void entered(wl_surface* surface, wl_output* output) noexcept;
    void left(wl_surface* surface, wl_output* output) noexcept;

    // The outputs any of the window's surfaces is on, or all of them while
    // it is on none.
    std::vector<OutputDescription> showingWindow() const;

private:
    struct Output {
        std::uint32_t name = 0;
        Owned<wl_output> output;
        Owned<zxdg_output_v1> logical;
        int scale = 1;
        std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
        std::int32_t modeWidth = 0, modeHeight = 0;
        std::int32_t logicalWidth = 0;
        OutputDescription description() const noexcept;
    };
    void describe(Output& output) noexcept;
    static const wl_output_listener kOutputListener;
    static const zxdg_output_v1_listener kDescriptionListener;

    std::vector<std::unique_ptr<Output>> outputs_; // listeners hold their addresses
    struct Entered {
        wl_surface* surface;
        wl_output* output;
        bool operator==(const Entered&) const = default;
    };
    std::vector<Entered> entered_;
    zxdg_output_manager_v1* manager_ = nullptr;
};

} // namespace velquor
