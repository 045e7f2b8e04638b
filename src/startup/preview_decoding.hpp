#pragma once

#include "extraction/drawing_file.hpp"
#include "extraction/image.hpp"
#include "modules/confined_decoding.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace velquor {

// The viewer's preview, read as a stranger's file must be: this process
// opens the drawing and makes the picture's memory, and a confined child
// (ConfinedDecoding) reads and decodes the preview straight into that
// memory, shared with this process, blending it over white as it goes; the
// window then hands that memory to the display server. This process never
// reads a byte of the drawing; it takes the size the child reports only
// after checking it against the memory and the picture limit.
class PreviewDecoding {
public:
    // Opens the drawing and starts the child. Errors: the drawing's own
    // ("open …"), or no child could be started.
    static std::expected<std::unique_ptr<PreviewDecoding>, std::string> start(const std::string& path);
    ~PreviewDecoding();

    // Waits for the child: the picture, blended over white, or the text the
    // user reads (the preview's messages, and the child's own:
    // confined_child.hpp).
    ImageResult finish();

private:
    PreviewDecoding(DrawingFile drawing, PictureMemory memory);
    DrawingFile drawing_;
    PictureMemory memory_;
    std::array<int, 1> keep_;
    std::optional<ConfinedDecoding> child_;
};

} // namespace velquor
