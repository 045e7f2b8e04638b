#include "extraction/drawing_picture.hpp"

#include "extraction/preview.hpp"
#include "extraction/riff_drawing.hpp"
#include "extraction/zip_archive.hpp"

#include <optional>

namespace velquor {
namespace {

std::optional<std::uint64_t> entryNamed(const ZipArchive& archive, std::string_view name) {
    for (std::uint64_t i = 0, count = archive.entryCount(); i < count; ++i)
        if (archive.rawName(i) == name) return i;
    return std::nullopt;
}

} // namespace

DecodeResult decodeDrawingPicture(DrawingFile drawing, RowReceiver& receiver, std::uint64_t memoryBudget,
                                  const DecoderTable& decoders) {
    const auto decodedBy = [&receiver, memoryBudget](velquor_decode_entry decoder, ByteReader& bytes) -> DecodeResult {
        if (auto decoded = decodeRows(decoder, bytes, receiver, memoryBudget); !decoded)
            return std::unexpected(std::move(decoded.error()));
        return Decoded{};
    };
    auto disp = findDispPicture(drawing);
    if (!disp) return std::unexpected(std::move(disp.error()));
    if (*disp) return decodedBy(decodeDibRows, **disp);

    // Anything else goes to the archive reader, which says what the viewer
    // says of a file that is no archive, a RIFF drawing without DISP too.
    auto archive = ZipArchive::open(std::move(drawing));
    if (!archive) return std::unexpected(std::move(archive.error()));
    const auto preview = entryNamed(*archive, kPreviewEntryName);
    const auto bmp = preview ? std::nullopt : entryNamed(*archive, kBmpThumbnailEntryName);
    if (!preview && !bmp) return std::unexpected(std::string(kNoPreview));

    // Declared after the archive, so the entry closes first.
    auto entry = archive->openEntry(preview ? *preview : *bmp);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (preview) return decodePreviewEntry(*entry, receiver, memoryBudget, decoders);
    return decodedBy(decodeBmpRows, *entry);
}

} // namespace velquor
