#include "modules/confined_decoding.hpp"

#include "modules/decoders_on_demand.hpp"

namespace velquor {
namespace {

// What the child runs: `decode`, and an answer naming the decoder it lacked
// instead of the failure that came of lacking it.
std::function<ChildReport()> inChild(const std::function<ChildReport()>& decode) {
    return [decode] {
        loadNoMoreModules();
        ChildReport report = decode();
        if (const auto kind = wantedDecoder(); kind && report.outcome == ChildReport::Outcome::failed)
            return ChildReport{ChildReport::Outcome::needsDecoder, 0, 0, std::string(*kind)};
        return report;
    };
}

} // namespace

std::expected<ConfinedDecoding, std::string> ConfinedDecoding::start(std::span<const int> keep,
                                                                     std::function<ChildReport()> decode,
                                                                     ChildLimits limits) {
    auto first = ConfinedChild::start(keep, inChild(decode), limits);
    if (!first) return std::unexpected(std::move(first.error()));
    return ConfinedDecoding(keep, std::move(decode), limits, std::move(*first));
}

std::expected<ChildReport, std::string> ConfinedDecoding::finish() {
    if (!first_) return std::unexpected(reportOutOfForm());
    auto report = first_->wait();
    first_.reset();
    if (!report || report->outcome != ChildReport::Outcome::needsDecoder) return report;

    // Only a kind there is a module of is loaded; anything else is nonsense.
    if (auto loaded = loadDecoderModule(report->text); !loaded)
        return std::unexpected(loaded.error().empty() ? reportOutOfForm() : loaded.error());
    report = runConfined(keep_, inChild(decode_), limits_);
    if (report && report->outcome == ChildReport::Outcome::needsDecoder) return std::unexpected(reportOutOfForm());
    return report;
}

std::expected<ChildReport, std::string> decodeConfined(std::span<const int> keep, std::function<ChildReport()> decode,
                                                       ChildLimits limits) {
    auto decoding = ConfinedDecoding::start(keep, std::move(decode), limits);
    if (!decoding) return std::unexpected(std::move(decoding.error()));
    return decoding->finish();
}

} // namespace velquor
