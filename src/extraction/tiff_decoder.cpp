// TIFF pictures, decoded with libtiff.
//
// A TIFF file points back and forth into itself, so the entry is first read
// into memory (never more than kMaxDataBytes) and libtiff reads it from
// there. Only the first page is decoded, and nothing after it is looked at:
// libtiff reads the first directory when the handle is opened, and the
// calls made here stay on that page, so the pointer to the next page is
// never followed. libtiff reports problems through callbacks; those set on
// the handle keep the first error for the error text and drop warnings, so
// nothing is printed.
#include "extraction/decoders.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <tiffio.h>

namespace velquor {
namespace {

// The most of an entry held in memory: one byte per pixel of the largest
// picture the viewer shows. A preview is a thumbnail; larger data is refused.
constexpr std::uint64_t kMaxDataBytes = kMaxPixels;

// The most libtiff may allocate at once (a strip or tile buffer): four
// bytes per pixel of the largest picture.
constexpr tmsize_t kMaxLibtiffAllocation = static_cast<tmsize_t>(kMaxPixels * 4);

// The entry's bytes, in blocks, so growing never copies what was read.
class Blocks {
public:
    static constexpr std::size_t kBlockSize = 64 * 1024;

    std::uint64_t size() const { return size_; }

    // Reads the whole of `reader`, or says why not.
    std::expected<void, std::string> fill(ByteReader& reader) {
        for (;;) {
            if (size_ % kBlockSize == 0) blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(kBlockSize));
            const std::size_t at = size_ % kBlockSize;
            auto got = reader.read({blocks_.back().get() + at, kBlockSize - at});
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) return {};
            size_ += *got;
            if (size_ > kMaxDataBytes)
                return std::unexpected("tiff: unsupported feature: picture data larger than " +
                                       std::to_string(kMaxDataBytes >> 20) + " MiB");
        }
    }

    // Copies up to `count` bytes from `offset`; returns how many there were.
    std::size_t copy(std::uint64_t offset, unsigned char* out, std::size_t count) const {
        std::size_t done = 0;
        while (done < count && offset < size_) {
            const std::size_t at = offset % kBlockSize;
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>({count - done, kBlockSize - at, size_ - offset}));
            std::memcpy(out + done, blocks_[offset / kBlockSize].get() + at, n);
            done += n;
            offset += n;
        }
        return done;
    }

private:
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    std::uint64_t size_ = 0;
};

// What libtiff's callbacks work on.
struct Stream {
    const Blocks& data;
    std::uint64_t position = 0;
    bool ranOut = false; // a read asked for bytes past the end
    char error[512] = {};
};

tmsize_t readProc(thandle_t handle, void* buf, tmsize_t size) {
    auto& s = *static_cast<Stream*>(handle);
    if (size < 0) return -1;
    const std::size_t want = static_cast<std::size_t>(size);
    const std::size_t got = s.data.copy(s.position, static_cast<unsigned char*>(buf), want);
    s.position += got;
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
    case SEEK_END: base = s.data.size(); break;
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
toff_t sizeProc(thandle_t handle) { return static_cast<Stream*>(handle)->data.size(); }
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
    if (s.ranOut) return "unexpected EOF";
    return std::string("tiff: invalid format: ") + (s.error[0] != '\0' ? s.error : fallback);
}

// libtiff premultiplies unassociated alpha while converting to RGBA, which
// loses precision. Calling it associated makes libtiff pass the samples
// through unchanged, already straight. Returns whether it did so.
bool passAlphaThrough(TIFF* tif) {
    std::uint16_t count = 0;
    std::uint16_t* kinds = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0 ||
        kinds[0] != EXTRASAMPLE_UNASSALPHA)
        return false;
    std::vector<std::uint16_t> relabelled(kinds, kinds + count);
    relabelled[0] = EXTRASAMPLE_ASSOCALPHA;
    return TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, count, relabelled.data()) == 1;
}

// libtiff's packed pixels to RGBA bytes in place, undoing premultiplication
// where the file's alpha is associated.
void unpack(PictureMemory& pixels, bool premultiplied) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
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

} // namespace

ImageResult decodeTiff(ByteReader& reader) {
    silenceProcessWideHandlers();

    Blocks data;
    if (auto filled = data.fill(reader); !filled) return std::unexpected(std::move(filled.error()));

    Stream stream{data};
    std::vector<unsigned char> tileBuffer; // outlives the handle that may use it
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return std::unexpected("tiff: out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepFirstError, &stream);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropWarning, &stream);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibtiffAllocation);

    // "m": read through the procs, never map, so running out is noticed.
    std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("preview", "rm", &stream, readProc, writeProc, seekProc,
                                                           closeProc, sizeProc, mapProc, unmapProc, options.get()));
    if (!tif) return std::unexpected(failure(stream, "cannot open"));

    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    if (!TIFFIsCODECConfigured(compression))
        return std::unexpected("tiff: unsupported feature: compression scheme " + std::to_string(compression));

    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0) return std::unexpected("tiff: invalid format: picture has no pixels");
    if (exceedsPixelLimit(width, height))
        return std::unexpected("tiff: unsupported feature: picture of " + std::to_string(width) + "x" +
                               std::to_string(height) + " pixels is too large");

    char why[1024] = {};
    if (!TIFFRGBAImageOK(tif.get(), why)) return std::unexpected(std::string("tiff: unsupported feature: ") + why);

    const bool straightAlpha = passAlphaThrough(tif.get());
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif.get(), 1, why)) {
        if (stream.error[0] != '\0' || stream.ranOut) return std::unexpected(failure(stream, ""));
        return std::unexpected(std::string("tiff: unsupported feature: ") + why);
    }
    std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> ending(&img);
    // Rows come out in the order the file stores them; the orientation tag
    // is not applied.
    img.req_orientation = img.orientation;

    // libtiff decodes a strip or tile at a time into a buffer of its own;
    // one that could not be allocated is refused before the picture is.
    const std::uint64_t chunk = TIFFIsTiled(tif.get()) ? TIFFTileSize64(tif.get()) : TIFFStripSize64(tif.get());
    if (stream.error[0] != '\0') return std::unexpected(failure(stream, ""));
    if (chunk > static_cast<std::uint64_t>(kMaxLibtiffAllocation))
        return std::unexpected("tiff: unsupported feature: " + std::string(TIFFIsTiled(tif.get()) ? "tile" : "strip") +
                               " of " + std::to_string(chunk) + " bytes is too large");

    // libtiff 4.5 reading through procs rounds its buffer for a tile up to
    // a multiple of 1024 bytes and then refuses any uncompressed tile whose
    // size is not such a multiple. A buffer of exactly one tile, handed to
    // it beforehand, is used as it is.
    if (TIFFIsTiled(tif.get()) && compression == COMPRESSION_NONE) {
        tileBuffer.resize(static_cast<std::size_t>(chunk));
        TIFFReadBufferSetup(tif.get(), tileBuffer.data(), static_cast<tmsize_t>(chunk));
    }

    auto made = unwrittenImage(width, height);
    if (!made) return made;
    Image& image = *made;
    // The memory is page-aligned, so aligned for uint32_t.
    auto* raster = reinterpret_cast<std::uint32_t*>(image.rgba.data());
    if (!TIFFRGBAImageGet(&img, raster, width, height) || stream.error[0] != '\0')
        return std::unexpected(failure(stream, "picture data could not be read"));

    unpack(image.rgba, img.alpha == EXTRASAMPLE_ASSOCALPHA && !straightAlpha);
    return made;
}

} // namespace velquor
