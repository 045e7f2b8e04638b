#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velquor {

// What a file manager asks of the thumbnailer: the drawing, where the PNG
// goes, and the square the thumbnail has to fit in.
struct ThumbnailRequest {
    std::uint32_t size = 0;
    std::string input;
    std::string output;
};

// Reads "-s SIZE INPUT OUTPUT", the form the thumbnailer entry's Exec line
// gives; SIZE is a whole number of pixels, at least 1. Paths are taken as
// they are. Returns the request or the text of what is wrong.
std::expected<ThumbnailRequest, std::string> parseCommandLine(int argc, const char* const* argv);

} // namespace velquor
