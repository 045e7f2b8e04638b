#pragma once
// What every decoder does with its request (decoder_entry.h): read its
// source and say why it failed.

#include "extraction/decoder_entry.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace velquor {

// Puts `text` into the request's error, cut to fit.
inline velquor_decode_status failWith(velquor_decode_request& request, std::string_view text) {
    const std::size_t n = std::min(text.size(), sizeof request.error - 1);
    std::memcpy(request.error, text.data(), n);
    request.error[n] = '\0';
    return VELQUOR_DECODE_FAILED;
}

// Reads until `size` bytes are at `buffer` or the data ends: how many, or
// -1 when the source failed.
inline std::ptrdiff_t readFull(const velquor_byte_source& source, unsigned char* buffer, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        const std::ptrdiff_t n = source.read(source.context, buffer + total, size - total);
        if (n < 0) return -1;
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<std::ptrdiff_t>(total);
}

} // namespace velquor
