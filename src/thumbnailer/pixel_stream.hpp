#pragma once
// The picture as raw pixels on standard output, for a program that shows
// it and must not decode the drawing itself (an image loader inside a
// viewer the user trusts): no PNG to make here and to decode there.
//
// The stream: the 8 bytes "VQPIXEL1", the width and the height as unsigned
// 32-bit little-endian numbers, then width x height x 4 bytes of 8-bit
// RGBA, straight alpha, rows top to bottom without padding. Nothing is
// written unless the whole picture is there to write.

#include "extraction/little_endian.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace velquor {

inline constexpr char kPixelStreamMagic[8] = {'V', 'Q', 'P', 'I', 'X', 'E', 'L', '1'};
inline constexpr std::size_t kPixelStreamHeaderBytes = sizeof kPixelStreamMagic + 8;

struct PixelStreamSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size a stream's header gives, or nothing when the bytes are no such
// header (for the programs that read the stream; nothing of it is
// checked against what they can take).
inline std::optional<PixelStreamSize> pixelStreamSize(const void* header) {
    const auto* bytes = static_cast<const unsigned char*>(header);
    if (std::memcmp(bytes, kPixelStreamMagic, sizeof kPixelStreamMagic) != 0) return std::nullopt;
    return PixelStreamSize{le32(bytes + sizeof kPixelStreamMagic), le32(bytes + sizeof kPixelStreamMagic + 4)};
}

// Writes the stream to `fd`. Error: "write standard output: <the system's reason>".
std::expected<void, std::string> writePixelStream(int fd, std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba);

} // namespace velquor
