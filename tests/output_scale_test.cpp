#include "window/output_scale.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velquor::OutputDescription;

// What each compositor says of its outputs (and of the window, where it
// has wp_fractional_scale_v1) at the scales its users set, and the scale the
// picture must be laid out at to be shown one image pixel per screen pixel.
TEST(OutputScale, IsTheScaleEachCompositorShowsTheWindowAt) {
    struct Case {
        const char* compositor;
        int preferred120;
        std::vector<OutputDescription> outputs;
        int expected120;
    };
    const Case cases[] = {
        // sway 1.7: a logical layout, wl_output.scale the scale rounded up.
        {"sway 1.25", 0, {{2, 2600, 2080}}, 150},
        {"sway 1.5", 0, {{2, 999, 666}}, 180},
        {"sway 1.75", 0, {{2, 1000, 571}}, 210}, // logical size rounded to whole units
        {"sway 2", 0, {{2, 2600, 1300}}, 240},
        {"sway 2, an odd mode", 0, {{2, 1001, 500}}, 240},
        // mutter 43 without fractional scaling: a physical layout.
        {"mutter physical 1", 0, {{1, 2600, 2600}}, 120},
        {"mutter physical 2", 0, {{2, 2600, 2600}}, 240},
        // mutter 43 with scale-monitor-framebuffer: a logical layout, each
        // monitor drawn at its mode's size.
        {"mutter fractional 1.25", 0, {{2, 2600, 2080}}, 150},
        {"mutter fractional 1.5", 0, {{2, 2400, 1600}}, 180},
        {"mutter fractional 1.75", 0, {{2, 2800, 1600}}, 210},
        {"mutter fractional 2", 0, {{2, 2600, 1300}}, 240},
        // Weston 10: one output, the logical size its mode's over the scale.
        {"Weston 1", 0, {{1, 600, 600}}, 120},
        {"Weston 2", 0, {{2, 1200, 600}}, 240},
        // KWin: the preferred scale wins over what the outputs say.
        {"KWin 1.25", 150, {{2, 875, 700}}, 150},
        {"KWin 1.75", 210, {{2, 1225, 700}}, 210},
        // The window on two outputs: the larger scale; without xdg-output,
        // the integer scale; nothing known, scale 1.
        {"two outputs", 0, {{1, 798, 798}, {2, 798, 532}}, 180},
        {"no xdg-output", 0, {{2, 1600, 0}}, 240},
        {"no outputs", 0, {}, 120},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velquor::shownScale120(c.preferred120, c.outputs), c.expected120) << c.compositor;
}

} // namespace
