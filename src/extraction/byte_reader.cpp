/*
 * Fills a buffer across short reads, and replays bytes taken early before their reader goes on.
 */
#include "extraction/byte_reader.hpp"

#include <algorithm>
#include <cstring>

namespace velquor {

std::expected<std::size_t, std::string> readFull(ByteReader& reader, std::span<unsigned char> buf) {
    std::size_t total = 0;
    while (total < buf.size()) {
        auto n = reader.read(buf.subspan(total));
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        total += *n;
    }
    return total;
}

std::expected<std::size_t, std::string> PrefixedReader::read(std::span<unsigned char> buf) {
    if (!prefix_.empty()) {
        const std::size_t n = std::min(buf.size(), prefix_.size());
        std::memcpy(buf.data(), prefix_.data(), n);
        prefix_ = prefix_.subspan(n);
        // One call never joins prefix and reader: with 8 bytes left, a 100-byte buf gets 8, not
        // the end.
        return n;
    }
    return rest_.read(buf);
}

} // namespace velquor
