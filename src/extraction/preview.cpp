#include "extraction/preview.hpp"

#include "extraction/decoders.hpp"
#include "extraction/zip_archive.hpp"

#include <algorithm>
#include <array>

namespace velquor {
namespace {

constexpr std::array<unsigned char, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::array<unsigned char, 2> kJpegSignature{0xFF, 0xD8};
constexpr std::array<unsigned char, 4> kTiffLittleEndian{'I', 'I', 0x2A, 0x00};
constexpr std::array<unsigned char, 4> kTiffBigEndian{'M', 'M', 0x00, 0x2A};

bool startsWith(std::span<const unsigned char> data, std::span<const unsigned char> signature) {
    return data.size() >= signature.size() && std::equal(signature.begin(), signature.end(), data.begin());
}

} // namespace

std::expected<void, std::string> decodePreviewEntry(ByteReader& entry, RowReceiver& receiver, std::uint64_t budget) {
    std::array<unsigned char, kPngSignature.size()> head{};
    auto got = readFull(entry, head);
    if (!got) return std::unexpected(std::move(got.error()));
    const std::span<const unsigned char> leading(head.data(), *got);

    std::expected<velquor_decode_entry, std::string> decoder = std::unexpected("image: unknown format");
    if (startsWith(leading, kPngSignature)) decoder = decodePngRows;
    else if (startsWith(leading, kJpegSignature)) decoder = jpegDecoder();
    else if (startsWith(leading, kTiffLittleEndian) || startsWith(leading, kTiffBigEndian)) decoder = tiffDecoder();
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    PrefixedReader whole(leading, entry);
    return decodeRows(*decoder, whole, receiver, budget);
}

ImageResult loadCdrPreview(const std::string& path) {
    auto drawing = DrawingFile::open(path);
    if (!drawing) return std::unexpected(std::move(drawing.error()));
    return loadCdrPreview(std::move(*drawing));
}

ImageResult loadCdrPreview(DrawingFile drawing) {
    ImageRows receiver;
    if (auto decoded = decodeCdrPreview(std::move(drawing), receiver, 0); !decoded)
        return std::unexpected(std::move(decoded.error()));
    return receiver.take();
}

std::expected<void, std::string> decodeCdrPreview(DrawingFile drawing, RowReceiver& receiver,
                                                  std::uint64_t memoryBudget) {
    auto archive = ZipArchive::open(std::move(drawing));
    if (!archive) return std::unexpected(std::move(archive.error()));

    const std::uint64_t count = archive->entryCount();
    std::uint64_t index = 0;
    while (index < count && archive->rawName(index) != kPreviewEntryName) ++index;
    if (index == count) return std::unexpected(std::string(kNoPreview));

    // Declared after the archive, so the entry closes first.
    auto entry = archive->openEntry(index);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return decodePreviewEntry(*entry, receiver, memoryBudget);
}

} // namespace velquor
