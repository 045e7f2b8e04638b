#include "thumbnailer/png_writer.hpp"

#include <spng.h>

namespace velquor {

namespace {

struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

std::string spngError(int code) { return std::string("png: ") + spng_strerror(code); }

} // namespace

std::expected<PngBytes, std::string> encodePng(const Image& picture) {
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return std::unexpected(spngError(SPNG_EMEM));

    spng_ihdr ihdr{};
    ihdr.width = picture.width;
    ihdr.height = picture.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (int e = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return std::unexpected(spngError(e));
    // Rows go in unfiltered: trying every filter on every row took a third of
    // the thumbnailer's time, and a file manager re-encodes the thumbnail for
    // its cache anyway. Previews are drawings, flat colours that deflate well
    // as they are (here unfiltered files even came out smallest).
    if (int e = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE))
        return std::unexpected(spngError(e));
    if (int e = spng_set_ihdr(ctx.get(), &ihdr)) return std::unexpected(spngError(e));
    if (int e = spng_encode_image(ctx.get(), picture.rgba.data(), picture.rgba.size(), SPNG_FMT_PNG,
                                  SPNG_ENCODE_FINALIZE))
        return std::unexpected(spngError(e));

    std::size_t size = 0;
    int error = 0;
    void* data = spng_get_png_buffer(ctx.get(), &size, &error);
    if (data == nullptr) return std::unexpected(spngError(error));
    return PngBytes(data, size);
}

} // namespace velquor
