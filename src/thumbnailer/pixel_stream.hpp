#pragma once
// The picture as raw pixels on standard output, for a program that shows
// it and must not decode the drawing itself (an image loader inside a
// viewer the user trusts): no PNG to make here and to decode there.
//
// The stream: the 8 bytes "VQPIXEL1", the width and the height as unsigned
// 32-bit little-endian numbers, then width x height x 4 bytes of 8-bit
// RGBA, straight alpha, rows top to bottom without padding. Nothing is
// written unless the whole picture is there to write.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velquor {

inline constexpr char kPixelStreamMagic[8] = {'V', 'Q', 'P', 'I', 'X', 'E', 'L', '1'};

// Writes the stream to `fd`. Error: "write standard output: <the system's reason>".
std::expected<void, std::string> writePixelStream(int fd, std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba);

} // namespace velquor
