#pragma once

#include "common/confined_child.hpp"

namespace velquor {

// Runs `decode` in a confined child (runConfined) with the decoders loaded
// so far. A child that finds a preview whose decoder's module is not loaded
// (JPEG, TIFF) says only which one it needs; this process, which never reads
// the drawing, loads that module and runs a second confined child, which
// has it from the start. No module is ever loaded by a confined process, and
// a PNG preview costs no module at all.
//
// The report comes back done or failed; a module that cannot be loaded is
// its usual message, a child that asks for anything else is out of form.
// Each child has `limits`; `meanwhile` runs in this process while the first
// child works (runConfined).
std::expected<ChildReport, std::string> decodeConfined(std::span<const int> keep, std::span<const int> writable,
                                                       const std::function<ChildReport()>& decode,
                                                       const ChildLimits& limits,
                                                       const std::function<void()>& meanwhile = {});

} // namespace velquor
