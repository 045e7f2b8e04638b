#pragma once

#include "common/confined_child.hpp"

#include <optional>

namespace velquor {

// `decode` run in a confined child (ConfinedChild) with the decoders loaded
// so far. A child that finds a preview whose decoder's module is not loaded
// (JPEG, TIFF) says only which one it needs; this process, which never reads
// the drawing, loads that module and runs a second confined child, which
// has it from the start. No module is ever loaded by a confined process, and
// a PNG preview costs no module at all.
//
// start() returns once the first child runs, so that the caller can do its
// own work meanwhile; finish() waits for the report, done or failed. A
// module that cannot be loaded is its usual message, a child that asks for
// anything else is out of form. Each child has `limits`.
class ConfinedDecoding {
public:
    static std::expected<ConfinedDecoding, std::string> start(std::span<const int> keep,
                                                              std::function<ChildReport()> decode, ChildLimits limits);
    std::expected<ChildReport, std::string> finish();

private:
    ConfinedDecoding(std::span<const int> keep, std::function<ChildReport()> decode, ChildLimits limits,
                     ConfinedChild first)
        : keep_(keep), decode_(std::move(decode)), limits_(limits), first_(std::move(first)) {}
    std::span<const int> keep_;
    std::function<ChildReport()> decode_;
    ChildLimits limits_;
    std::optional<ConfinedChild> first_;
};

// start() and finish() in one.
std::expected<ChildReport, std::string> decodeConfined(std::span<const int> keep, std::function<ChildReport()> decode,
                                                       ChildLimits limits);

} // namespace velquor
