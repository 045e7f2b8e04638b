// libFuzzer target: arbitrary bytes as a drawing file, through the whole
// thumbnail path the file managers run: the extraction, the preview's rows
// averaged down as they are decoded (to 1, 128 and 256 pixels, within the
// thumbnailer's memory budget) and the thumbnail encoded as PNG.
#include "extraction/drawing_file.hpp"
#include "extraction/preview.hpp"
#include "thumbnailer/streamed_thumbnail.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("drawing", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 0;
        done += static_cast<std::size_t>(n);
    }
    for (const std::uint32_t limit : {1u, 128u, 256u}) {
        auto drawing = velquor::DrawingFile::open(path);
        if (!drawing) return 0;
        velquor::StreamedThumbnail thumbnail(limit, velquor::kThumbnailMemoryBudget);
        if (!velquor::decodeCdrPreview(std::move(*drawing), thumbnail, velquor::kThumbnailMemoryBudget)) return 0;
        (void)thumbnail.finish();
    }
    return 0;
}
