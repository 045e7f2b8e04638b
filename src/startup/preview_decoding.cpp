/*
 * Decodes a drawing's preview in a confined child that writes the pixels into memory reserved
 * beforehand. start() opens the drawing, reserves room for the largest picture the viewer takes
 * and launches the child; the report brings back only the outcome, the size or an error text.
 * finish() waits for it, checks the size and moves the memory into the Image.
 */
#include "startup/preview_decoding.hpp"

#include "extraction/preview.hpp"
#include "extraction/picture_rows.hpp"
#include "modules/confined_decoding.hpp"

namespace velquor {
namespace {

// The viewer's rows: a picture larger than the viewer shows is refused from
// its header, before a row is decoded.
class ViewerRows final : public PictureRows {
public:
    using PictureRows::PictureRows;
    std::expected<LeastSize, std::string> size(std::uint32_t width, std::uint32_t height) override {
        return viewerShows(width, height);
    }
};

} // namespace

std::expected<std::unique_ptr<PreviewDecoding>, std::string> PreviewDecoding::start(const std::string& path) {
    auto drawing = DrawingFile::open(path);
    if (!drawing) return std::unexpected(std::move(drawing.error()));
    // Only the pages the child writes are ever allocated.
    auto memory = PictureMemory::reserve(kMaxViewerPixels * 4);
    if (!memory) return std::unexpected(std::move(memory.error()));
    // Kept on the heap so its address stays fixed: the child's work refers to the object and the
    // child's keep list to its keep_, and both are used again if finish() needs a second child.
    std::unique_ptr<PreviewDecoding> decoding(new PreviewDecoding(std::move(*drawing), std::move(*memory)));

    PreviewDecoding& d = *decoding;
    auto child = ConfinedDecoding::start(d.keep_,
                                         [&d](const DecoderTable& decoders) {
                                             // The child's own copy of the drawing's handle is the one taken over.
                                             ViewerRows rows(d.memory_, PictureRows::Pixels::overWhite);
                                             const auto decoded =
                                                 decodeCdrPreview(std::move(d.drawing_), rows, 0, decoders);
                                             // Rows are finished only for a decoded picture; when
                                             // a decoder is missing, the second child begins again
                                             // with a new ViewerRows.
                                             if (decoded && !decoded->missingDecoder) rows.finish();
                                             return childAnswer(decoded, rows.width(), rows.height());
                                         },
                                         {.wall = kViewerWallTime, .dataBytes = kViewerChildData});
    if (!child) return std::unexpected(std::move(child.error()));
    d.child_.emplace(std::move(*child));
    return decoding;
}

// Members are initialised in declaration order, so drawing_ must be declared before keep_, which
// reads its descriptor.
PreviewDecoding::PreviewDecoding(DrawingFile drawing, PictureMemory memory)
    : drawing_(std::move(drawing)), memory_(std::move(memory)), keep_{drawing_.descriptor()} {}

PreviewDecoding::~PreviewDecoding() = default;

ImageResult PreviewDecoding::finish() {
    if (!child_) return std::unexpected(reportOutOfForm());
    auto report = child_->finish();
    child_.reset();
    if (!report) return std::unexpected(std::move(report.error()));
    // needsDecoder does not get this far: the child's finish() has already turned it into a second
    // run or an error.
    if (report->outcome == ChildReport::Outcome::failed) return std::unexpected(std::move(report->text));

    const std::uint32_t width = report->width, height = report->height;
    // The size comes from the child, so it is checked again here before anything relies on it. The
    // product is taken in 64 bits: 40000 x 40000 x 4 is 6.4 billion, which would wrap in 32.
    if (width == 0 || height == 0 || exceedsViewerLimits(width, height) ||
        std::uint64_t{width} * height * 4 > memory_.size())
        return std::unexpected(reportOutOfForm());
    // Four bytes a pixel: an 800 x 600 picture settles at 1,920,000 bytes of the larger
    // reservation.
    if (auto settled = memory_.settle(std::size_t{width} * height * 4); !settled)
        return std::unexpected(std::move(settled.error()));
    return Image{width, height, std::move(memory_), true};
}

} // namespace velquor
