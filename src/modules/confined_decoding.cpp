/*
 * Runs decoding work in a confined child and, if that child reports a missing decoder, once more
 * in a second one. start() launches the first child with the decoders loaded at that moment;
 * finish() takes its report and decides whether to load a module and repeat the work.
 * childAnswer() packs a decoding's result into the report that finish() reads back.
 */
#include "modules/confined_decoding.hpp"

#include "modules/decoders_on_demand.hpp"

namespace velquor {
namespace {

std::function<ChildReport()> withDecoders(const ConfinedWork& work, const DecoderTable& decoders) {
    // Both are captured by copy: the table passed in is a temporary, and the work is needed again
    // for a second child.
    return [work, decoders] { return work(decoders); };
}

} // namespace

ChildReport childAnswer(const DecodeResult& result, std::uint32_t width, std::uint32_t height) {
    if (!result) return ChildReport{ChildReport::Outcome::failed, 0, 0, result.error()};
    // A missing decoder arrives as a successful result, so it is checked before done; the kind's
    // name travels as text, which finish() turns back into a form.
    if (result->missingDecoder)
        return ChildReport{ChildReport::Outcome::needsDecoder, 0, 0, std::string(formKind(*result->missingDecoder))};
    return ChildReport{ChildReport::Outcome::done, width, height, {}};
}

std::expected<ConfinedDecoding, std::string> ConfinedDecoding::start(std::span<const int> keep, ConfinedWork work,
                                                                     ChildLimits limits) {
    auto first = ConfinedChild::start(keep, withDecoders(work, loadedDecoders()), limits);
    if (!first) return std::unexpected(std::move(first.error()));
    // keep stays a span, so the caller's descriptor array must outlive finish(), which may start
    // the second child with it.
    return ConfinedDecoding(keep, std::move(work), limits, std::move(*first));
}

std::expected<ChildReport, std::string> ConfinedDecoding::finish() {
    if (!first_) return std::unexpected(reportOutOfForm());
    auto report = first_->wait();
    // With first_ empty, another finish() gets an error instead of waiting twice for one child.
    first_.reset();
    if (!report || report->outcome != ChildReport::Outcome::needsDecoder) return report;

    // Only a decoder the first child could not have had is loaded; a child
    // that asks for anything else is talking nonsense.
    const auto form = formOfKind(report->text);
    if (!form || loadedDecoders().of(*form) != nullptr) return std::unexpected(reportOutOfForm());
    if (auto loaded = loadDecoder(*form); !loaded) return std::unexpected(std::move(loaded.error()));
    // The table is taken afresh to include the decoder just loaded. There is one repeat only: a
    // second request for a decoder is an error, so this cannot loop.
    report = runConfined(keep_, withDecoders(work_, loadedDecoders()), limits_);
    if (report && report->outcome == ChildReport::Outcome::needsDecoder) return std::unexpected(reportOutOfForm());
    return report;
}

std::expected<ChildReport, std::string> decodeConfined(std::span<const int> keep, ConfinedWork work,
                                                       ChildLimits limits) {
    auto decoding = ConfinedDecoding::start(keep, std::move(work), limits);
    if (!decoding) return std::unexpected(std::move(decoding.error()));
    return decoding->finish();
}

} // namespace velquor
