#pragma once

#include "extraction/decoders.hpp"

#include <expected>
#include <string>

namespace velquor {

// The decoder of `form` for the programs: PNG's is part of them, JPEG's and
// TIFF's are loaded from their modules the first time they are asked for.
// The first answer stays, the refusal as much as the entry: a process that
// has given up opening files by then still reports why its module was
// refused rather than why it could not look again. Error: the message the
// user reads ("image: декодер JPEG не загружен: …").
std::expected<velquor_decode_entry, std::string> loadDecoder(PictureForm form);

// The decoders this process has loaded so far.
DecoderTable loadedDecoders();

} // namespace velquor
