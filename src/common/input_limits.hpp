#pragma once
// What a drawing from a stranger may cost, all of it in one place: each
// bound on hostile input, with the program that enforces it. A preview is
// a thumbnail of the drawing; anything beyond these is a damaged or hostile
// file and ends the run with one line.
//
// Both programs (the decoders, whichever program loads them):
//   pixels        kMaxPixels               a picture's width x height
//   metadata      kMaxPngChunkBytes        one PNG chunk, and all the chunks kept
//   scans         kMaxProgressiveScans     a progressive JPEG's scans
//   bytes         kMaxZipDirectoryBytes    the archive's central directory (the ZIP reader)
//   bytes         kMaxChildReportText      what a confined child may answer (its parent)
// Each program's confined child, whatever code runs in it (its parent;
// the kernel):
//   wall time     kThumbnailWallTime, kViewerWallTime        the child's answer
//   bytes         kThumbnailChildData, kViewerChildData      its private memory
// The thumbnailer, for the pictures of drawings before X7 (BMP, RIFF):
//   count         kMaxBmpColours           a BMP's colour table
//   bytes         kMaxBmpHeader            a BMP's header
//   bytes         kMaxDispChunk            a RIFF drawing's DISP chunk
//   count         kMaxRiffChunksBeforeDisp chunks stepped over looking for it
// The viewer, which holds the whole picture it shows:
//   bytes         kMaxTiffDataBytes        a TIFF entry, read into memory whole
//   bytes         kMaxTiffAllocation       libtiff's largest allocation
// The picture loaders (gdk-pixbuf's, Qt's), inside the viewers' processes:
//   time          kPictureLoaderTimeout    waiting for the thumbnailer's pixels
//   pixels        kMaxPixels               the picture it says it hands back
//   bytes         kMaxLoaderCopyBytes      a drawing the host hands over as bytes
// The thumbnailer, run unattended on whatever a folder holds:
//   side          kMaxThumbnailSide        either side of the preview
//   bytes         kThumbnailMemoryBudget   everything held of the preview at once
//   CPU time      kThumbnailCpuSeconds     the whole run

#include <chrono>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velquor {

// The largest picture either program decodes: 2^28 pixels (16384 x 16384),
// refused before any pixel memory is allocated.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

inline bool exceedsPixelLimit(std::uint64_t width, std::uint64_t height) { return width * height > kMaxPixels; }

// Ancillary PNG chunks (text, ICC profiles, EXIF) are capped, so that a
// hostile file cannot make the decoder hold gigabytes of metadata. Within a
// memory budget, the share of it the picture leaves (png_decoder.cpp).
inline constexpr std::uint64_t kMaxPngChunkBytes = std::uint64_t{64} << 20;

// A progressive JPEG is decoded in as many passes over every block as it
// has scans, so scans are time: a few bytes of entropy data each, and a
// 4096 x 4096 picture with 20,000 of them takes half a minute. libjpeg's own
// progression writes 10 scans for a colour picture (6 for grey); a hundred
// leave room for any encoder's search for a better one and keep the
// largest progressive picture the thumbnailer takes under a second.
inline constexpr int kMaxProgressiveScans = 100;

// A TIFF points back and forth into itself, so its entry is read whole:
// one byte per pixel of the largest picture, and libtiff's strip or tile
// buffer four. (The thumbnailer's budget takes their place there.)
inline constexpr std::uint64_t kMaxTiffDataBytes = kMaxPixels;
inline constexpr std::uint64_t kMaxTiffAllocation = kMaxPixels * 4;

// The longest side of a preview the thumbnailer reads: four times the
// largest preview it makes a thumbnail of in its memory (16384 pixels), and
// far more than any preview a drawing program writes. A wide row is read
// whole however small the thumbnail; each row costs the same steps however
// narrow, so 2^28 rows of one pixel would take as long as 20 seconds.
inline constexpr std::uint32_t kMaxThumbnailSide = 65536;

// One budget for all the thumbnailer holds of a preview at once: the
// entry's bytes a decoder keeps (a TIFF's), what libjpeg, libtiff and
// libspng allocate, and the rows the thumbnail is averaged from (a band, or
// a whole picture whose rows come in passes). Each decoder gives its
// library what the rest leaves.
inline constexpr std::uint64_t kThumbnailMemoryBudget = std::uint64_t{64} << 20;

// CPU time for a whole thumbnailer run (RLIMIT_CPU): three times what the
// slowest legitimate 16384 x 16384 preview (a flat PNG, 1 GiB of pixels
// averaged down) takes on a busy two-core machine, and under the 15 seconds
// after which the KDE plugin stops waiting. Sanitized builds run several
// times slower.
#ifdef VELQUOR_SANITIZED
inline constexpr unsigned kThumbnailCpuSeconds = 90;
#else
inline constexpr unsigned kThumbnailCpuSeconds = 10;
#endif

// How long a picture loader waits for velquor-thumbnailer's pixels before
// it kills it (common/thumbnailer_pixels.cpp): as long as the KDE plugin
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

// The largest central directory either program reads into memory: about
// 150,000 entries of a hundred bytes each, where a drawing has tens. A
// larger one would make a small file cost its whole size in memory before a
// byte of the preview is read (zip_archive.cpp).
inline constexpr std::uint64_t kMaxZipDirectoryBytes = std::uint64_t{16} << 20;

// The longest text a confined child may report (confined_child.cpp): a
// message line, not a file.
inline constexpr std::size_t kMaxChildReportText = 4096;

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
inline constexpr std::chrono::milliseconds kThumbnailWallTime{12000 * kChildTimeSlowdown};
inline constexpr std::chrono::milliseconds kViewerWallTime{10000 * kChildTimeSlowdown};

// The private memory a confined child may hold (RLIMIT_DATA, set by the
// child before it confines itself; the filter then refuses setrlimit): what
// the program and its libraries need to run, and what the decoders may
// allocate, each within its own bound above. The picture's memory is shared
// with the parent and not counted. A decoder that asks for more gets no
// memory and fails, or dies by SIGABRT, in one line either way.
inline constexpr std::uint64_t kChildBaseData = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kThumbnailChildData = 2 * kThumbnailMemoryBudget + kChildBaseData;
inline constexpr std::uint64_t kViewerChildData = kMaxTiffDataBytes + kMaxTiffAllocation + kMaxPngChunkBytes + kChildBaseData;

} // namespace velquor
