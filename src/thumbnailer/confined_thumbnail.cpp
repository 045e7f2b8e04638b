#include "thumbnailer/confined_thumbnail.hpp"

#include "common/input_limits.hpp"
#include "extraction/drawing_picture.hpp"
#include "modules/confined_decoding.hpp"
#include "thumbnailer/streamed_thumbnail.hpp"

#include <algorithm>
#include <array>

namespace velquor {

namespace {

// The memory the child writes the thumbnail into: room for the largest one
// a picture within the limits gives at this size. Only the pages the child
// writes are ever allocated.
std::uint64_t thumbnailBytes(std::uint32_t size) {
    return std::min(std::uint64_t{size} * size, kMaxThumbnailPixels) * 4;
}

} // namespace

std::expected<ConfinedThumbnail, std::string> thumbnailConfined(DrawingFile drawing, std::uint32_t size) {
    auto memory = PictureMemory::reserve(static_cast<std::size_t>(thumbnailBytes(size)));
    if (!memory) return std::unexpected(std::move(memory.error()));

    // The drawing has a preview entry, and the viewer's extraction (and so
    // its messages) is used; otherwise the picture older versions keep
    // instead. The thumbnail is made while the picture is decoded. The
    // child's own copies of the handles are the ones used up; a second
    // child (a JPEG or TIFF preview) has this process's, closed when this
    // returns.
    const std::array keep{drawing.descriptor()};
    const auto report = decodeConfined(
        keep,
        [&](const DecoderTable& decoders) {
            StreamedThumbnail thumbnail(size, kThumbnailMemoryBudget, {memory->data(), memory->size()});
            auto decoded = decodeDrawingPicture(std::move(drawing), thumbnail, kThumbnailMemoryBudget, decoders);
            if (!decoded || decoded->missingDecoder) return childAnswer(decoded, 0, 0);
            auto finished = thumbnail.finish();
            if (!finished) return childAnswer(std::unexpected(std::move(finished.error())), 0, 0);
            return childAnswer(decoded, finished->width, finished->height);
        },
        {.wall = kThumbnailWallTime, .dataBytes = kThumbnailChildData, .cpuSeconds = kThumbnailCpuSeconds});
    if (!report) return std::unexpected(std::move(report.error()));
    if (report->outcome != ChildReport::Outcome::done) return std::unexpected(report->text);

    // A size the request could not give, or more than the memory holds, is
    // no thumbnail.
    const std::uint32_t width = report->width, height = report->height;
    if (width == 0 || height == 0 || width > size || height > size ||
        std::uint64_t{width} * height * 4 > memory->size())
        return std::unexpected(reportOutOfForm());
    return ConfinedThumbnail{std::move(*memory), width, height};
}

} // namespace velquor
