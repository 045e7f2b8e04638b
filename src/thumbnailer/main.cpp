// velquor-thumbnailer: the preview a CorelDRAW drawing carries, as the PNG
// thumbnail a file manager asks for (see data/velquor.thumbnailer), as
// raw pixels for a program that shows it (pixel_stream.hpp), or one
// drawing after another for a file manager's worker that keeps it running
// (thumbnail_server.hpp).
#include "common/cpu_limit.hpp"
#include "common/input_limits.hpp"
#include "common/report.hpp"
#include "thumbnailer/command_line.hpp"
#include "thumbnailer/confined_thumbnail.hpp"
#include "thumbnailer/output_file.hpp"
#include "thumbnailer/pixel_stream.hpp"
#include "thumbnailer/png_writer.hpp"
#include "thumbnailer/thumbnail_server.hpp"

#include <limits>
#include <optional>

#include <unistd.h>

using namespace velquor;

int main(int argc, char** argv) {
    auto request = parseCommandLine(argc, argv);
    if (!request) fatalError(request.error());
    if (request->serve) return serveThumbnails(STDIN_FILENO);
    // The picture at its own size: a thumbnail no picture is shrunk for.
    if (request->size == 0) request->size = std::numeric_limits<std::uint32_t>::max();

    // File managers run this on whatever a folder holds, downloads
    // included. The files are opened here; a confined child reads the
    // drawing and writes the thumbnail's pixels into memory this process
    // gives it, holding nothing else, and answers with their size. This
    // process, which never reads the drawing, checks that answer
    // (confined_thumbnail.hpp), makes the PNG and writes it, and only loads
    // the JPEG or TIFF decoder when the child finds it needs one, for a
    // second child. OUTPUT is empty from here until the PNG is written
    // into it.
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
    const auto thumbnail = thumbnailConfined(std::move(*drawing), request->size);
    if (!thumbnail) fatalError(thumbnail.error());
    const std::uint32_t width = thumbnail->width, height = thumbnail->height;
    const std::span<const std::uint8_t> pixels = thumbnail->pixels();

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
