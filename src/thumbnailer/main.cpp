// velquor-thumbnailer: the preview a CorelDRAW drawing carries, as the PNG
// thumbnail a file manager asks for (see data/velquor.thumbnailer).
#include "extraction/preview.hpp"
#include "common/report.hpp"
#include "modules/decoders_on_demand.hpp"
#include "thumbnailer/command_line.hpp"
#include "common/confinement.hpp"
#include "thumbnailer/output_file.hpp"
#include "thumbnailer/streamed_thumbnail.hpp"

using namespace velquor;

int main(int argc, char** argv) {
    const auto request = parseCommandLine(argc, argv);
    if (!request) fatal("Ошибка: " + request.error());

    // File managers run this on whatever a folder holds, downloads
    // included. Both files are opened, and all that is loaded from disk is
    // loaded, before a byte of the drawing is read; then the program gives
    // up reaching anything else. OUTPUT is empty from here until the PNG is
    // written into it.
    auto output = OutputFile::open(request->output, request->input);
    if (!output) fatal("Ошибка: " + output.error());
    auto drawing = DrawingFile::open(request->input);
    if (!drawing) fatal("Ошибка: " + drawing.error());
    loadDecoderModulesNow();
    loadTimeZone();
    if (const auto confined = confineToHeldDescriptors(); !confined) fatal("Ошибка: " + confined.error());

    // The same extraction, and so the same messages, as the viewer's; the
    // thumbnail is made and encoded while the preview is decoded.
    StreamedThumbnail thumbnail(request->size, kThumbnailMemoryBudget);
    if (const auto decoded = decodeCdrPreview(std::move(*drawing), thumbnail, kThumbnailMemoryBudget); !decoded)
        fatal("Ошибка: " + decoded.error());
    const auto png = thumbnail.finish();
    if (!png) fatal("Ошибка: " + png.error());

    if (const auto written = output->write(png->bytes()); !written) fatal("Ошибка: " + written.error());
    return 0;
}
