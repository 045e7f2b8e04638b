/*
 * Works out the window's scale in 120ths, taking a positive preference from the compositor first
 * and otherwise the largest result of a per-output calculation.
 */
#include "window/output_scale.hpp"

#include <algorithm>
#include <cmath>

namespace velquor {
namespace {

int outputScale120(const OutputDescription& o) noexcept {
    const int whole = std::max(1, o.integerScale) * 120;
    if (o.logicalUnits <= 0 || o.modePixels <= 0) return whole;
    const std::int64_t logical = o.logicalUnits;
    if (logical * std::max(1, o.integerScale) == o.modePixels || logical == o.modePixels) return whole;
    // A mode of 2880 pixels on 1920 logical units gives 120 * 2880 / 1920 = 180, a scale of 1.5.
    const long fraction = std::lround(120.0 * o.modePixels / o.logicalUnits);
    return fraction > 0 ? static_cast<int>(fraction) : whole;
}

} // namespace

int shownScale120(int preferred120, std::span<const OutputDescription> outputs) noexcept {
    if (preferred120 > 0) return preferred120;
    int largest = 0;
    for (const OutputDescription& o : outputs) largest = std::max(largest, outputScale120(o));
    return largest > 0 ? largest : 120;
}

} // namespace velquor
