#pragma once
// The compositor's outputs and the scale each shows surfaces at, and which
// of them the window is on.
//
// An output's scale is wl_output.scale, a whole number, unless xdg-output
// says its logical size is not its mode's size divided by that: compositors
// that scale by a fraction without wp_fractional_scale_v1 (sway 1.7) give
// the logical size the fraction leads to, and the output's scale is then
// mode width / logical width, in 120ths as fractional scales are.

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

    // wl_surface.enter and leave of the window's surface.
    void entered(wl_output* output) noexcept;
    void left(wl_output* output) noexcept;

    // The largest scale among the outputs the window is on, or among all
    // outputs before it is on any; 120 (scale 1) when there are none.
    int scale120() const noexcept;

private:
    struct Output {
        std::uint32_t name = 0;
        Owned<wl_output> output;
        Owned<zxdg_output_v1> description;
        int scale = 1;
        std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
        std::int32_t modeWidth = 0, modeHeight = 0;
        std::int32_t logicalWidth = 0;
        int scale120() const noexcept;
    };
    void describe(Output& output) noexcept;
    static const wl_output_listener kOutputListener;
    static const zxdg_output_v1_listener kDescriptionListener;

    std::vector<std::unique_ptr<Output>> outputs_; // listeners hold their addresses
    std::vector<wl_output*> entered_;
    zxdg_output_manager_v1* manager_ = nullptr;
};

} // namespace velquor
