// velquor-thumbnailer: the preview a CorelDRAW drawing carries, as the PNG
// thumbnail a file manager asks for (see data/velquor.thumbnailer).
#include "extraction/preview.hpp"
#include "common/report.hpp"
#include "thumbnailer/command_line.hpp"
#include "thumbnailer/file_replacement.hpp"
#include "thumbnailer/streamed_thumbnail.hpp"

using namespace velquor;

// The most the thumbnailer holds of a preview that cannot be streamed (and
// the most libjpeg and libtiff may allocate): a file manager runs it
// unattended on whatever lands in a folder.
constexpr std::uint64_t kMemoryBudget = std::uint64_t{64} << 20;

int main(int argc, char** argv) {
    const auto request = parseCommandLine(argc, argv);
    if (!request) fatal("Ошибка: " + request.error());

    // The same extraction, and so the same messages, as the viewer's; the
    // thumbnail is made and encoded while the preview is decoded.
    StreamedThumbnail thumbnail(request->size, kMemoryBudget);
    if (const auto decoded = decodeCdrPreview(request->input, thumbnail, kMemoryBudget); !decoded)
        fatal("Ошибка: " + decoded.error());
    const auto png = thumbnail.finish();
    if (!png) fatal("Ошибка: " + png.error());

    // fatal() skips destructors: replaceFile has removed its temporary file
    // by the time it returns.
    if (const auto written = replaceFile(request->output, png->bytes()); !written)
        fatal("Ошибка: " + written.error());
    return 0;
}
