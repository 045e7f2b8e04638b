#include "thumbnailer/png_writer.hpp"

#include <zlib.h>

namespace velquor {

namespace {

std::unexpected<std::string> spngError(int code) { return std::unexpected(std::string("png: ") + spng_strerror(code)); }

} // namespace

std::expected<PngEncoder, std::string> PngEncoder::start(std::uint32_t width, std::uint32_t height) {
    PngEncoder encoder(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_ctx* ctx = encoder.ctx_.get();
    if (ctx == nullptr) return spngError(SPNG_EMEM);

    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (int e = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1)) return spngError(e);
    // Rows go in unfiltered: trying every filter on every row took a third of
    // the thumbnailer's time, and a file manager re-encodes the thumbnail for
    // its cache anyway. Previews are drawings, flat colours that deflate well
    // as they are (here unfiltered files even came out smallest).
    if (int e = spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE)) return spngError(e);
    // And deflated at zlib's fastest level: the default level's lazy matching
    // took a fifth of a thumbnail's time, for files about a quarter smaller
    // that the cache stores as they come or encodes again.
    if (int e = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, Z_BEST_SPEED)) return spngError(e);
    if (int e = spng_set_ihdr(ctx, &ihdr)) return spngError(e);
    if (int e = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE))
        return spngError(e);
    return encoder;
}

std::expected<void, std::string> PngEncoder::addRow(std::span<const std::uint8_t> rgba) {
    // SPNG_EOI: that was the last row, and the file is complete.
    const int e = spng_encode_row(ctx_.get(), rgba.data(), rgba.size());
    if (e != 0 && e != SPNG_EOI) return spngError(e);
    return {};
}

std::expected<PngBytes, std::string> PngEncoder::finish() {
    std::size_t size = 0;
    int error = 0;
    void* data = spng_get_png_buffer(ctx_.get(), &size, &error);
    if (data == nullptr) return spngError(error);
    return PngBytes(data, size);
}

std::expected<PngBytes, std::string> encodePng(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> rgba) {
    auto encoder = PngEncoder::start(width, height);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    const std::size_t stride = std::size_t{width} * 4;
    for (std::uint32_t y = 0; y < height; ++y)
        if (auto added = encoder->addRow(rgba.subspan(y * stride, stride)); !added)
            return std::unexpected(std::move(added.error()));
    return encoder->finish();
}

} // namespace velquor
