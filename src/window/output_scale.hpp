#pragma once
// Which scale a Wayland compositor shows the window at, from what it says
// about the window and its outputs. Decided here, and only here.

#include <cstdint>
#include <span>

namespace velquor {

// What an output says of itself.
struct OutputDescription {
    int integerScale = 1; // wl_output.scale
    std::int32_t modePixels =
        0; // the current mode's width along the layout's x axis (its height when turned a quarter)
    std::int32_t logicalUnits = 0; // xdg-output's logical width; 0 when not said
};

// The scale, in 120ths (the unit of wp_fractional_scale_v1), to lay the
// picture out at:
//
// 1. The compositor's preferred scale for the window (wp_fractional_scale_v1:
//    KWin, and newer mutter and sway), where it sends one: preferred120 > 0.
// 2. Else the largest scale among `outputs` (those the window is on), each:
//    a. the output's integer scale where xdg-output's logical size times it
//       is the mode (sway and KWin at a whole scale: a logical layout), or
//       where the logical size is the mode itself (mutter without
//       fractional scaling and Weston: a physical layout, where each
//       surface is drawn at the output's scale on the mode's pixels), or
//       where no logical size is known;
//    b. otherwise mode / logical size, a fraction: the compositor scales
//       the layout by it without telling clients so (sway 1.7 at 1.25,
//       1.5, 1.75; mutter 43 with scale-monitor-framebuffer, which draws
//       each monitor at its physical size).
// 3. 120 (scale 1) when nothing is known.
int shownScale120(int preferred120, std::span<const OutputDescription> outputs) noexcept;

} // namespace velquor
