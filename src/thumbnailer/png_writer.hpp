#pragma once

#include "extraction/image.hpp"

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace velquor {

// A PNG file's bytes, in the buffer libspng allocated for them.
class PngBytes {
public:
    PngBytes(void* data, std::size_t size) : data_(static_cast<std::uint8_t*>(data)), size_(size) {}
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_;
};

// The picture as an 8-bit RGBA PNG (straight alpha, as the picture is),
// encoded with libspng; or the reason it could not be.
std::expected<PngBytes, std::string> encodePng(const Image& picture);

} // namespace velquor
