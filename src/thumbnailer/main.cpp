// velquor-thumbnailer: the preview a CorelDRAW drawing carries, as the PNG
// thumbnail a file manager asks for (see data/velquor.thumbnailer), or as
// raw pixels for a program that shows it (pixel_stream.hpp).
#include "extraction/drawing_picture.hpp"
#include "extraction/picture_memory.hpp"
#include "common/cpu_limit.hpp"
#include "common/input_limits.hpp"
#include "common/report.hpp"
#include "modules/confined_decoding.hpp"
#include "thumbnailer/command_line.hpp"
#include "thumbnailer/output_file.hpp"
#include "thumbnailer/pixel_stream.hpp"
#include "thumbnailer/png_writer.hpp"
#include "thumbnailer/streamed_thumbnail.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include <unistd.h>

using namespace velquor;

namespace {

// The memory the child writes the thumbnail into: room for the largest one
// a picture within the limits gives at this size. Only the pages the child
// writes are ever allocated.
std::uint64_t thumbnailBytes(std::uint32_t size) {
    return std::min(std::uint64_t{size} * size, kMaxThumbnailPixels) * 4;
}

} // namespace

int main(int argc, char** argv) {
    auto request = parseCommandLine(argc, argv);
    if (!request) fatalError(request.error());
    // The picture at its own size: a thumbnail no picture is shrunk for.
    if (request->size == 0) request->size = std::numeric_limits<std::uint32_t>::max();

    // File managers run this on whatever a folder holds, downloads
    // included. The files are opened here; a confined child reads the
    // drawing and writes the thumbnail's pixels into memory this process
    // gives it, holding nothing else, and answers with their size. This
    // process, which never reads the drawing, checks that answer, makes
    // the PNG and writes it, and only loads the JPEG or TIFF decoder when
    // the child finds it needs one, for a second child. OUTPUT is empty
    // from here until the PNG is written into it.
    std::optional<OutputFile> output;
    if (!request->pixels) {
        auto opened = OutputFile::open(request->output, request->input);
        if (!opened) fatalError(opened.error());
        output.emplace(std::move(*opened));
    }
    auto drawing = DrawingFile::open(request->input);
    if (!drawing) fatalError(drawing.error());
    loadTimeZone();
    if (const auto limited = limitCpuTime(kThumbnailCpuSeconds); !limited) fatalError(limited.error());
    auto memory = PictureMemory::reserve(static_cast<std::size_t>(thumbnailBytes(request->size)));
    if (!memory) fatalError(memory.error());

    const std::array keep{drawing->descriptor()};
    const auto report = decodeConfined(
        keep,
        [&](const DecoderTable& decoders) {
            // The viewer's extraction, and so its messages, where the drawing
            // has a preview entry; otherwise the picture older versions keep
            // instead. The thumbnail is made while the picture is decoded. The
            // child's own copies of the handles are the ones used up.
            StreamedThumbnail thumbnail(request->size, kThumbnailMemoryBudget, {memory->data(), memory->size()});
            auto decoded = decodeDrawingPicture(std::move(*drawing), thumbnail, kThumbnailMemoryBudget, decoders);
            if (!decoded || decoded->missingDecoder) return childAnswer(decoded, 0, 0);
            auto size = thumbnail.finish();
            if (!size) return childAnswer(std::unexpected(std::move(size.error())), 0, 0);
            return childAnswer(decoded, size->width, size->height);
        },
        {.wall = kThumbnailWallTime, .dataBytes = kThumbnailChildData});
    if (!report) fatalError(report.error());
    if (report->outcome != ChildReport::Outcome::done) fatalError(report->text);

    // A size the request could not give, or more than the memory holds, is
    // no thumbnail: whatever the child wrote, only that many pixels of the
    // memory are ever read.
    const std::uint32_t width = report->width, height = report->height;
    if (width == 0 || height == 0 || width > request->size || height > request->size ||
        std::uint64_t{width} * height * 4 > memory->size())
        fatalError(reportOutOfForm());
    const std::span<const std::uint8_t> pixels(memory->data(), std::size_t{width} * height * 4);

    if (request->pixels) {
        if (auto written = writePixelStream(STDOUT_FILENO, width, height, pixels); !written)
            fatalError(written.error());
        return 0;
    }
    auto png = encodePng(width, height, pixels);
    if (!png) fatalError(png.error());
    if (auto written = output->write(png->bytes()); !written) fatalError(written.error());
    return 0;
}
