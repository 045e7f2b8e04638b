#pragma once

#include "extraction/decoders.hpp"
#include "extraction/drawing_file.hpp"
#include "extraction/row_decoding.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velquor {

// The archive entry a drawing keeps its raster preview in.
inline constexpr std::string_view kPreviewEntryName = "previews/thumbnail.png";

// What the user reads of a drawing that carries no preview.
inline constexpr std::string_view kNoPreview = "превью не найдено";

// Opens the drawing (a ZIP archive, which this takes over and closes),
// finds the first entry named exactly "previews/thumbnail.png", and decodes
// it as PNG, JPEG or TIFF, chosen by its leading bytes, with the table's
// decoder, its rows going to `receiver` as they are decoded, the decoder
// holding no more than `memoryBudget` bytes at once (0: its own limits).
// Decoded, the form the table has no decoder for, or the error text the
// user reads. Nothing stays open after it returns.
DecodeResult decodeCdrPreview(DrawingFile drawing, RowReceiver& receiver, std::uint64_t memoryBudget,
                              const DecoderTable& decoders);

// The preview entry's picture, its decoder chosen by its leading bytes
// (PNG, JPEG or TIFF), its rows going to `receiver`.
DecodeResult decodePreviewEntry(ByteReader& entry, RowReceiver& receiver, std::uint64_t memoryBudget,
                                const DecoderTable& decoders);

} // namespace velquor
