// libFuzzer target: arbitrary bytes as a drawing file, through the whole
// thumbnail path the file managers run: the extraction (the preview entry,
// the BMP entry of X4 to X6, a RIFF drawing's DISP chunk), the picture's rows
// averaged down as they are decoded (to 1, 128 and 256 pixels, within the
// thumbnailer's memory budget) and the thumbnail encoded as PNG.
#include "extraction/drawing_file.hpp"
#include "extraction/drawing_picture.hpp"
#include "memory_file.hpp"
#include "thumbnailer/png_writer.hpp"
#include "thumbnailer/streamed_thumbnail.hpp"
#include "whole_picture.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = asMemoryFile(data, size);
    if (!path) return 0;
    for (const std::uint32_t limit : {1u, 128u, 256u}) {
        auto drawing = velquor::DrawingFile::open(*path);
        if (!drawing) return 0;
        std::vector<std::uint8_t> out(std::size_t{limit} * limit * 4);
        velquor::StreamedThumbnail thumbnail(limit, velquor::kThumbnailMemoryBudget, out);
        if (!velquor::decodeDrawingPicture(std::move(*drawing), thumbnail, velquor::kThumbnailMemoryBudget,
                                           velquor::linkedDecoders()))
            return 0;
        if (const auto size = thumbnail.finish()) (void)velquor::encodePng(size->width, size->height, out);
    }
    return 0;
}
