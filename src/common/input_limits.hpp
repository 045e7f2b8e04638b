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
// The viewer, which holds the whole picture it shows:
//   bytes         kMaxTiffDataBytes        a TIFF entry, read into memory whole
//   bytes         kMaxTiffAllocation       libtiff's largest allocation
// The thumbnailer, run unattended on whatever a folder holds:
//   side          kMaxThumbnailSide        either side of the preview
//   bytes         kThumbnailMemoryBudget   everything held of the preview at once
//   CPU time      kThumbnailCpuSeconds     the whole run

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

} // namespace velquor
