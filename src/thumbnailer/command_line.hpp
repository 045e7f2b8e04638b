#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velquor {

// What is asked of the thumbnailer: the drawing, the square the picture has
// to fit in, and where it goes.
struct ThumbnailRequest {
    // 0: the picture at its own size (only with `pixels`).
    std::uint32_t size = 0;
    std::string input;
    // The PNG file; empty with `pixels`.
    std::string output;
    // The picture's pixels on standard output instead of a PNG file, for a
    // program that shows them (pixel_stream.hpp).
    bool pixels = false;
    // One drawing after another, asked for on standard input, a socket
    // (thumbnail_server.hpp); nothing else is given.
    bool serve = false;
};

// Reads "-s SIZE INPUT OUTPUT", the form the thumbnailer entry's Exec line
// gives, or "--pixels [-s SIZE] INPUT"; SIZE is a whole number of pixels,
// at least 1, or "--serve" alone. Paths are taken as they are. Returns the request or the text
// of what is wrong.
std::expected<ThumbnailRequest, std::string> parseCommandLine(int argc, const char* const* argv);

} // namespace velquor
