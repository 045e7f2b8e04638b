#pragma once
// What a drawing from a stranger may cost, all of it in one place: each
// bound on hostile input, with the program that enforces it. A preview is
// a thumbnail of the drawing; anything beyond these is a damaged or hostile
// file and ends the run with one line.
//
// Both programs (the decoders, whichever program loads them):
//   pixels        kMaxPixels               a picture's width x height
//   metadata      kMaxPngChunkBytes        one PNG chunk, and all the chunks kept
//   bytes         kMaxPngBytesBeforeRows   a PNG's chunks before its picture data
//   bytes         kMaxPngDataBeyondRows    a PNG's picture data beyond twice its rows
//   bytes         kMaxTiffUnusedBytes      a TIFF entry's bytes its first page does not use
//   scans         kMaxProgressiveScans     a progressive JPEG's scans
//   bytes         kMaxZipDirectoryBytes    the archive's central directory, read once (the ZIP reader)
//   bytes         kMaxChildReportText      what a confined child may answer (its parent)
// Each program's confined child, whatever code runs in it (its parent;
// the kernel):
//   wall time     kThumbnailWallTime, kViewerWallTime        the child's answer
//   bytes         kThumbnailChildData, kViewerChildData      its private memory
// The thumbnailer, for the pictures of drawings before X7 (BMP, RIFF):
//   count         kMaxBmpColours           a BMP's colour table
//   bytes         kMaxBmpHeader            a BMP's header
//   bytes         kMaxBmpGap               a BMP's bytes between its header and its rows
//   bytes         kMaxDispChunk            a RIFF drawing's DISP chunk
//   count         kMaxRiffChunksBeforeDisp chunks stepped over looking for it
// The viewer, which holds the whole picture it shows:
//   pixels        kMaxViewerPixels         a picture's width x height (its row receiver)
//   side          kMaxViewerSide           either side of the picture (its row receiver)
//   bytes         kMaxTiffDataBytes        a TIFF entry, read into memory as libtiff asks
//   bytes         kMaxTiffAllocation       libtiff's largest allocation
// The picture loaders (gdk-pixbuf's, Qt's), inside the viewers' processes:
//   time          kPictureLoaderTimeout    waiting for the thumbnailer's pixels
//   pixels        kMaxThumbnailPixels      the picture it says it hands back
//   bytes         kMaxLoaderCopyBytes      a drawing the host hands over as bytes
// The thumbnailer, run unattended on whatever a folder holds:
//   side          kMaxThumbnailSide        either side of the preview
//   pixels        kMaxThumbnailPixels      the preview's width x height
//   bytes         kThumbnailMemoryBudget   everything held of the preview at once
//   CPU time      kThumbnailCpuSeconds     the whole run, or each drawing's child when serving
// The KDE plugin, inside KIO's thumbnail worker (kde/thumbnailer_process.cpp),
// and the thumbnailer serving it (thumbnail_server.cpp):
//   time          kThumbnailTimeout        one thumbnail, the serving thumbnailer's answer
//   bytes         thumbnailAnswerBytes()   an answer's pixels: the header and size x size x 4
//   bytes         kMaxServeReasonBytes     an answer's reason instead, either side
//   bytes         kServeRequestBytes       a request, and one descriptor with it (the thumbnailer)

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velquor {

// The largest picture either program decodes: 2^28 pixels (16384 x 16384),
// refused before any pixel memory is allocated.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

inline bool exceedsPixelLimit(std::uint64_t width, std::uint64_t height) { return width * height > kMaxPixels; }

// The largest picture the viewer shows: 2^25 pixels (8192 x 4096, about
// 5800 x 5800), a side of at most 65536, twice the longest a window is made
// (32767 pixels on X11, 16256 on Wayland). Its slowest forms (a 1-bit grey
// PNG, a 16-bit one) decode 2^25 pixels in about 1.4 s of CPU on a core of
// the machines measured (bench/README.md, "Each program's worst case"), so
// the largest picture it accepts stays within 3 s, where 2^28 took 11 s,
// and a picture one pixel wide and 2^28 rows tall half a minute. Refused by
// the viewer's row receiver before the picture's rows are decoded
// (confined_preview.cpp).
inline constexpr std::uint64_t kMaxViewerPixels = std::uint64_t{1} << 25;
inline constexpr std::uint32_t kMaxViewerSide = 65536;

inline bool exceedsViewerLimits(std::uint64_t width, std::uint64_t height) {
    return width > kMaxViewerSide || height > kMaxViewerSide || width * height > kMaxViewerPixels;
}

// Ancillary PNG chunks (text, ICC profiles, EXIF) are capped, so that a
// hostile file cannot make the decoder hold gigabytes of metadata. Within a
// memory budget, the share of it the picture leaves (png_decoder.cpp).
inline constexpr std::uint64_t kMaxPngChunkBytes = std::uint64_t{64} << 20;

// The bytes of a PNG before its picture data: the header, the palette and
// whatever ancillary chunks come first, those libspng steps over included,
// read through from the entry as they are. Real previews carry a few
// kilobytes there (a colour profile at most); 512 unknown chunks of 8 MiB
// of zeros, a 4 MB drawing, took the viewer 12 s. The picture data itself
// may take twice the size of the rows it holds and a megabyte besides
// (empty deflate blocks or data chunks make no pixels either). Counted in libspng's byte source
// (png_decoder.cpp).
inline constexpr std::uint64_t kMaxPngBytesBeforeRows = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kMaxPngDataBeyondRows = std::uint64_t{1} << 20;

// A progressive JPEG is decoded in as many passes over every block as it
// has scans, so scans are time: a few bytes of entropy data each, and a
// 4096 x 4096 picture with 20,000 of them takes half a minute. libjpeg's own
// progression writes 10 scans for a colour picture (6 for grey); a hundred
// leave room for any encoder's search for a better one and keep the
// largest progressive picture the thumbnailer takes under a second.
inline constexpr int kMaxProgressiveScans = 100;

// A TIFF points back and forth into itself, so its entry is held in
// memory as far as libtiff reads it: one byte per pixel of the largest
// picture, and libtiff's strip or tile buffer four. (The thumbnailer's
// budget takes their place there.)
inline constexpr std::uint64_t kMaxTiffDataBytes = kMaxPixels;
inline constexpr std::uint64_t kMaxTiffAllocation = kMaxPixels * 4;

// The bytes of a TIFF entry its first page does not use, up to the end of
// its farthest strip or tile: padding, or other pages' data. The entry is
// read only as far as libtiff asks (what follows the last byte it uses is
// never read, unless libtiff asks for the entry's size), but what lies
// between is held: a 64 x 64 picture padded to 63 MiB made the thumbnailer
// hold 64 MiB. Checked by the TIFF decoder once the directory is read,
// before a row is decoded (tiff_decoder.cpp).
inline constexpr std::uint64_t kMaxTiffUnusedBytes = std::uint64_t{4} << 20;

// The longest side of a preview the thumbnailer reads: four times the
// largest preview it makes a thumbnail of in its memory (16384 pixels), and
// far more than any preview a drawing program writes. A wide row is read
// whole however small the thumbnail; each row costs the same steps however
// narrow, so 2^28 rows of one pixel would take as long as 20 seconds.
inline constexpr std::uint32_t kMaxThumbnailSide = 65536;

// The largest preview the thumbnailer makes a thumbnail of: 2^24 pixels
// (4096 x 4096), three times the side of the largest preview CorelDRAW
// writes (about 1200 pixels). Its slowest forms (a 1-bit grey or 16-bit PNG,
// a TIFF in 16 x 16 tiles) take 0.6 s of CPU there on a core of the
// machines measured, 2.4 s at 8192 x 8192 (bench/README.md, "Each
// program's worst case"): a file manager lists a folder of strangers'
// drawings at well under a second each. Refused by its row receiver from
// the preview's header, before a row is decoded (streamed_thumbnail.cpp).
inline constexpr std::uint64_t kMaxThumbnailPixels = std::uint64_t{1} << 24;

// One budget for all the thumbnailer holds of a preview at once: the
// entry's bytes a decoder keeps (a TIFF's), what libjpeg, libtiff and
// libspng allocate, and the rows the thumbnail is averaged from (a band, or
// a whole picture whose rows come in passes). Each decoder gives its
// library what the rest leaves.
inline constexpr std::uint64_t kThumbnailMemoryBudget = std::uint64_t{64} << 20;

// CPU time for a whole thumbnailer run (RLIMIT_CPU): a backstop far past
// what its largest preview (kMaxThumbnailPixels, under a second) takes, and
// under the 15 seconds after which the KDE plugin stops waiting. Serving
// one drawing after another, the thumbnailer sets it on each drawing's
// confined child instead (the kernel counts each process's time), and
// none on itself. Sanitized
// builds run several times slower.
#ifdef VELQUOR_SANITIZED
inline constexpr unsigned kThumbnailCpuSeconds = 30;
#else
inline constexpr unsigned kThumbnailCpuSeconds = 3;
#endif

// How long the KDE plugin waits for one thumbnail before it kills the
// thumbnailer serving it (and the confined child at work): past the
// child's own CPU and wall-clock limits, so that only a thumbnailer stopped
// or stuck outside its child meets it. A real drawing's preview takes
// milliseconds; the largest picture the extraction accepts (16384 x 16384)
// a few seconds.
inline constexpr std::chrono::milliseconds kThumbnailTimeout{15'000};

// The most an answer of pixels may be for a thumbnail of at most `size`
// pixels a side: its 16-byte header and size x size pixels of 4 bytes. The
// plugin refuses a header naming more before it allocates the image.
inline constexpr std::uint64_t thumbnailAnswerBytes(std::uint32_t size) { return std::uint64_t{size} * size * 4 + 16; }

// How long a picture loader waits for velquor-thumbnailer's pixels before
// it kills it (thumbnailer/thumbnailer_pixels.cpp): as long as the KDE plugin
// waits for a thumbnail, past the thumbnailer's own CPU and wall-clock
// limits on its confined child, so that only a thumbnailer stopped or
// stuck outside its child meets it.
inline constexpr std::chrono::milliseconds kPictureLoaderTimeout{15'000};

// A drawing the host hands a loader as bytes rather than as a file
// (gdk-pixbuf's incremental loading, a Qt buffer or network reply) is
// copied into a memory file for the thumbnailer, which costs memory as
// long as the drawing: at most 1 GiB, the largest DISP chunk a drawing may
// hold, and far more than any real drawing. A longer stream is refused
// before its next byte is kept.
inline constexpr std::uint64_t kMaxLoaderCopyBytes = std::uint64_t{1} << 30;

// The largest central directory either program reads into memory, and
// reads once: about 10,000 entries of a hundred bytes each, where a real
// drawing has tens to a few hundred (the largest seen, 25 in 2.6 KB). A
// larger one would make a small file cost its whole size in memory before a
// byte of the preview is read, the most of the thumbnailer's peak memory on
// such a file. The ZIP reader (zip_archive.cpp) passes over an end record
// naming a larger one, refuses the archive when no other names one that
// fits, and reads only the directory of the end record nearest the file's
// end that does.
inline constexpr std::uint64_t kMaxZipDirectoryBytes = std::uint64_t{1} << 20;

// The longest text a confined child may report (confined_child.cpp): a
// message line, not a file.
inline constexpr std::size_t kMaxChildReportText = 4096;

// The longest reason an answer may give for no thumbnail: a message of the
// child's (kMaxChildReportText) as plain text, where every byte may take
// four ("\xHH"), and room for the words around it. The thumbnailer cuts a
// longer one; the plugin refuses it as out of form.
inline constexpr std::size_t kMaxServeReasonBytes = 4 * kMaxChildReportText + 256;

// A request to the serving thumbnailer: its 8-byte tag and the side of the
// square, with exactly one descriptor (serve_protocol.hpp). Anything else
// ends that thumbnailer, which answers why first (receiveServeRequest).
inline constexpr std::size_t kServeRequestBytes = 12;

// The most colour-table entries any BMP may carry: 256 covers every index
// an 8-bit pixel can hold. A larger count is a lie, refused by the BMP
// decoder (bmp_decoder.cpp) before the table is read.
inline constexpr std::uint32_t kMaxBmpColours = 256;

// The header sizes writers use: the OS/2 core header (12), the Windows
// BITMAPINFOHEADER (40) and its V2 (52), V3 (56), OS/2 2.x (64), V4 (108)
// and V5 (124) successors. Any other size, a 4 GB one included, is refused
// by the BMP decoder before a byte past its first four is read; the largest
// is all it ever holds of a header.
inline constexpr std::uint32_t kMaxBmpHeader = 124;

// The bytes between a BMP file's header (with its masks and colour table)
// and the offset its rows start at, which the decoder reads through: none
// in what drawing programs write, a colour profile in a few. A few
// megabytes of them, not the 4 GB the offset can name, however well the
// archive packs them (bmp_decoder.cpp, before a byte of them is read).
inline constexpr std::uint32_t kMaxBmpGap = std::uint32_t{4} << 20;

// The picture's size: at most 2^28 pixels (kMaxPixels, above), as for
// every other form, checked by the BMP decoder before it asks for a row;
// the thumbnailer's sink also refuses a side past kMaxThumbnailSide. A row
// is all the decoder holds, so a lie about the size costs one row and the
// reading of what the bytes hold.

// The DISP chunk of a RIFF drawing (riff_drawing.cpp) must lie wholly
// inside the file, and within kMaxDispChunk bytes: a packed DIB of a
// 16384 x 16384 picture at 32 bits per pixel, the largest the decoder takes,
// plus the largest header and table. Checked by the RIFF reader before a
// byte of the chunk is read; the decoder then reads no further than the
// chunk.
inline constexpr std::uint64_t kMaxDispChunk = (std::uint64_t{1} << 30) + 4 + kMaxBmpHeader + 16 + 4 * kMaxBmpColours;

// Chunks the RIFF reader steps over looking for DISP at the top level: a
// drawing keeps it near the start (second or third); anything that has
// not shown it after these many is taken to have none.
inline constexpr std::uint32_t kMaxRiffChunksBeforeDisp = 64;

// Time from a confined child's start to its answer, kept by its parent
// (runConfined), which kills a child still at work then: one that spins,
// waits for ever or has been stopped. The thumbnailer's is a few times
// what its largest preview takes; the viewer's, for a picture the user
// asked to see, more (the display is connected meanwhile). Sanitized builds
// run several times slower.
#ifdef VELQUOR_SANITIZED
inline constexpr int kChildTimeSlowdown = 8;
#else
inline constexpr int kChildTimeSlowdown = 1;
#endif
inline constexpr std::chrono::milliseconds kThumbnailWallTime{5000 * kChildTimeSlowdown};
inline constexpr std::chrono::milliseconds kViewerWallTime{10000 * kChildTimeSlowdown};

// The private memory a confined child may hold (RLIMIT_DATA, set by the
// child before it confines itself; the filter then refuses setrlimit): what
// the program and its libraries need to run, and what the decoders may
// allocate, each within its own bound above. The picture's memory is shared
// with the parent and not counted. A decoder that asks for more gets no
// memory and fails, or dies by SIGABRT, in one line either way.
inline constexpr std::uint64_t kChildBaseData = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kThumbnailChildData = 2 * kThumbnailMemoryBudget + kChildBaseData;
inline constexpr std::uint64_t kViewerChildData =
    kMaxTiffDataBytes + kMaxTiffAllocation + kMaxPngChunkBytes + kChildBaseData;

} // namespace velquor
