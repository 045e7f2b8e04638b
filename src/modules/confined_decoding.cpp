#include "modules/confined_decoding.hpp"

#include "modules/decoders_on_demand.hpp"

namespace velquor {

std::expected<ChildReport, std::string> decodeConfined(std::span<const int> keep, std::span<const int> writable,
                                                       const std::function<ChildReport()>& decode,
                                                       const ChildLimits& limits,
                                                       const std::function<void()>& meanwhile) {
    const auto inChild = [&decode] {
        loadNoMoreModules();
        ChildReport report = decode();
        if (const auto kind = wantedDecoder(); kind && report.outcome == ChildReport::Outcome::failed)
            return ChildReport{ChildReport::Outcome::needsDecoder, 0, 0, std::string(*kind)};
        return report;
    };
    auto report = runConfined(keep, writable, inChild, limits, meanwhile);
    if (!report || report->outcome != ChildReport::Outcome::needsDecoder) return report;

    // Only a kind there is a module of is loaded; anything else is nonsense.
    if (auto loaded = loadDecoderModule(report->text); !loaded)
        return std::unexpected(loaded.error().empty() ? reportOutOfForm() : loaded.error());
    report = runConfined(keep, writable, inChild, limits);
    if (report && report->outcome == ChildReport::Outcome::needsDecoder) return std::unexpected(reportOutOfForm());
    return report;
}

} // namespace velquor
