// TIFF pictures, decoded with libtiff, a few rows or a tile at a time where
// memory is scarce, the whole picture at once where it is not.
//
// A TIFF file points back and forth into itself, so the entry is held in
// memory as libtiff reads on into it (never more than kMaxTiffDataBytes, or
// the budget, and no more than kMaxTiffUnusedBytes of it unused by the
// picture), and libtiff reads it from there. Only the first page is
// decoded, and nothing after it is looked at: libtiff reads the first
// directory when the handle is opened, and the calls made here stay on that
// page, so the pointer to the next page is never followed. libtiff reports problems through callbacks; those set on
// the handle keep the first error for the error text and drop warnings, so
// nothing is printed.
#include "common/input_limits.hpp"
#include "extraction/decoder_request.hpp"
#include "extraction/decoders.hpp"

#include "extraction/zlib_stream.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <tiffio.h>

namespace velquor {
namespace {

// a + b, or the largest offset there is: offsets and counts are the file's
// claims.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The entry's bytes, in blocks, so growing never copies what was read;
// read from the source only as far as libtiff has asked for, so what lies
// past the last byte the picture uses (padding, later pages) is never read.
class Blocks {
public:
    static constexpr std::size_t kBlockSize = 64 * 1024;

    Blocks(const velquor_byte_source& source, std::uint64_t limit) : source_(source), limit_(limit) {}

    std::uint64_t size() const { return size_; }
    std::uint64_t limit() const { return limit_; }
    void lowerLimit(std::uint64_t limit) { limit_ = std::min(limit_, limit); }
    // Reading stopped short of the entry's end: the source failed, or the
    // entry goes on past the limit.
    bool sourceFailed() const { return state_ == State::sourceFailed; }
    bool pastLimit() const { return state_ == State::pastLimit; }
    bool stopped() const { return sourceFailed() || pastLimit(); }

    // Reads on until `end` bytes are held or the entry ends, fails or
    // passes the limit.
    void reach(std::uint64_t end) {
        while (size_ < end && state_ == State::reading) {
            if (size_ % kBlockSize == 0) blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(kBlockSize));
            const std::size_t at = size_ % kBlockSize;
            const std::ptrdiff_t got = source_.read(source_.context, blocks_.back().get() + at, kBlockSize - at);
            if (got < 0) state_ = State::sourceFailed;
            else if (got == 0) state_ = State::ended;
            else if ((size_ += static_cast<std::size_t>(got)) > limit_) state_ = State::pastLimit;
        }
    }
    // Reads the whole entry, as far as the limit.
    void reachEnd() { reach(UINT64_MAX); }

    // The bytes from `offset` that lie in one block, no more than `count`.
    std::span<const unsigned char> piece(std::uint64_t offset, std::uint64_t count) {
        reach(saturatingSum(offset, std::min<std::uint64_t>(count, kBlockSize)));
        if (offset >= size_ || stopped()) return {};
        const std::size_t at = offset % kBlockSize;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({count, kBlockSize - at, size_ - offset}));
        return {blocks_[offset / kBlockSize].get() + at, n};
    }

    // Copies up to `count` bytes from `offset`; returns how many there were.
    std::size_t copy(std::uint64_t offset, unsigned char* out, std::size_t count) {
        reach(saturatingSum(offset, count));
        if (stopped()) return 0;
        std::size_t done = 0;
        while (done < count && offset < size_) {
            const std::size_t at = offset % kBlockSize;
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>({count - done, kBlockSize - at, size_ - offset}));
            std::memcpy(out + done, blocks_[offset / kBlockSize].get() + at, n);
            done += n;
            offset += n;
        }
        return done;
    }

private:
    enum class State { reading, ended, sourceFailed, pastLimit };
    const velquor_byte_source& source_;
    std::uint64_t limit_;
    State state_ = State::reading;
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    std::uint64_t size_ = 0;
};

// What libtiff's callbacks work on.
struct Stream {
    Blocks& data;
    std::uint64_t position = 0;
    std::uint64_t read = 0; // bytes libtiff has read, all told
    bool ranOut = false;    // a read asked for bytes past the end
    char error[512] = {};
};

tmsize_t readProc(thandle_t handle, void* buf, tmsize_t size) {
    auto& s = *static_cast<Stream*>(handle);
    if (size < 0) return -1;
    const std::size_t want = static_cast<std::size_t>(size);
    const std::size_t got = s.data.copy(s.position, static_cast<unsigned char*>(buf), want);
    s.position += got;
    s.read += got;
    if (got < want) s.ranOut = true;
    return static_cast<tmsize_t>(got);
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    auto& s = *static_cast<Stream*>(handle);
    std::uint64_t base = 0;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = s.position; break;
    case SEEK_END:
        s.data.reachEnd();
        base = s.data.size();
        break;
    default: return static_cast<toff_t>(-1);
    }
    // A negative offset arrives as its two's complement; one that leads
    // before the start wraps to a huge position, refused like one past 2^63.
    const std::uint64_t target = base + offset;
    if (target > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<toff_t>(-1);
    s.position = target;
    return target;
}

int closeProc(thandle_t) { return 0; }
// libtiff checks some claims against the file's size: only then is the
// whole entry read.
toff_t sizeProc(thandle_t handle) {
    auto& data = static_cast<Stream*>(handle)->data;
    data.reachEnd();
    return data.size();
}
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

int keepFirstError(TIFF*, void* user, const char*, const char* fmt, va_list args) {
    auto& s = *static_cast<Stream*>(user);
    if (s.error[0] == '\0') std::vsnprintf(s.error, sizeof s.error, fmt, args);
    return 1; // handled: libtiff prints nothing
}

// libtiff warns about much it can step over (odd tags, values it corrects);
// those warnings are dropped.
int dropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A few of libtiff's messages are reported before a handle exists, through
// its process-wide handlers, which print to stderr; those are silenced.
void silenceProcessWideHandlers() {
    [[maybe_unused]] static const bool silenced = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
}

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffClose {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
struct RgbaImageEnd {
    void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); }
};

std::string failure(const Stream& s, const char* fallback) {
    if (s.data.pastLimit())
        return "tiff: unsupported feature: picture data larger than " + std::to_string(s.data.limit() >> 20) + " MiB";
    if (s.ranOut) return "unexpected EOF";
    return std::string("tiff: invalid format: ") + (s.error[0] != '\0' ? s.error : fallback);
}

// The decoding's end on a failure: the source's own, or the text.
velquor_decode_status failed(velquor_decode_request& request, const Stream& s, const char* fallback) {
    if (s.data.sourceFailed()) return VELQUOR_SOURCE_FAILED;
    return failWith(request, failure(s, fallback));
}

// libtiff premultiplies unassociated alpha while converting to RGBA, which
// loses precision. Calling it associated makes libtiff pass the samples
// through unchanged, already straight. Returns whether it did so.
bool passAlphaThrough(TIFF* tif) {
    std::uint16_t count = 0;
    std::uint16_t* kinds = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0 || kinds[0] != EXTRASAMPLE_UNASSALPHA)
        return false;
    std::vector<std::uint16_t> relabelled(kinds, kinds + count);
    relabelled[0] = EXTRASAMPLE_ASSOCALPHA;
    return TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, count, relabelled.data()) == 1;
}

// libtiff's packed pixels to RGBA bytes in place, undoing premultiplication
// where the file's alpha is associated.
void unpack(std::uint8_t* pixels, std::size_t bytes, bool premultiplied) {
    // On a little-endian host the packed value's bytes already lie in
    // memory as R, G, B, A.
    if (std::endian::native == std::endian::little && !premultiplied) return;
    for (std::size_t i = 0; i < bytes; i += 4) {
        std::uint32_t packed;
        std::memcpy(&packed, &pixels[i], 4);
        std::uint8_t* p = &pixels[i];
        p[0] = static_cast<std::uint8_t>(TIFFGetR(packed));
        p[1] = static_cast<std::uint8_t>(TIFFGetG(packed));
        p[2] = static_cast<std::uint8_t>(TIFFGetB(packed));
        p[3] = static_cast<std::uint8_t>(TIFFGetA(packed));
        if (premultiplied && p[3] != 255) {
            const unsigned a = p[3];
            for (int c = 0; c < 3; ++c)
                p[c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
        }
    }
}

// Rows a band read a scanline at a time holds: 1 MiB of RGBA, however tall
// the file's strips are.
constexpr std::size_t kScanlineBandBytes = std::size_t{1} << 20;

// Whether the strips can be read a scanline at a time and converted with
// the very routine libtiff's own reading uses: pixels in one plane, no
// chroma subsampling, and a codec that decodes a strip front to back
// without holding it decoded. Reading a strip whole would hold all its
// rows at once.
bool readsScanlines(std::uint16_t compression, const TIFFRGBAImage& img) {
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD: break;
    default: return false;
    }
    return img.isContig && img.put.contig != nullptr && img.photometric != PHOTOMETRIC_YCBCR;
}

// Whether deflated strips are inflated here rather than by libtiff. Reading
// them a scanline at a time, libtiff uses zlib and its checksum (libdeflate
// only for a whole strip at once), which takes half again as long; here
// they are inflated as the same stream with the checksum computed by
// libdeflate. Only where libtiff would do nothing more to the inflated
// bytes: no predictor, bits in their usual order, no bytes to swap.
bool inflatesHere(TIFF* tif, std::uint16_t compression, const TIFFRGBAImage& img) {
    if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) return false;
    std::uint16_t predictor = PREDICTOR_NONE, fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
    return predictor == PREDICTOR_NONE && fillOrder == FILLORDER_MSB2LSB &&
           (img.bitspersample <= 8 || !TIFFIsByteSwapped(tif));
}

// Strips read a scanline at a time: libtiff keeps its decoder's place
// between calls, so each row is decoded once, and only the strip's
// compressed bytes and one decoded row are held besides the band.
velquor_decode_status decodeScanlines(velquor_decode_request& request, TIFF* tif, TIFFRGBAImage& img, Stream& stream,
                                      bool premultiplied, bool inflateHere) {
    const velquor_row_sink& sink = request.sink;
    const std::uint32_t width = img.width, height = img.height;
    const std::uint32_t bandRows =
        std::clamp<std::uint32_t>(static_cast<std::uint32_t>(kScanlineBandBytes / (std::size_t{width} * 4)), 1, height);
    std::vector<unsigned char> scanline(static_cast<std::size_t>(TIFFScanlineSize64(tif)));
    if (scanline.empty() || stream.error[0] != '\0') return failed(request, stream, "picture data could not be read");
    std::uint32_t rowsPerStrip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, height);
    std::optional<ZlibStream> strip;
    std::uint64_t at = 0, left = 0; // the strip's compressed bytes not yet given to zlib
    // The next scanline, from libtiff or from the strip inflated here.
    const auto readRow = [&](std::uint32_t y) -> velquor_decode_status {
        if (!inflateHere) {
            if (TIFFReadScanline(tif, scanline.data(), y, 0) < 0 || stream.error[0] != '\0')
                return failed(request, stream, "picture data could not be read");
            return VELQUOR_DECODED;
        }
        if (y % rowsPerStrip == 0) {
            if (strip && !strip->endsWell()) return failed(request, stream, "strip data could not be inflated");
            const std::uint32_t index = y / rowsPerStrip;
            at = TIFFGetStrileOffset(tif, index);
            left = TIFFGetStrileByteCount(tif, index);
            if (stream.error[0] != '\0') return failed(request, stream, "");
            stream.data.reach(saturatingSum(at, left));
            if (stream.data.stopped()) return failed(request, stream, "");
            if (at > stream.data.size() || left > stream.data.size() - at) return failWith(request, "unexpected EOF");
            strip.emplace([&stream, &at, &left] {
                const auto piece = stream.data.piece(at, left);
                at += piece.size();
                left -= piece.size();
                return piece;
            });
        }
        if (!strip->read(scanline)) return failed(request, stream, "strip data could not be inflated");
        return VELQUOR_DECODED;
    };
    for (std::uint32_t first = 0; first < height; first += bandRows) {
        const std::uint32_t count = std::min(bandRows, height - first);
        unsigned char* band = sink.band(sink.context, first, count);
        if (band == nullptr) return VELQUOR_SINK_STOPPED;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (const auto read = readRow(first + i); read != VELQUOR_DECODED) return read;
            // One row, top down, as libtiff's own strip reading puts it.
            auto* row = reinterpret_cast<std::uint32_t*>(band) + std::size_t{i} * width;
            img.put.contig(&img, row, 0, first + i, width, 1, 0, 0, scanline.data());
        }
        unpack(band, std::size_t{width} * count * 4, premultiplied);
        if (sink.written(sink.context, first, count) != 0) return VELQUOR_SINK_STOPPED;
    }
    if (strip && !strip->endsWell()) return failed(request, stream, "strip data could not be inflated");
    return VELQUOR_DECODED;
}

// Tiles given one at a time as pieces of their rows: a row of tiles of a
// wide picture (16 MiB at 16384 pixels and 256 rows) is never held decoded.
velquor_decode_status decodeTilePieces(velquor_decode_request& request, TIFF* tif, TIFFRGBAImage& img, Stream& stream,
                                       bool premultiplied) {
    const velquor_row_sink& sink = request.sink;
    const std::uint32_t width = img.width, height = img.height;
    std::uint32_t tileWidth = 0, tileLength = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
    if (tileWidth == 0 || tileLength == 0) return failed(request, stream, "tile of no pixels");
    for (std::uint32_t top = 0; top < height; top += tileLength) {
        const std::uint32_t count = std::min(tileLength, height - top);
        for (std::uint32_t left = 0; left < width; left += tileWidth) {
            const std::uint32_t across = std::min(tileWidth, width - left);
            unsigned char* piece = sink.piece(sink.context, left, top, across, count);
            if (piece == nullptr) return VELQUOR_SINK_STOPPED;
            img.row_offset = static_cast<int>(top);
            img.col_offset = static_cast<int>(left);
            if (!TIFFRGBAImageGet(&img, reinterpret_cast<std::uint32_t*>(piece), across, count) ||
                stream.error[0] != '\0')
                return failed(request, stream, "picture data could not be read");
            unpack(piece, std::size_t{across} * count * 4, premultiplied);
            if (sink.piece_written(sink.context, left, top, across, count) != 0) return VELQUOR_SINK_STOPPED;
        }
    }
    return VELQUOR_DECODED;
}

} // namespace

velquor_decode_status decodeTiffRows(velquor_decode_request* req) {
    velquor_decode_request& request = *req;
    const velquor_row_sink& sink = request.sink;
    silenceProcessWideHandlers();

    // With a budget, the entry's bytes, libtiff's buffer and the rows
    // decoded at once share it: libtiff gets what the bytes leave, and a
    // strip or tile is refused unless its rows fit beside it.
    const std::uint64_t budget = request.memory_budget;
    const std::uint64_t dataLimit = budget != 0 ? budget : kMaxTiffDataBytes;

    Blocks data(request.source, dataLimit);
    // What the entry's bytes leave is known only once the directory is
    // read; until then, libtiff's allocations (the directory's arrays) may
    // take the budget.
    const auto allocationLimit = static_cast<tmsize_t>(budget != 0 ? budget : kMaxTiffAllocation);

    Stream stream{data};
    std::vector<unsigned char> tileBuffer; // outlives the handle that may use it
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return failWith(request, "tiff: out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepFirstError, &stream);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropWarning, &stream);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), allocationLimit);

    // "m": read through the procs, never map, so running out is noticed.
    std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("preview", "rm", &stream, readProc, writeProc, seekProc,
                                                           closeProc, sizeProc, mapProc, unmapProc, options.get()));
    if (!tif) return failed(request, stream, "cannot open");

    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    if (!TIFFIsCODECConfigured(compression))
        return failWith(request, "tiff: unsupported feature: compression scheme " + std::to_string(compression));

    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0) return failWith(request, "tiff: invalid format: picture has no pixels");
    if (exceedsPixelLimit(width, height))
        return failWith(request, "tiff: unsupported feature: picture of " + std::to_string(width) + "x" +
                                     std::to_string(height) + " pixels is too large");

    char why[1024] = {};
    if (!TIFFRGBAImageOK(tif.get(), why)) return failWith(request, std::string("tiff: unsupported feature: ") + why);

    // libtiff decodes at full size only.
    std::uint32_t leastWidth = 0, leastHeight = 0;
    if (sink.size(sink.context, width, height, &leastWidth, &leastHeight) != 0) return VELQUOR_SINK_STOPPED;

    const bool straightAlpha = passAlphaThrough(tif.get());
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif.get(), 1, why)) {
        if (stream.error[0] != '\0' || stream.ranOut) return failed(request, stream, "");
        return failWith(request, std::string("tiff: unsupported feature: ") + why);
    }
    std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> ending(&img);
    if (data.stopped()) return failed(request, stream, "");

    // The bytes the picture uses: what libtiff has read so far (the header,
    // the directory, its arrays) and its strips or tiles. What is held or
    // will be, up to the end of the farthest strip or tile, beyond those
    // is padding: a few megabytes of it at most.
    const std::uint64_t striles = TIFFIsTiled(tif.get()) ? TIFFNumberOfTiles(tif.get()) : TIFFNumberOfStrips(tif.get());
    std::uint64_t used = stream.read, end = 0;
    for (std::uint64_t i = 0; i < striles; ++i) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif.get(), static_cast<std::uint32_t>(i));
        const std::uint64_t count = TIFFGetStrileByteCount(tif.get(), static_cast<std::uint32_t>(i));
        used = saturatingSum(used, count);
        end = std::max(end, saturatingSum(offset, count));
    }
    const std::uint64_t held = std::max(data.size(), std::min(end, dataLimit));
    if (held > used && held - used > kMaxTiffUnusedBytes)
        return failWith(request, "tiff: unsupported feature: more than " + std::to_string(kMaxTiffUnusedBytes >> 20) +
                                     " MiB of the entry unused by the picture");
    const std::uint64_t left =
        budget != 0 ? std::max<std::uint64_t>(budget - std::min(held, budget), 1) : kMaxTiffAllocation;
    // Rows come out in the order the file stores them; the orientation tag
    // is not applied.
    img.req_orientation = img.orientation;

    // libtiff decodes a strip or tile at a time into a buffer of its own;
    // one that could not be allocated is refused before the picture is.
    const bool tiled = TIFFIsTiled(tif.get());
    // Strips read a scanline at a time never hold a whole strip decoded.
    const bool scanlines = budget != 0 && !tiled && readsScanlines(compression, img);
    const std::uint64_t chunk = tiled ? TIFFTileSize64(tif.get()) : TIFFStripSize64(tif.get());
    if (stream.error[0] != '\0') return failed(request, stream, "");
    // The rows the sink holds beside libtiff's buffer: a strip, a row of
    // tiles or a tile decoded. Read a scanline at a time, a strip is never
    // held whole.
    std::uint64_t rowsHeld = 0;
    if (budget != 0 && !scanlines) {
        std::uint32_t unitWidth = width, unitHeight = 0;
        if (tiled) {
            if (sink.piece != nullptr) TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &unitWidth);
            TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &unitHeight);
        } else {
            TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &unitHeight);
        }
        rowsHeld = std::uint64_t{unitWidth} * std::clamp<std::uint32_t>(unitHeight, 1, height) * 4;
    }
    if (!scanlines && chunk + rowsHeld > left)
        return failWith(request, "tiff: unsupported feature: " + std::string(tiled ? "tile" : "strip") + " of " +
                                     std::to_string(chunk) + " bytes is too large");
    // The strips or tiles still to be read share what libtiff's buffer and
    // the rows leave.
    if (budget != 0) data.lowerLimit(budget - std::min(budget, (scanlines ? 0 : chunk) + rowsHeld));

    // libtiff 4.5 reading through procs rounds its buffer for a tile up to
    // a multiple of 1024 bytes and then refuses any uncompressed tile whose
    // size is not such a multiple. A buffer of exactly one tile, handed to
    // it beforehand, is used as it is.
    if (tiled && compression == COMPRESSION_NONE) {
        tileBuffer.resize(static_cast<std::size_t>(chunk));
        TIFFReadBufferSetup(tif.get(), tileBuffer.data(), static_cast<tmsize_t>(chunk));
    }

    const velquor_row_layout layout{width, height, VELQUOR_ROWS_IN_ORDER};
    const bool premultiplied = img.alpha == EXTRASAMPLE_ASSOCALPHA && !straightAlpha;
    if (scanlines) {
        if (sink.begin(sink.context, &layout) != 0) return VELQUOR_SINK_STOPPED;
        return decodeScanlines(request, tif.get(), img, stream, premultiplied,
                               inflatesHere(tif.get(), compression, img));
    }

    if (budget != 0 && tiled && sink.piece != nullptr && sink.piece_written != nullptr) {
        if (sink.begin(sink.context, &layout) != 0) return VELQUOR_SINK_STOPPED;
        return decodeTilePieces(request, tif.get(), img, stream, premultiplied);
    }

    // Without a budget the whole picture is one band, decoded in one call;
    // with one (strips that cannot be read a scanline at a time, tiles for a
    // sink that takes whole rows only), a band is a strip or a row of tiles.
    std::uint32_t bandRows = height;
    if (budget != 0) {
        std::uint32_t unit = 0;
        if (tiled) TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &unit);
        else TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &unit);
        bandRows = std::clamp<std::uint32_t>(unit, 1, height);
    }

    if (sink.begin(sink.context, &layout) != 0) return VELQUOR_SINK_STOPPED;
    for (std::uint32_t first = 0; first < height; first += bandRows) {
        const std::uint32_t count = std::min(bandRows, height - first);
        unsigned char* band = sink.band(sink.context, first, count);
        if (band == nullptr) return VELQUOR_SINK_STOPPED;
        // The band is page-aligned or comes from malloc, so aligned for uint32_t.
        img.row_offset = static_cast<int>(first);
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, reinterpret_cast<std::uint32_t*>(band), width, count) || stream.error[0] != '\0')
            return failed(request, stream, "picture data could not be read");
        unpack(band, std::size_t{width} * count * 4, premultiplied);
        if (sink.written(sink.context, first, count) != 0) return VELQUOR_SINK_STOPPED;
    }
    return VELQUOR_DECODED;
}

} // namespace velquor
