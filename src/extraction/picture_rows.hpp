#pragma once

#include "extraction/picture_memory.hpp"
#include "extraction/row_decoding.hpp"

#include <cstdint>

namespace velquor {

// A decoder's rows straight into picture memory reserved for the largest
// picture there may be (PictureMemory::reserve), brought in just ahead of
// them: the one copy of the picture the viewer shows. Only the pages the
// rows land on are ever allocated.
class PictureRows : public RowReceiver {
public:
    enum class Pixels {
        rgba,      // as decoded: straight RGBA
        overWhite, // blended over white as the rows are done (white_blend.hpp)
    };
    PictureRows(PictureMemory& memory, Pixels pixels) : memory_(memory), pixels_(pixels) {}

    std::expected<void, std::string> begin(const velquor_row_layout& layout) override;
    std::expected<std::uint8_t*, std::string> band(std::uint32_t first, std::uint32_t count) override;
    std::expected<void, std::string> written(std::uint32_t first, std::uint32_t count) override;

    // Once the decoding has ended well: rows that came in passes are done
    // only now.
    void finish();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    PictureMemory& memory_;
    Pixels pixels_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool inPasses_ = false;
};

} // namespace velquor
