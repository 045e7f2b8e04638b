#include "extraction/confined_preview.hpp"

#include "extraction/preview.hpp"
#include "modules/confined_decoding.hpp"

#include <array>

namespace velquor {
namespace {

// Rows straight into memory reserved for the largest picture the viewer
// shows, in the child.
class ReservedRows final : public RowReceiver {
public:
    explicit ReservedRows(PictureMemory& memory) : memory_(memory) {}

    std::expected<void, std::string> begin(const velquor_row_layout& layout) override {
        // Every decoder refuses a larger picture first: rows past the
        // memory would be a decoder out of its mind.
        if (exceedsPixelLimit(layout.width, layout.height) ||
            std::uint64_t{layout.width} * layout.height * 4 > memory_.size())
            return std::unexpected(reportOutOfForm());
        width_ = layout.width;
        height_ = layout.height;
        memory_.narrow(std::size_t{width_} * height_ * 4);
        return {};
    }

    std::expected<std::uint8_t*, std::string> band(std::uint32_t first, std::uint32_t count) override {
        const std::size_t stride = std::size_t{width_} * 4;
        memory_.aboutToWrite(first * stride, count * stride);
        return memory_.data() + first * stride;
    }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    PictureMemory& memory_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

} // namespace

ImageResult loadConfinedPreview(const std::string& path, const std::function<void()>& meanwhile) {
    auto drawing = DrawingFile::open(path);
    if (!drawing) return std::unexpected(std::move(drawing.error()));
    // Only the pages the child writes are ever allocated.
    auto memory = PictureMemory::reserve(kMaxPixels * 4);
    if (!memory) return std::unexpected(std::move(memory.error()));

    const std::array keep{drawing->descriptor()};
    auto report = decodeConfined(keep, {}, [&] {
        // The child's own copy of the drawing's handle is the one taken over.
        ReservedRows rows(*memory);
        if (auto decoded = decodeCdrPreview(std::move(*drawing), rows, 0); !decoded)
            return ChildReport{ChildReport::Outcome::failed, 0, 0, std::move(decoded.error())};
        return ChildReport{ChildReport::Outcome::done, rows.width(), rows.height(), {}};
    }, {.wall = kViewerWallTime, .dataBytes = kViewerChildData}, meanwhile);
    if (!report) return std::unexpected(std::move(report.error()));
    if (report->outcome == ChildReport::Outcome::failed) return std::unexpected(std::move(report->text));

    const std::uint32_t width = report->width, height = report->height;
    if (width == 0 || height == 0 || exceedsPixelLimit(width, height) ||
        std::uint64_t{width} * height * 4 > memory->size())
        return std::unexpected(reportOutOfForm());
    if (auto settled = memory->settle(std::size_t{width} * height * 4); !settled)
        return std::unexpected(std::move(settled.error()));
    return Image{width, height, std::move(*memory)};
}

} // namespace velquor
