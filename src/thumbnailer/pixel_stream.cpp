/*
 * Sends a picture to a descriptor as a 16-byte header followed by its pixel bytes, stopping at the
 * first write that fails.
 */
#include "thumbnailer/pixel_stream.hpp"

#include "common/error_text.hpp"
#include "common/write_all.hpp"

#include <array>
#include <cerrno>
#include <cstring>

namespace velquor {

// The length of rgba is not compared with width x height x 4 here, so the caller must pass exactly
// that many bytes.
std::expected<void, std::string> writePixelStream(int fd, std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba) {
    std::array<std::uint8_t, kPixelStreamHeaderBytes> header{};
    std::memcpy(header.data(), kPixelStreamMagic, sizeof kPixelStreamMagic);
    putLe32(header.data() + sizeof kPixelStreamMagic, width);
    putLe32(header.data() + sizeof kPixelStreamMagic + 4, height);
    if (!writeAll(fd, header.data(), header.size()) || !writeAll(fd, rgba.data(), rgba.size()))
        return std::unexpected("write standard output: " + systemReason(errno));
    return {};
}

} // namespace velquor
