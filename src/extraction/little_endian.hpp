#pragma once
// Little-endian numbers in a file's bytes (ZIP, RIFF, BMP and the pixel
// stream all store theirs so), whatever the host's order.

#include <cstdint>

namespace velquor {

inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t le32(const unsigned char* p) { return le16(p) | std::uint32_t{le16(p + 2)} << 16; }
inline std::uint64_t le64(const unsigned char* p) { return le32(p) | std::uint64_t{le32(p + 4)} << 32; }

// Writes `value` into the 4 bytes at `p`.
inline void putLe32(void* p, std::uint32_t value) {
    auto* bytes = static_cast<unsigned char*>(p);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

} // namespace velquor
