#include "startup/preview_decoding.hpp"

#include "extraction/preview.hpp"
#include "extraction/white_blend.hpp"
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
        inPasses_ = layout.order == VELQUOR_ROWS_IN_PASSES;
        memory_.narrow(std::size_t{width_} * height_ * 4);
        return {};
    }

    std::expected<std::uint8_t*, std::string> band(std::uint32_t first, std::uint32_t count) override {
        const std::size_t stride = std::size_t{width_} * 4;
        memory_.aboutToWrite(first * stride, count * stride);
        return memory_.data() + first * stride;
    }

    // Rows that are done are blended over white while they are still in
    // the cache; rows in passes only once the last pass is in.
    std::expected<void, std::string> written(std::uint32_t first, std::uint32_t count) override {
        if (!inPasses_) blendOverWhite(memory_.data() + std::size_t{first} * width_ * 4, std::size_t{count} * width_);
        return {};
    }

    void finish() {
        if (inPasses_) blendOverWhite(memory_.data(), std::size_t{width_} * height_);
    }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    PictureMemory& memory_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool inPasses_ = false;
};

} // namespace

std::expected<std::unique_ptr<PreviewDecoding>, std::string> PreviewDecoding::start(const std::string& path) {
    auto drawing = DrawingFile::open(path);
    if (!drawing) return std::unexpected(std::move(drawing.error()));
    // Only the pages the child writes are ever allocated.
    auto memory = PictureMemory::reserve(kMaxPixels * 4);
    if (!memory) return std::unexpected(std::move(memory.error()));
    std::unique_ptr<PreviewDecoding> decoding(new PreviewDecoding(std::move(*drawing), std::move(*memory)));

    PreviewDecoding& d = *decoding;
    auto child = ConfinedDecoding::start(d.keep_, [&d] {
        // The child's own copy of the drawing's handle is the one taken over.
        ReservedRows rows(d.memory_);
        if (auto decoded = decodeCdrPreview(std::move(d.drawing_), rows, 0); !decoded)
            return ChildReport{ChildReport::Outcome::failed, 0, 0, std::move(decoded.error())};
        rows.finish();
        return ChildReport{ChildReport::Outcome::done, rows.width(), rows.height(), {}};
    }, {.wall = kViewerWallTime, .dataBytes = kViewerChildData});
    if (!child) return std::unexpected(std::move(child.error()));
    d.child_.emplace(std::move(*child));
    return decoding;
}

PreviewDecoding::PreviewDecoding(DrawingFile drawing, PictureMemory memory)
    : drawing_(std::move(drawing)), memory_(std::move(memory)), keep_{drawing_.descriptor()} {}

PreviewDecoding::~PreviewDecoding() = default;

ImageResult PreviewDecoding::finish() {
    if (!child_) return std::unexpected(reportOutOfForm());
    auto report = child_->finish();
    child_.reset();
    if (!report) return std::unexpected(std::move(report.error()));
    if (report->outcome == ChildReport::Outcome::failed) return std::unexpected(std::move(report->text));

    const std::uint32_t width = report->width, height = report->height;
    if (width == 0 || height == 0 || exceedsPixelLimit(width, height) ||
        std::uint64_t{width} * height * 4 > memory_.size())
        return std::unexpected(reportOutOfForm());
    if (auto settled = memory_.settle(std::size_t{width} * height * 4); !settled)
        return std::unexpected(std::move(settled.error()));
    return Image{width, height, std::move(memory_), true};
}

} // namespace velquor
