#pragma once
// What the screen should show for a preview, and where and how a screenshot
// differs from it: for the tests of the window on X11 and under Wayland
// compositors.

#include "extraction/image.hpp"
#include "fixtures.hpp"
#include "x11_probe.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

// How long the window tests wait for something to appear: generous for a
// loaded two-core machine, yet bounded.
inline constexpr std::chrono::seconds kPatience{20};

// Checks `done` every 10 ms until it holds or the patience runs out; says
// whether it held.
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The title of the window showing the drawing at `path`.
inline std::string titleFor(const std::string& path) { return "Velquor: " + path; }

// What the screen should show for a decoded preview: each pixel blended
// over opaque white, rounded, exactly as the viewer blends it once for
// every display server.
using Reference = Picture;
Reference overWhite(const velquor::Image& image);

// The top-left part of a reference, at most width x height pixels.
Reference cropped(const Reference& reference, int width, int height);

// Empty when `part` lies on `screen` with its top-left corner at (left,
// top), else where and how they first differ.
std::string mismatch(const Picture& screen, const Reference& part, int left = 0, int top = 0);
// Empty when every pixel of [x0,x1) x [y0,y1) is white, else the first that is not.
std::string notWhite(const Picture& screen, int x0, int y0, int x1, int y1);
// Where the whole of `part` appears on the screen, searched row by row.
std::optional<std::pair<int, int>> find(const Picture& screen, const Reference& part);

// A drawing file whose preview holds the given picture, and the preview as
// the extraction decodes it (the reference for what the window shows).
struct Drawing {
    explicit Drawing(const std::string& picture);
    TempFile file;
    velquor::Image image;
    Reference onScreen;
};
std::string pngOfPattern(std::uint32_t width, std::uint32_t height, bool withAlpha);

// A binary PPM (P6, 8 bits) as a picture; empty when it is none.
Picture fromPpm(const std::string& ppm);

} // namespace fixtures
