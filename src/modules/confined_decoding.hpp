#pragma once

#include "common/confined_child.hpp"
#include "extraction/decoders.hpp"

#include <optional>

namespace velquor {

// What a confined child runs: decoding a drawing with the decoders it is
// given, answering with what came of it (childAnswer).
using ConfinedWork = std::function<ChildReport(const DecoderTable&)>;

// The child's answer for a decoding that came to `result`: done (a picture
// of width x height), failed, or the kind of decoder it needs first.
ChildReport childAnswer(const DecodeResult& result, std::uint32_t width, std::uint32_t height);

// `work` run in a confined child (ConfinedChild) with the decoders this
// process has loaded so far. A child that finds a preview whose decoder it
// was not given (JPEG, TIFF) answers only which one it needs; this process,
// which never reads the drawing, loads that decoder's module and runs a
// second confined child, which has it from the start. No module is ever
// loaded by a confined process, and a PNG preview costs no module at all.
//
// start() returns once the first child runs, so that the caller can do its
// own work meanwhile; finish() waits for the report, done or failed. A
// module that cannot be loaded is its usual message, a child that asks for
// anything else is out of form. Each child has `limits`.
class ConfinedDecoding {
public:
    static std::expected<ConfinedDecoding, std::string> start(std::span<const int> keep, ConfinedWork work,
                                                              ChildLimits limits);
    std::expected<ChildReport, std::string> finish();

private:
    ConfinedDecoding(std::span<const int> keep, ConfinedWork work, ChildLimits limits, ConfinedChild first)
        : keep_(keep), work_(std::move(work)), limits_(limits), first_(std::move(first)) {}
    std::span<const int> keep_;
    ConfinedWork work_;
    ChildLimits limits_;
    std::optional<ConfinedChild> first_;
};

// start() and finish() in one.
std::expected<ChildReport, std::string> decodeConfined(std::span<const int> keep, ConfinedWork work,
                                                       ChildLimits limits);

} // namespace velquor
