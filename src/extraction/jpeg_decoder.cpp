// JPEG pictures, decoded with libjpeg-turbo straight from the byte stream.
//
// libjpeg reports a fatal error by calling error_exit, which must not return.
// Ours longjmps back to the stage that called into libjpeg. So that the jump
// skips no destructor, every stage is a small function whose locals are plain
// C data, and everything libjpeg touches lives in one plain struct owned by
// the C++ code outside the stages.
#include "extraction/decoders.hpp"

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

namespace velquor {
namespace {

constexpr std::size_t kChunkSize = 16 * 1024;

const std::string kInvalid = "invalid JPEG format: ";
const std::string kUnsupported = "unsupported JPEG feature: ";

// Why libjpeg stopped, when it did.
enum class Stop { None, Error, EndOfData, ReaderError };

struct ErrorTrap {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    Stop stop;
    bool unsupported; // a valid picture of a kind this build cannot decode
    char message[JMSG_LENGTH_MAX];
};

struct Source {
    jpeg_source_mgr pub;
    ByteReader* reader;
    std::string* readerError; // owned by decodeJpeg
    JOCTET chunk[kChunkSize];
};

// Everything libjpeg works on. Plain C data only: nothing here has a
// destructor, so a longjmp out of libjpeg leaves nothing half torn down.
struct Session {
    jpeg_decompress_struct cinfo;
    ErrorTrap trap;
    Source source;
};

// libjpeg's errors about what it does not do, as opposed to damage.
bool isUnsupported(int code) {
    switch (code) {
    case JERR_ARITH_NOTIMPL:
    case JERR_BAD_PRECISION:
    case JERR_CCIR601_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_FRACT_SAMPLE_NOTIMPL:
    case JERR_IMAGE_TOO_BIG:
    case JERR_NOT_COMPILED:
    case JERR_SOF_UNSUPPORTED: return true;
    default: return false;
    }
}

[[noreturn]] void stopWith(j_common_ptr cinfo, Stop why) {
    auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
    trap->stop = why;
    if (why == Stop::Error) {
        trap->unsupported = isUnsupported(cinfo->err->msg_code);
        (*cinfo->err->format_message)(cinfo, trap->message);
    }
    std::longjmp(trap->jump, 1);
}

[[noreturn]] void errorExit(j_common_ptr cinfo) { stopWith(cinfo, Stop::Error); }

// Level -1 is a warning about the data. Where pixels are lost (a scan cut
// short, a bad entropy code, lost restart markers) libjpeg would carry on
// and fill in grey; a damaged preview is refused instead. The other
// warnings (stray bytes between markers, as some cameras write, an unknown
// JFIF version or Adobe transform) cost no pixels and are let pass, as are
// trace messages. Nothing is printed.
bool losesPixels(int code) {
    switch (code) {
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_JPEG_EOF: return true;
    default: return false;
    }
}

void emitMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && losesPixels(cinfo->err->msg_code)) stopWith(cinfo, Stop::Error);
}

void outputMessage(j_common_ptr) {}

// The only place that talks to the reader; it returns before any longjmp.
std::size_t pull(Source& source) noexcept {
    auto got = source.reader->read({source.chunk, kChunkSize});
    if (!got) {
        *source.readerError = std::move(got.error());
        return 0;
    }
    return *got;
}

void initSource(j_decompress_ptr) {}

boolean fillInputBuffer(j_decompress_ptr cinfo) {
    auto* source = reinterpret_cast<Source*>(cinfo->src);
    const std::size_t got = pull(*source);
    if (got == 0)
        stopWith(reinterpret_cast<j_common_ptr>(cinfo),
                 source->readerError->empty() ? Stop::EndOfData : Stop::ReaderError);
    source->pub.next_input_byte = source->chunk;
    source->pub.bytes_in_buffer = got;
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    auto& pub = *cinfo->src;
    auto left = static_cast<std::size_t>(count);
    while (left > pub.bytes_in_buffer) {
        left -= pub.bytes_in_buffer;
        pub.bytes_in_buffer = 0;
        fillInputBuffer(cinfo);
    }
    pub.next_input_byte += left;
    pub.bytes_in_buffer -= left;
}

void termSource(j_decompress_ptr) {}

// Each stage runs under the session's trap: false when libjpeg gave up.
// The stages keep only trivially destructible locals.
bool readHeader(Session& s) {
    if (setjmp(s.trap.jump)) return false;
    jpeg_create_decompress(&s.cinfo);
    s.cinfo.src = &s.source.pub;
    jpeg_read_header(&s.cinfo, TRUE);
    // Four-component pictures come out as CMYK and are turned into RGB
    // here; everything else libjpeg turns into RGBA itself.
    const bool inks = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
    s.cinfo.out_color_space = inks ? JCS_CMYK : JCS_EXT_RGBA;
    return true;
}

bool startDecompress(Session& s) {
    if (setjmp(s.trap.jump)) return false;
    jpeg_start_decompress(&s.cinfo);
    return true;
}

// CMYK as stored to RGBA, in place. Photoshop (whose files carry the Adobe
// marker) stores the inks inverted, 255 meaning no ink; others store them
// as they are. Without a colour profile the plain formula is all there is:
// each of R, G, B is the light left by its ink and by black.
void cmykToRgba(JSAMPROW row, JDIMENSION width, bool inverted) {
    for (JDIMENSION x = 0; x < width; ++x) {
        JSAMPLE* p = row + std::size_t{x} * 4;
        unsigned k = inverted ? p[3] : 255u - p[3];
        for (int i = 0; i < 3; ++i) {
            const unsigned c = inverted ? p[i] : 255u - p[i];
            p[i] = static_cast<JSAMPLE>((c * k + 127) / 255);
        }
        p[3] = 255;
    }
}

bool readRows(Session& s, PictureMemory& pixels) {
    if (setjmp(s.trap.jump)) return false;
    j_decompress_ptr cinfo = &s.cinfo;
    const std::size_t stride = std::size_t{cinfo->output_width} * 4;
    while (cinfo->output_scanline < cinfo->output_height) {
        const std::size_t offset = std::size_t{cinfo->output_scanline} * stride;
        pixels.aboutToWrite(offset, stride);
        JSAMPROW row = pixels.data() + offset;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
            // Only a suspending source returns no row; this one never does.
            s.trap.stop = Stop::Error;
            std::strcpy(s.trap.message, "no row decoded");
            return false;
        }
        if (cinfo->out_color_space == JCS_CMYK) cmykToRgba(row, cinfo->output_width, cinfo->saw_Adobe_marker);
    }
    // The decoding ends with the last row. jpeg_finish_decompress would go
    // on reading to the end marker, which no pixel needs; destroying the
    // session ends the decompression as well.
    return true;
}

struct SessionFree {
    void operator()(Session* s) const {
        // Safe on a session whose creation failed: there is nothing to free.
        jpeg_destroy_decompress(&s->cinfo);
        delete s;
    }
};

std::string stopText(const Session& s, std::string& readerError) {
    switch (s.trap.stop) {
    case Stop::EndOfData: return "unexpected EOF";
    case Stop::ReaderError: return std::move(readerError);
    default: return (s.trap.unsupported ? kUnsupported : kInvalid) + s.trap.message;
    }
}

} // namespace

ImageResult decodeJpeg(ByteReader& reader) {
    std::string readerError;
    std::unique_ptr<Session, SessionFree> session(new Session{});
    Session& s = *session;

    s.cinfo.err = jpeg_std_error(&s.trap.pub);
    s.trap.pub.error_exit = errorExit;
    s.trap.pub.emit_message = emitMessage;
    s.trap.pub.output_message = outputMessage;
    s.source.pub.init_source = initSource;
    s.source.pub.fill_input_buffer = fillInputBuffer;
    s.source.pub.skip_input_data = skipInputData;
    s.source.pub.resync_to_restart = jpeg_resync_to_restart;
    s.source.pub.term_source = termSource;
    s.source.reader = &reader;
    s.source.readerError = &readerError;

    if (!readHeader(s)) return std::unexpected(stopText(s, readerError));
    const auto width = s.cinfo.image_width;
    const auto height = s.cinfo.image_height;
    if (exceedsPixelLimit(width, height))
        return std::unexpected(kUnsupported + "picture of " + std::to_string(width) + "x" +
                               std::to_string(height) + " pixels is too large");

    if (!startDecompress(s)) return std::unexpected(stopText(s, readerError));
    if (s.cinfo.output_components != 4)
        return std::unexpected(kUnsupported + "output of " + std::to_string(s.cinfo.output_components) +
                               " components per pixel");

    auto made = unwrittenImage(width, height);
    if (!made) return made;
    Image& image = *made;
    if (!readRows(s, image.rgba)) return std::unexpected(stopText(s, readerError));
    return made;
}

} // namespace velquor
