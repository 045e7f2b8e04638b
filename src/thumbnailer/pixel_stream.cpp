#include "thumbnailer/pixel_stream.hpp"

#include "common/error_text.hpp"
#include "common/write_all.hpp"

#include <array>
#include <cerrno>
#include <cstring>

namespace velquor {

std::expected<void, std::string> writePixelStream(int fd, std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba) {
    std::array<std::uint8_t, kPixelStreamHeaderBytes> header{};
    std::memcpy(header.data(), kPixelStreamMagic, sizeof kPixelStreamMagic);
    for (int i = 0; i < 4; ++i) {
        header[8 + i] = static_cast<std::uint8_t>(width >> (8 * i));
        header[12 + i] = static_cast<std::uint8_t>(height >> (8 * i));
    }
    if (!writeAll(fd, header.data(), header.size()) || !writeAll(fd, rgba.data(), rgba.size()))
        return std::unexpected("write standard output: " + systemReason(errno));
    return {};
}

} // namespace velquor
