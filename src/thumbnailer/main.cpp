// velquor-thumbnailer: the preview a CorelDRAW drawing carries, as the PNG
// thumbnail a file manager asks for (see data/velquor.thumbnailer).
#include "extraction/drawing_picture.hpp"
#include "common/cpu_limit.hpp"
#include "common/input_limits.hpp"
#include "common/report.hpp"
#include "modules/confined_decoding.hpp"
#include "thumbnailer/command_line.hpp"
#include "thumbnailer/output_file.hpp"
#include "thumbnailer/streamed_thumbnail.hpp"

#include <array>

using namespace velquor;

int main(int argc, char** argv) {
    const auto request = parseCommandLine(argc, argv);
    if (!request) fatal("Ошибка: " + request.error());

    // File managers run this on whatever a folder holds, downloads
    // included. Both files are opened here; a confined child reads the
    // drawing and writes the thumbnail, holding nothing else, and this
    // process, which never reads the drawing, only loads the JPEG or TIFF
    // decoder when the child finds it needs one, for a second child. OUTPUT
    // is empty from here until the PNG is written into it.
    auto output = OutputFile::open(request->output, request->input);
    if (!output) fatal("Ошибка: " + output.error());
    auto drawing = DrawingFile::open(request->input);
    if (!drawing) fatal("Ошибка: " + drawing.error());
    loadTimeZone();
    if (const auto limited = limitCpuTime(kThumbnailCpuSeconds); !limited) fatal("Ошибка: " + limited.error());

    const std::array keep{drawing->descriptor()};
    const std::array writable{output->descriptor()};
    const auto report = decodeConfined(keep, writable, [&] {
        // The viewer's extraction, and so its messages, where the drawing
        // has a preview entry; otherwise the picture older versions keep
        // instead. The thumbnail is made and encoded while the picture is
        // decoded. The child's own copies of the handles are the ones used
        // up.
        const auto failed = [](std::string text) { return ChildReport{ChildReport::Outcome::failed, 0, 0, std::move(text)}; };
        StreamedThumbnail thumbnail(request->size, kThumbnailMemoryBudget);
        if (auto decoded = decodeDrawingPicture(std::move(*drawing), thumbnail, kThumbnailMemoryBudget); !decoded)
            return failed(std::move(decoded.error()));
        auto png = thumbnail.finish();
        if (!png) return failed(std::move(png.error()));
        if (auto written = output->write(png->bytes()); !written) return failed(std::move(written.error()));
        return ChildReport{ChildReport::Outcome::done, 0, 0, {}};
    });
    if (!report || report->outcome != ChildReport::Outcome::done) {
        // Whatever the child got to write, none of it is a thumbnail.
        output->clear();
        fatal("Ошибка: " + (report ? report->text : report.error()));
    }
    return 0;
}
