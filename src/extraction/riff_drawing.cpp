#include "extraction/riff_drawing.hpp"

#include "extraction/little_endian.hpp"

#include "common/error_text.hpp"
#include "common/input_limits.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace velquor {
namespace {

constexpr std::string_view kInvalid = "riff: invalid format: ";

// The clipboard formats a DISP chunk may name: CF_DIB and CF_DIBV5, both a
// packed DIB.
constexpr std::uint32_t kClipboardDib = 8;
constexpr std::uint32_t kClipboardDibV5 = 17;

// Exactly buf.size() bytes at `offset`: true; false when the file ends
// first; the reason when reading fails.
std::expected<bool, std::string> readExactlyAt(int fd, std::uint64_t offset, std::span<unsigned char> buf) {
    auto got = velquor::readAt(fd, offset, buf);
    if (!got) return std::unexpected("riff: " + systemReason(got.error()));
    return *got == buf.size();
}

bool isDrawingForm(const unsigned char* form) {
    // "CDR" or "cdr" and a version letter or digit.
    return (std::memcmp(form, "CDR", 3) == 0 || std::memcmp(form, "cdr", 3) == 0);
}

} // namespace

std::expected<std::size_t, std::string> DispPicture::read(std::span<unsigned char> buf) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    if (wanted == 0) return 0;
    auto got = readAt(fd_, offset_, buf.first(wanted));
    if (!got) return std::unexpected("riff: " + systemReason(got.error()));
    offset_ += *got;
    left_ -= *got;
    return *got;
}

std::expected<std::optional<DispPicture>, std::string> findDispPicture(const DrawingFile& drawing) {
    const int fd = drawing.descriptor();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected("riff: " + systemReason(errno));
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);

    std::array<unsigned char, 12> head{};
    auto got = readExactlyAt(fd, 0, head);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got || std::memcmp(head.data(), "RIFF", 4) != 0 || !isDrawingForm(head.data() + 8)) return std::nullopt;

    // The RIFF's own size is a claim too: chunks are looked for within the
    // file, however long it says it is.
    std::uint64_t offset = head.size();
    for (std::uint32_t chunks = 0; chunks < kMaxRiffChunksBeforeDisp && offset + 8 <= fileSize; ++chunks) {
        std::array<unsigned char, 12> chunk{};
        got = readExactlyAt(fd, offset, std::span(chunk).first(8));
        if (!got) return std::unexpected(std::move(got.error()));
        if (!*got) break;
        const std::uint64_t size = le32(chunk.data() + 4);
        if (std::memcmp(chunk.data(), "DISP", 4) != 0) {
            offset += 8 + size + (size & 1); // chunks are padded to even sizes
            continue;
        }
        if (size < 4 || size > kMaxDispChunk || offset + 8 + size > fileSize)
            return std::unexpected(std::string(kInvalid) + "DISP chunk of " + std::to_string(size) + " bytes at " +
                                   std::to_string(offset) + " in a file of " + std::to_string(fileSize));
        got = readExactlyAt(fd, offset + 8, std::span(chunk).subspan(8, 4));
        if (!got) return std::unexpected(std::move(got.error()));
        const std::uint32_t format = le32(chunk.data() + 8);
        if (format != kClipboardDib && format != kClipboardDibV5)
            return std::unexpected("riff: unsupported feature: DISP picture in clipboard format " +
                                   std::to_string(format));
        return DispPicture(fd, offset + 12, size - 4);
    }
    return std::nullopt;
}

} // namespace velquor
