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

// Picks the decoder by the leading bytes and decodes the whole picture.
ImageResult decodeByContent(ByteReader& entry) {
    std::array<unsigned char, kPngSignature.size()> head{};
    auto got = readFull(entry, head);
    if (!got) return std::unexpected(std::move(got.error()));
    const std::span<const unsigned char> leading(head.data(), *got);

    PrefixedReader whole(leading, entry);
    if (startsWith(leading, kPngSignature)) return decodePng(whole);
    if (startsWith(leading, kJpegSignature)) return decodeJpeg(whole);
    if (startsWith(leading, kTiffLittleEndian) || startsWith(leading, kTiffBigEndian)) return decodeTiff(whole);
    return std::unexpected("image: unknown format");
}

} // namespace

ImageResult loadCdrPreview(const std::string& path) {
    auto drawing = DrawingFile::open(path);
    if (!drawing) return std::unexpected(std::move(drawing.error()));
    return loadCdrPreview(std::move(*drawing));
}

ImageResult loadCdrPreview(DrawingFile drawing) {
    auto archive = ZipArchive::open(std::move(drawing));
    if (!archive) return std::unexpected(std::move(archive.error()));

    const std::uint64_t count = archive->entryCount();
    std::uint64_t index = 0;
    while (index < count && archive->rawName(index) != kPreviewEntryName) ++index;
    if (index == count) return std::unexpected("превью не найдено");

    // Declared after the archive, so the entry closes first.
    auto entry = archive->openEntry(index);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return decodeByContent(*entry);
}

} // namespace velquor
