/* How a picture decoder is called: plain C, so that the same entry serves
 * a decoder linked into the program and one loaded from a module, whatever
 * compiler or standard library each was built with.
 *
 * The decoder pulls the picture's bytes from a source and pushes its rows
 * into a sink as they are decoded; it holds no more of the picture than its
 * form makes it hold. The sink decides where each band of rows goes: into
 * the picture's own memory (the viewer, no copy), or a scratch band that is
 * averaged down at once (the thumbnailer). */
#ifndef VELQUOR_DECODER_ENTRY_H
#define VELQUOR_DECODER_ENTRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sequential bytes, from the picture's first. read() gives up to `size`
 * bytes at `buffer` and returns how many (0 only at the end of the data),
 * or -1 when the source failed; why is then the source's own business. */
struct velquor_byte_source {
    void* context;
    ptrdiff_t (*read)(void* context, unsigned char* buffer, size_t size);
};

/* How rows arrive. */
enum velquor_row_order {
    /* Each row once, top to bottom: a band may be used and forgotten. */
    VELQUOR_ROWS_IN_ORDER = 0,
    /* Rows are visited several times in no fixed order (an interlaced
     * picture's passes): every band must keep its bytes until the end. */
    VELQUOR_ROWS_IN_PASSES = 1,
    /* Each row once, bottom to top, one row per band (a BMP's order): a
     * band may be used and forgotten. band() and written() still name the
     * row by its place from the top. */
    VELQUOR_ROWS_BOTTOM_UP = 2
};

/* The rows the decoder is about to give: width x height pixels of 8-bit
 * RGBA, straight alpha, rows without padding. */
struct velquor_row_layout {
    uint32_t width;
    uint32_t height;
    enum velquor_row_order order;
};

/* Where decoded rows go. A callback that returns nonzero (or a null band)
 * stops the decoding; why is then the sink's own business.
 *
 * size():    the picture's size as stored. The sink may answer the
 *            smallest size it has use for; a decoder that can decode
 *            reduced (JPEG) gives rows of the least size it can that is at
 *            least that large in both directions. 0 x 0 (the sink leaves
 *            them): the full size.
 * begin():   the size and order of the rows that follow.
 * band():    where rows first .. first + count - 1 are to be written,
 *            width x 4 bytes each, one after the other.
 * written(): those rows are complete (for rows in passes: this visit).
 *
 * piece() and piece_written() may be null: the sink takes whole rows
 * only. Otherwise a decoder whose rows are stored in tiles may give rows
 * in order as pieces instead of bands, so that a row of tiles is never
 * held decoded at once: piece() is where columns left .. left + width - 1
 * of rows first .. first + count - 1 are to be written, width x 4 bytes
 * each, one after the other; piece_written() says they are complete. The
 * pieces of rows first .. first + count - 1 come left to right, all of
 * them before any piece of a later row. */
struct velquor_row_sink {
    void* context;
    int (*size)(void* context, uint32_t width, uint32_t height, uint32_t* least_width, uint32_t* least_height);
    int (*begin)(void* context, const struct velquor_row_layout* layout);
    unsigned char* (*band)(void* context, uint32_t first, uint32_t count);
    int (*written)(void* context, uint32_t first, uint32_t count);
    unsigned char* (*piece)(void* context, uint32_t left, uint32_t first, uint32_t width, uint32_t count);
    int (*piece_written)(void* context, uint32_t left, uint32_t first, uint32_t width, uint32_t count);
};

enum velquor_decode_status {
    VELQUOR_DECODED = 0,
    VELQUOR_DECODE_FAILED = 1, /* the picture is damaged or not supported: see error */
    VELQUOR_SOURCE_FAILED = 2, /* the byte source returned -1 */
    VELQUOR_SINK_STOPPED = 3   /* a sink callback stopped it */
};

struct velquor_decode_request {
    struct velquor_byte_source source;
    struct velquor_row_sink sink;
    /* The most the decoder may hold at once, in bytes: the picture's data,
     * its libraries' allocations, one band. 0: the decoder's own limits,
     * sized for a picture the user asked to see. */
    uint64_t memory_budget;
    /* Out: why, for VELQUOR_DECODE_FAILED ("unexpected EOF", "png: invalid
     * format: ...", ...), a terminated string. */
    char error[1024];
};

typedef enum velquor_decode_status (*velquor_decode_entry)(struct velquor_decode_request* request);

#ifdef __cplusplus
}
#endif

#endif
