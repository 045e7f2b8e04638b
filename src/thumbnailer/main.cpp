// velquor-thumbnailer: the preview a CorelDRAW drawing carries, as the PNG
// thumbnail a file manager asks for (see data/velquor.thumbnailer).
#include "extraction/preview.hpp"
#include "common/report.hpp"
#include "thumbnailer/area_downscale.hpp"
#include "thumbnailer/command_line.hpp"
#include "thumbnailer/file_replacement.hpp"
#include "thumbnailer/png_writer.hpp"

using namespace velquor;

int main(int argc, char** argv) {
    const auto request = parseCommandLine(argc, argv);
    if (!request) fatal("Ошибка: " + request.error());

    // The same extraction, and so the same messages, as the viewer's.
    const auto preview = loadCdrPreview(request->input);
    if (!preview) fatal("Ошибка: " + preview.error());

    // The thumbnail's rows go into the encoder as they are averaged.
    const PictureSize size = fittedSize(preview->width, preview->height, request->size);
    auto encoder = PngEncoder::start(size.width, size.height);
    if (!encoder) fatal("Ошибка: " + encoder.error());
    if (const auto shrunk = shrinkRows(*preview, size, [&](auto row) { return encoder->addRow(row); }); !shrunk)
        fatal("Ошибка: " + shrunk.error());
    const auto png = encoder->finish();
    if (!png) fatal("Ошибка: " + png.error());

    // fatal() skips destructors: replaceFile has removed its temporary file
    // by the time it returns.
    if (const auto written = replaceFile(request->output, png->bytes()); !written)
        fatal("Ошибка: " + written.error());
    return 0;
}
