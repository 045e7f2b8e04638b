#pragma once
// The picture a drawing carries, whichever CorelDRAW wrote it: what the
// thumbnailer shows. The viewer shows the preview entry only (preview.hpp).

#include "extraction/decoders.hpp"
#include "extraction/drawing_file.hpp"
#include "extraction/row_decoding.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velquor {

// Where CorelDRAW X4 to X6 (and later versions saving in the X5 format)
// keep the picture of the drawing's first page, in place of a preview entry.
inline constexpr std::string_view kBmpThumbnailEntryName = "metadata/thumbnails/thumbnail.bmp";

// Decodes, into `receiver`, the first of these the drawing holds:
//   - a RIFF drawing (up to X3): its DISP chunk's DIB;
//   - a ZIP drawing: the preview entry (previews/thumbnail.png), exactly as
//     the viewer decodes it, errors included; where that entry is absent,
//     the BMP entry (kBmpThumbnailEntryName).
// A drawing with none of them, or a file that is neither, fails with the
// viewer's own message ("превью не найдено", "zip: not a valid zip
// file"). A preview whose decoder the table lacks is not decoded: its form
// is the answer. Takes the drawing over and closes it.
DecodeResult decodeDrawingPicture(DrawingFile drawing, RowReceiver& receiver, std::uint64_t memoryBudget,
                                  const DecoderTable& decoders);

} // namespace velquor
