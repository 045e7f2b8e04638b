#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <spng.h>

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

// An 8-bit RGBA PNG (straight alpha, as the rows are) encoded with libspng
// row by row, as the rows are made. Errors read "png: <libspng's reason>".
class PngEncoder {
public:
    static std::expected<PngEncoder, std::string> start(std::uint32_t width, std::uint32_t height);
    // The next row, top to bottom: width x 4 bytes.
    std::expected<void, std::string> addRow(std::span<const std::uint8_t> rgba);
    // The file, once every row is in.
    std::expected<PngBytes, std::string> finish();

private:
    struct CtxFree {
        void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
    };
    explicit PngEncoder(spng_ctx* ctx) : ctx_(ctx) {}
    std::unique_ptr<spng_ctx, CtxFree> ctx_;
};

// A whole picture's rows (width x 4 bytes each, top to bottom) as a PNG.
std::expected<PngBytes, std::string> encodePng(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> rgba);

} // namespace velquor
