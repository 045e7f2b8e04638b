#pragma once

#include "extraction/image.hpp"

#include <functional>
#include <string>

namespace velquor {

// loadCdrPreview(path) as the viewer runs it: this process opens the
// drawing and makes the picture's memory, and a confined child
// (decodeConfined) reads and decodes the preview straight into that memory,
// shared with this process, which the window then hands to the display
// server. This process never reads a byte of the drawing; it takes the size
// the child reports only after checking it against the memory and the
// picture limit. The same messages as loadCdrPreview, plus the child's own
// (confined_child.hpp). `meanwhile` runs in this process while the child
// decodes, once the drawing is open: never for a drawing that cannot be
// opened.
ImageResult loadConfinedPreview(const std::string& path, const std::function<void()>& meanwhile = {});

} // namespace velquor
