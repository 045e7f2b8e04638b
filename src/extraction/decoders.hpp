#pragma once

#include "extraction/decoder_entry.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velquor {

// One decoder per picture format, each behind the C entry of
// decoder_entry.h. Each reads the picture from its first byte and gives
// RGBA rows or an error text: "unexpected EOF" when the data ends early,
// otherwise the format's prefix followed by the reason ("png: invalid
// format: ...", "invalid JPEG format: ...", "tiff: invalid format: ...", or
// "...: unsupported feature: ..."). What follows the picture (pages after
// the first, chunks or markers after the last row) is neither decoded nor
// checked by any of them. None of them prints anything or ends the process.
// PNG's and BMP's are part of every program; JPEG's and TIFF's live in the
// programs' modules (and are linked into the tests, the benchmarks and the
// fuzzers).
velquor_decode_status decodePngRows(velquor_decode_request* request);
velquor_decode_status decodeJpegRows(velquor_decode_request* request);
velquor_decode_status decodeTiffRows(velquor_decode_request* request);
// A BMP file ("bmp: ..."), and a packed DIB: the same picture from its
// info header on, its rows right after its colour table.
velquor_decode_status decodeBmpRows(velquor_decode_request* request);
velquor_decode_status decodeDibRows(velquor_decode_request* request);

// The forms a preview entry may hold, told by its leading bytes.
enum class PictureForm : std::uint8_t { png, jpeg, tiff };

// The form's name as its decoder's module is known ("jpeg", "tiff"), and back.
std::string_view formKind(PictureForm form);
std::optional<PictureForm> formOfKind(std::string_view kind);

// The decoders a process has, by form. A process that decodes a stranger's
// drawing is given the table: a form whose decoder it lacks is not decoded
// there but named in the answer (Decoded), for a process that can load it.
struct DecoderTable {
    velquor_decode_entry png = decodePngRows;
    velquor_decode_entry jpeg = nullptr;
    velquor_decode_entry tiff = nullptr;

    velquor_decode_entry of(PictureForm form) const {
        switch (form) {
        case PictureForm::png: return png;
        case PictureForm::jpeg: return jpeg;
        case PictureForm::tiff: return tiff;
        }
        return nullptr;
    }
};

// What decoding a drawing's picture comes to when nothing failed: the
// picture decoded into the receiver, or nothing decoded and the form whose
// decoder the table lacks.
struct Decoded {
    std::optional<PictureForm> missingDecoder;
};
using DecodeResult = std::expected<Decoded, std::string>;

} // namespace velquor
