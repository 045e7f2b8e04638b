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
//   bytes         kMaxZipDirectoryBytes    the archive's central directory, read once (the ZIP reader)
//   bytes         kMaxChildReportText      what a confined child may answer (its parent)
// The thumbnailer, for the pictures of drawings before X7 (BMP, RIFF):
//   count         kMaxBmpColours           a BMP's colour table
//   bytes         kMaxBmpHeader            a BMP's header
//   bytes         kMaxDispChunk            a RIFF drawing's DISP chunk
//   count         kMaxRiffChunksBeforeDisp chunks stepped over looking for it
// The viewer, which holds the whole picture it shows:
//   bytes         kMaxTiffDataBytes        a TIFF entry, read into memory whole
//   bytes         kMaxTiffAllocation       libtiff's largest allocation
// The thumbnailer, run unattended on whatever a folder holds:
//   side          kMaxThumbnailSide        either side of the preview
//   bytes         kThumbnailMemoryBudget   everything held of the preview at once
//   CPU time      kThumbnailCpuSeconds     the whole run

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

} // namespace velquor
