// PNG pictures, decoded with libspng straight from the byte stream, a row
// at a time.
#include "common/input_limits.hpp"
#include "extraction/decoder_request.hpp"
#include "extraction/decoders.hpp"

#include <memory>
#include <string>

#include <spng.h>

namespace velquor {
namespace {

struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// The bytes of the picture data (IDAT) its rows may take: twice what they
// hold unpacked, with a filter byte each, and kMaxPngDataBeyondRows. An
// encoder's deflate stream is never much longer than that; empty deflate
// blocks or IDAT chunks make it as long as anyone likes without a pixel.
std::uint64_t pictureDataAllowance(const spng_ihdr& ihdr) {
    const unsigned channels = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                              : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                              : ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                                   : 1;
    const std::uint64_t rowBytes = (std::uint64_t{ihdr.width} * channels * ihdr.bit_depth + 7) / 8 + 1;
    return 2 * rowBytes * ihdr.height + kMaxPngDataBeyondRows;
}

struct Stream {
    const velquor_byte_source& source;
    // How far reading may go: the chunks before the picture data, then
    // the picture data its rows may take.
    std::uint64_t allowed = kMaxPngBytesBeforeRows;
    std::uint64_t consumed = 0;
    bool inPictureData = false;
    bool sourceFailed = false;
    bool pastAllowance = false;
};

// libspng pulls exactly `length` bytes at a time, chunks it skips
// included.
int readStream(spng_ctx*, void* user, void* dst, std::size_t length) {
    auto& stream = *static_cast<Stream*>(user);
    if (length > stream.allowed - stream.consumed) {
        stream.pastAllowance = true;
        return SPNG_IO_ERROR;
    }
    stream.consumed += length;
    const std::ptrdiff_t got = readFull(stream.source, static_cast<unsigned char*>(dst), length);
    if (got < 0) {
        stream.sourceFailed = true;
        return SPNG_IO_ERROR;
    }
    return static_cast<std::size_t>(got) == length ? 0 : SPNG_IO_EOF;
}

velquor_decode_status failure(velquor_decode_request& request, int code, const Stream& stream) {
    if (stream.sourceFailed) return VELQUOR_SOURCE_FAILED;
    if (stream.pastAllowance)
        return failWith(request, !stream.inPictureData
                                     ? "png: unsupported feature: more than " +
                                           std::to_string(kMaxPngBytesBeforeRows >> 20) +
                                           " MiB of chunks before the picture data"
                                     : std::string("png: invalid format: picture data far longer than its rows"));
    if (code == SPNG_IO_EOF || code == SPNG_EOF) return failWith(request, "unexpected EOF");
    return failWith(request, std::string("png: invalid format: ") + spng_strerror(code));
}

} // namespace

velquor_decode_status decodePngRows(velquor_decode_request* req) {
    velquor_decode_request& request = *req;
    const velquor_row_sink& sink = request.sink;
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
    if (!ctx) return failWith(request, "png: out of memory");

    Stream stream{request.source};
    spng_set_png_stream(ctx.get(), readStream, &stream);
    // Within a budget, chunks read before the header (none in a sound PNG)
    // get a quarter of it, and those after it what the rows leave.
    const std::uint64_t budget = request.memory_budget;
    const auto chunkLimit = [](std::uint64_t share) {
        return static_cast<std::size_t>(std::min(kMaxPngChunkBytes, share));
    };
    spng_set_chunk_limits(ctx.get(), chunkLimit(budget != 0 ? budget / 4 : kMaxPngChunkBytes),
                          chunkLimit(budget != 0 ? budget / 4 : kMaxPngChunkBytes));

    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return failure(request, rc, stream);
    if (exceedsPixelLimit(ihdr.width, ihdr.height))
        return failWith(request, "png: unsupported feature: picture of " + std::to_string(ihdr.width) + "x" +
                                     std::to_string(ihdr.height) + " pixels is too large");

    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); rc != 0)
        return failure(request, rc, stream);

    if (budget != 0) {
        // The rows held: one, or all of them when they come in passes;
        // libspng's two rows beside them. The sink refuses rows beyond the
        // budget itself.
        const std::uint64_t rowBytes = std::uint64_t{ihdr.width} * 4;
        const std::uint64_t rows = rowBytes * (ihdr.interlace_method != 0 ? std::uint64_t{ihdr.height} + 2 : 3);
        const std::uint64_t share = rows < budget ? (budget - rows) / 2 : 0;
        // libspng's cache limit bounds every chunk it keeps; the size limit
        // each one. 0 would mean none.
        spng_set_chunk_limits(ctx.get(), chunkLimit(std::max<std::uint64_t>(share, 1)),
                              chunkLimit(std::max<std::uint64_t>(share, 1)));
    }

    // libspng decodes at full size only.
    std::uint32_t leastWidth = 0, leastHeight = 0;
    if (sink.size(sink.context, ihdr.width, ihdr.height, &leastWidth, &leastHeight) != 0) return VELQUOR_SINK_STOPPED;
    const velquor_row_layout layout{ihdr.width, ihdr.height,
                                    ihdr.interlace_method != 0 ? VELQUOR_ROWS_IN_PASSES : VELQUOR_ROWS_IN_ORDER};
    if (sink.begin(sink.context, &layout) != 0) return VELQUOR_SINK_STOPPED;

    // libspng stops reading once the last row is decoded: what follows the
    // picture data (the checksum of the last data chunk, later chunks, the
    // end marker) is never read, so nothing there refuses the picture.
    // Each row goes where libspng says it belongs: an interlaced picture's
    // passes fill the rows in several visits.
    if (int rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        rc != 0)
        return failure(request, rc, stream);
    // libspng has read every chunk before the picture data by now.
    stream.allowed = stream.consumed + pictureDataAllowance(ihdr);
    stream.inPictureData = true;
    const std::size_t rowBytes = std::size_t{ihdr.width} * 4;
    int rc = 0;
    do {
        spng_row_info row{};
        if ((rc = spng_get_row_info(ctx.get(), &row)) != 0) break;
        unsigned char* band = sink.band(sink.context, row.row_num, 1);
        if (band == nullptr) return VELQUOR_SINK_STOPPED;
        rc = spng_decode_row(ctx.get(), band, rowBytes);
        if (rc != 0 && rc != SPNG_EOI) break;
        if (sink.written(sink.context, row.row_num, 1) != 0) return VELQUOR_SINK_STOPPED;
    } while (rc == 0);
    if (rc != SPNG_EOI) return failure(request, rc, stream);
    return VELQUOR_DECODED;
}

} // namespace velquor
