#pragma once

#include "extraction/drawing_file.hpp"
#include "extraction/image.hpp"
#include "extraction/row_decoding.hpp"

#include <cstdint>

#include <string>

namespace velquor {

// The archive entry a drawing keeps its raster preview in.
inline constexpr std::string_view kPreviewEntryName = "previews/thumbnail.png";

// What the user reads of a drawing that carries no preview.
inline constexpr std::string_view kNoPreview = "превью не найдено";

// Opens the drawing at path (a ZIP archive), finds the first entry named
// exactly "previews/thumbnail.png", and decodes it as PNG, JPEG or TIFF,
// chosen by its leading bytes. Returns the picture or the error text the
// user reads. Nothing stays open after it returns.
ImageResult loadCdrPreview(const std::string& path);

// The same for a drawing already open (DrawingFile::open), which this takes
// over and closes.
ImageResult loadCdrPreview(DrawingFile drawing);

// The same, with the preview's rows going to `receiver` as they are decoded,
// the decoder holding no more than `memoryBudget` bytes at once (0: its own
// limits). Nothing, or the error text the user reads.
std::expected<void, std::string> decodeCdrPreview(DrawingFile drawing, RowReceiver& receiver,
                                                  std::uint64_t memoryBudget);

// The preview entry's picture, its decoder chosen by its leading bytes
// (PNG, JPEG or TIFF), its rows going to `receiver`.
std::expected<void, std::string> decodePreviewEntry(ByteReader& entry, RowReceiver& receiver,
                                                    std::uint64_t memoryBudget);

} // namespace velquor
