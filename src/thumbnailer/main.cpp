// velquor-thumbnailer: the preview a CorelDRAW drawing carries, as the PNG
// thumbnail a file manager asks for (see data/velquor.thumbnailer).
#include "extraction/preview.hpp"
#include "startup/report.hpp"
#include "thumbnailer/area_downscale.hpp"
#include "thumbnailer/command_line.hpp"
#include "thumbnailer/file_replacement.hpp"
#include "thumbnailer/png_writer.hpp"

using namespace velquor;

int main(int argc, char** argv) {
    const auto request = parseCommandLine(argc, argv);
    if (!request) fatal("Ошибка: " + request.error());

    // The same extraction, and so the same messages, as the viewer's.
    auto preview = loadCdrPreview(request->input);
    if (!preview) fatal("Ошибка: " + preview.error());

    const auto thumbnail = fitWithin(std::move(*preview), request->size);
    if (!thumbnail) fatal("Ошибка: " + thumbnail.error());

    const auto png = encodePng(*thumbnail);
    if (!png) fatal("Ошибка: " + png.error());

    // fatal() skips destructors: replaceFile has removed its temporary file
    // by the time it returns.
    if (const auto written = replaceFile(request->output, png->bytes()); !written)
        fatal("Ошибка: " + written.error());
    return 0;
}
