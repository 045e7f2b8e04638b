// PNG pictures, decoded with libspng straight from the byte stream.
#include "extraction/decoders.hpp"

#include <memory>

#include <spng.h>

namespace velquor {
namespace {

struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Ancillary chunks (text, ICC profiles, EXIF) are capped so a hostile file
// cannot make the decoder hold gigabytes of metadata.
constexpr std::size_t kChunkLimit = std::size_t{64} << 20;

struct Stream {
    ByteReader& reader;
    std::string error; // the reader's own error, if it failed
};

// libspng pulls exactly `length` bytes at a time.
int readStream(spng_ctx*, void* user, void* dst, std::size_t length) {
    auto& stream = *static_cast<Stream*>(user);
    auto got = readFull(stream.reader, {static_cast<unsigned char*>(dst), length});
    if (!got) {
        stream.error = std::move(got.error());
        return SPNG_IO_ERROR;
    }
    return *got == length ? 0 : SPNG_IO_EOF;
}

std::string errorText(int code, const Stream& stream) {
    if (code == SPNG_IO_ERROR && !stream.error.empty()) return stream.error;
    if (code == SPNG_IO_EOF || code == SPNG_EOF) return "unexpected EOF";
    return std::string("png: invalid format: ") + spng_strerror(code);
}

} // namespace

ImageResult decodePng(ByteReader& reader) {
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
    if (!ctx) return std::unexpected("png: out of memory");

    Stream stream{reader, {}};
    spng_set_png_stream(ctx.get(), readStream, &stream);
    spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkLimit);

    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return std::unexpected(errorText(rc, stream));
    if (exceedsPixelLimit(ihdr.width, ihdr.height))
        return std::unexpected("png: unsupported feature: picture of " + std::to_string(ihdr.width) + "x" +
                               std::to_string(ihdr.height) + " pixels is too large");

    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); rc != 0)
        return std::unexpected(errorText(rc, stream));

    auto made = unwrittenImage(ihdr.width, ihdr.height);
    if (!made) return made;
    Image& image = *made;
    // libspng stops reading once the last row is decoded: what follows the
    // picture data (the checksum of the last data chunk, later chunks, the
    // end marker) is never read, so nothing there refuses the picture.
    // Row by row, so the memory is brought in just ahead of the rows. Each
    // row goes where libspng says it belongs: an interlaced picture's passes
    // fill the rows in several visits.
    if (int rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        rc != 0)
        return std::unexpected(errorText(rc, stream));
    const std::size_t rowBytes = std::size_t{ihdr.width} * 4;
    int rc = 0;
    do {
        spng_row_info row{};
        if ((rc = spng_get_row_info(ctx.get(), &row)) != 0) break;
        const std::size_t offset = std::size_t{row.row_num} * rowBytes;
        image.rgba.aboutToWrite(offset, rowBytes);
        rc = spng_decode_row(ctx.get(), image.rgba.data() + offset, rowBytes);
    } while (rc == 0);
    if (rc != SPNG_EOI) return std::unexpected(errorText(rc, stream));
    return made;
}

} // namespace velquor
