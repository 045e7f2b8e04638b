/*
 * Finds the preview picture inside a drawing's ZIP archive and streams its decoded rows to the
 * caller's receiver. decodeCdrPreview locates and opens the entry, then passes it to
 * decodePreviewEntry, which picks a decoder by the leading bytes rather than by name. The first
 * failing step ends the work and its error text goes back to the caller.
 */
#include "extraction/preview.hpp"

#include "extraction/zip_archive.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace velquor {
namespace {

constexpr std::array<unsigned char, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::array<unsigned char, 2> kJpegSignature{0xFF, 0xD8};
constexpr std::array<unsigned char, 4> kTiffLittleEndian{'I', 'I', 0x2A, 0x00};
constexpr std::array<unsigned char, 4> kTiffBigEndian{'M', 'M', 0x00, 0x2A};

bool startsWith(std::span<const unsigned char> data, std::span<const unsigned char> signature) {
    // The size test must come first: std::equal would read past the end of shorter data.
    return data.size() >= signature.size() && std::equal(signature.begin(), signature.end(), data.begin());
}

std::optional<PictureForm> formOf(std::span<const unsigned char> leading) {
    if (startsWith(leading, kPngSignature)) return PictureForm::png;
    if (startsWith(leading, kJpegSignature)) return PictureForm::jpeg;
    if (startsWith(leading, kTiffLittleEndian) || startsWith(leading, kTiffBigEndian)) return PictureForm::tiff;
    return std::nullopt;
}

} // namespace

DecodeResult decodePreviewEntry(ByteReader& entry, RowReceiver& receiver, std::uint64_t budget,
                                const DecoderTable& decoders) {
    std::array<unsigned char, kPngSignature.size()> head{};
    auto got = readFull(entry, head);
    if (!got) return std::unexpected(std::move(got.error()));
    // An entry under 8 bytes gives a shorter span, so the zero padding in `head` is never
    // compared.
    const std::span<const unsigned char> leading(head.data(), *got);

    const auto form = formOf(leading);
    if (!form) return std::unexpected(std::string("image: unknown format"));
    const velquor_decode_entry decoder = decoders.of(*form);
    // A recognized form without a decoder is no error: the result names the form, whereas a
    // decoded picture returns a default Decoded.
    if (decoder == nullptr) return Decoded{*form};
    // The signature bytes are already consumed from `entry`, so they go in front again for the
    // decoder.
    PrefixedReader whole(leading, entry);
    if (auto decoded = decodeRows(decoder, whole, receiver, budget); !decoded)
        return std::unexpected(std::move(decoded.error()));
    return Decoded{};
}

DecodeResult decodeCdrPreview(DrawingFile drawing, RowReceiver& receiver, std::uint64_t memoryBudget,
                              const DecoderTable& decoders) {
    auto archive = ZipArchive::open(std::move(drawing));
    if (!archive) return std::unexpected(std::move(archive.error()));

    const std::uint64_t count = archive->entryCount();
    std::uint64_t index = 0;
    while (index < count && archive->rawName(index) != kPreviewEntryName) ++index;
    // Also true for an archive without entries; among duplicate names the first wins.
    if (index == count) return std::unexpected(std::string(kNoPreview));

    // Declared after the archive, so the entry closes first.
    auto entry = archive->openEntry(index);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return decodePreviewEntry(*entry, receiver, memoryBudget, decoders);
}

} // namespace velquor
