// JPEG pictures, decoded with libjpeg-turbo straight from the byte stream,
// a row at a time; reduced in the decoding (libjpeg's DCT scaling) when the
// caller has no use for the full size.
//
// libjpeg reports a fatal error by calling error_exit, which must not return.
// Ours longjmps back to the stage that called into libjpeg. So that the jump
// skips no destructor, every stage is a small function whose locals are plain
// C data, and everything libjpeg touches lives in one plain struct owned by
// the C++ code outside the stages.
#include "common/input_limits.hpp"
#include "extraction/decoder_request.hpp"
#include "extraction/decoders.hpp"

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <cstring>
#include <memory>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

namespace velquor {
namespace {

constexpr std::size_t kChunkSize = 16 * 1024;

const std::string kInvalid = "invalid JPEG format: ";
const std::string kUnsupported = "unsupported JPEG feature: ";

// Why libjpeg stopped, when it did.
enum class Stop { None, Error, EndOfData, ReaderError, SinkStopped };

struct ErrorTrap {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    Stop stop;
    bool unsupported; // a valid picture of a kind this build cannot decode
    char message[JMSG_LENGTH_MAX];
};

struct Source {
    jpeg_source_mgr pub;
    velquor_byte_source bytes;
    bool failed; // the byte source returned -1
    JOCTET chunk[kChunkSize];
};

// Called by libjpeg between rows of blocks as it reads; ends the decoding
// past the scans any encoder writes (kMaxProgressiveScans).
struct Progress {
    jpeg_progress_mgr pub;
    bool tooManyScans;
};

// Everything libjpeg works on. Plain C data only: nothing here has a
// destructor, so a longjmp out of libjpeg leaves nothing half torn down.
struct Session {
    jpeg_decompress_struct cinfo;
    ErrorTrap trap;
    Source source;
    Progress progress;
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

// Level -1 is a warning about the data. Where the picture cannot be right
// (a scan cut short, a bad entropy code, lost restart markers, scans that
// refine coefficients never sent or send them again out of order) libjpeg
// would carry on, fill in grey or decode the same blocks once more per
// such scan; a damaged preview is refused instead. The other warnings
// (stray bytes between markers, as some cameras write, an unknown JFIF
// version or Adobe transform, a damaged colour profile) cost no pixels and
// are let pass, as are trace messages. Nothing is printed.
bool losesPixels(int code) {
    switch (code) {
    case JWRN_BOGUS_PROGRESSION:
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

void watchScans(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxProgressiveScans) return;
    reinterpret_cast<Progress*>(cinfo->progress)->tooManyScans = true;
    stopWith(cinfo, Stop::Error);
}

// The only place that calls the byte source; the source returns before any
// longjmp, which then crosses libjpeg's frames alone.
std::size_t pull(Source& source) {
    const std::ptrdiff_t got = source.bytes.read(source.bytes.context, source.chunk, kChunkSize);
    if (got < 0) {
        source.failed = true;
        return 0;
    }
    return static_cast<std::size_t>(got);
}

void initSource(j_decompress_ptr) {}

boolean fillInputBuffer(j_decompress_ptr cinfo) {
    auto* source = reinterpret_cast<Source*>(cinfo->src);
    const std::size_t got = pull(*source);
    if (got == 0) stopWith(reinterpret_cast<j_common_ptr>(cinfo), source->failed ? Stop::ReaderError : Stop::EndOfData);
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
bool readHeader(Session& s, std::uint64_t memoryBudget) {
    if (setjmp(s.trap.jump)) return false;
    jpeg_create_decompress(&s.cinfo); // clears all but the error manager
    s.cinfo.progress = &s.progress.pub;
    // What libjpeg may hold at once. Without a backing store (Debian's
    // libjpeg has none) a picture that needs more, such as a progressive
    // one's coefficients, is refused before they are allocated.
    if (memoryBudget != 0) s.cinfo.mem->max_memory_to_use = static_cast<long>(memoryBudget);
    s.cinfo.src = &s.source.pub;
    jpeg_read_header(&s.cinfo, TRUE);
    // Four-component pictures come out as CMYK and are turned into RGB
    // here; everything else libjpeg turns into RGBA itself.
    const bool inks = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
    s.cinfo.out_color_space = inks ? JCS_CMYK : JCS_EXT_RGBA;
    return true;
}

// The least of libjpeg's scales (eighths) that still gives the size asked
// for: at 1/8 only each block's mean is computed, and fewer rows come out.
void reduceTo(jpeg_decompress_struct& cinfo, std::uint32_t leastWidth, std::uint32_t leastHeight) {
    auto scaled = [](std::uint64_t side, unsigned eighths) { return (side * eighths + 7) / 8; };
    unsigned eighths = 1;
    while (eighths < 8 &&
           (scaled(cinfo.image_width, eighths) < leastWidth || scaled(cinfo.image_height, eighths) < leastHeight))
        ++eighths;
    cinfo.scale_num = eighths;
    cinfo.scale_denom = 8;
    // Rows that will be averaged down anyway need no smooth chroma: plain
    // replication is cheaper.
    cinfo.do_fancy_upsampling = FALSE;
}

bool startDecompress(Session& s, std::uint64_t memoryBudget) {
    if (setjmp(s.trap.jump)) return false;
    // The row handed to the sink shares the budget with libjpeg's memory.
    if (memoryBudget != 0) {
        jpeg_calc_output_dimensions(&s.cinfo);
        const std::uint64_t row = std::uint64_t{s.cinfo.output_width} * 4;
        s.cinfo.mem->max_memory_to_use = static_cast<long>(row < memoryBudget ? memoryBudget - row : 1);
    }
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

// The sink is called between libjpeg's calls, never from inside one, so a
// jump out of libjpeg never crosses it.
bool readRows(Session& s, const velquor_row_sink& sink) {
    if (setjmp(s.trap.jump)) return false;
    j_decompress_ptr cinfo = &s.cinfo;
    while (cinfo->output_scanline < cinfo->output_height) {
        const JDIMENSION y = cinfo->output_scanline;
        JSAMPROW row = sink.band(sink.context, y, 1);
        if (row == nullptr) {
            s.trap.stop = Stop::SinkStopped;
            return false;
        }
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
            // Only a suspending source returns no row; this one never does.
            s.trap.stop = Stop::Error;
            std::strcpy(s.trap.message, "no row decoded");
            return false;
        }
        if (cinfo->out_color_space == JCS_CMYK) cmykToRgba(row, cinfo->output_width, cinfo->saw_Adobe_marker);
        if (sink.written(sink.context, y, 1) != 0) {
            s.trap.stop = Stop::SinkStopped;
            return false;
        }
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

// Decoding that would need more memory than it may have.
bool overBudget(int code) { return code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE; }

velquor_decode_status stopped(velquor_decode_request& request, const Session& s) {
    switch (s.trap.stop) {
    case Stop::EndOfData: return failWith(request, "unexpected EOF");
    case Stop::ReaderError: return VELQUOR_SOURCE_FAILED;
    case Stop::SinkStopped: return VELQUOR_SINK_STOPPED;
    default:
        if (s.progress.tooManyScans)
            return failWith(request, kUnsupported + "more than " + std::to_string(kMaxProgressiveScans) + " scans");
        if (request.memory_budget != 0 && overBudget(s.cinfo.err->msg_code))
            return failWith(request, kUnsupported + "decoding needs more than " +
                                         std::to_string(request.memory_budget >> 20) + " MiB");
        return failWith(request, (s.trap.unsupported ? kUnsupported : kInvalid) + s.trap.message);
    }
}

} // namespace

velquor_decode_status decodeJpegRows(velquor_decode_request* req) {
    velquor_decode_request& request = *req;
    const velquor_row_sink& sink = request.sink;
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
    s.source.bytes = request.source;
    s.progress.pub.progress_monitor = watchScans;

    if (!readHeader(s, request.memory_budget)) return stopped(request, s);
    const auto width = s.cinfo.image_width;
    const auto height = s.cinfo.image_height;
    if (exceedsPixelLimit(width, height))
        return failWith(request, kUnsupported + "picture of " + std::to_string(width) + "x" + std::to_string(height) +
                                     " pixels is too large");

    std::uint32_t leastWidth = 0, leastHeight = 0;
    if (sink.size(sink.context, width, height, &leastWidth, &leastHeight) != 0) return VELQUOR_SINK_STOPPED;
    if (leastWidth != 0 || leastHeight != 0) reduceTo(s.cinfo, leastWidth, leastHeight);

    if (!startDecompress(s, request.memory_budget)) return stopped(request, s);
    if (s.cinfo.output_components != 4)
        return failWith(request, kUnsupported + "output of " + std::to_string(s.cinfo.output_components) +
                                     " components per pixel");

    const velquor_row_layout layout{s.cinfo.output_width, s.cinfo.output_height, VELQUOR_ROWS_IN_ORDER};
    if (sink.begin(sink.context, &layout) != 0) return VELQUOR_SINK_STOPPED;
    if (!readRows(s, sink)) return stopped(request, s);
    return VELQUOR_DECODED;
}

} // namespace velquor
