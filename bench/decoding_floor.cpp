// The decoding floor of the first-frame race: the least an X program can do
// to show a drawing's preview from the drawing. The programs' own archive
// reader (zlib alone) reads the preview entry into memory, libspng decodes it straight into a shared-memory image,
// the pixels are moved into the server's layout in place, and every exposed
// rectangle is answered with XShmPutImage. No checks beyond what it needs to
// run, no blending (the race's pictures are opaque), no window properties.
//
//   velquor_decoding_floor DRAWING
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <spng.h>

#include "extraction/zip_archive.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

int fail(const char* message) {
    std::fprintf(stderr, "velquor_decoding_floor: %s\n", message);
    return 1;
}

std::vector<unsigned char> readPreview(const char* path) {
    auto archive = velquor::ZipArchive::open(path);
    if (!archive) return {};
    for (std::uint64_t i = 0; i < archive->entryCount(); ++i) {
        if (archive->rawName(i) != "previews/thumbnail.png") continue;
        auto entry = archive->openEntry(i);
        if (!entry) return {};
        std::vector<unsigned char> data;
        unsigned char chunk[65536];
        for (;;) {
            const auto got = entry->read(chunk);
            if (!got) return {};
            if (*got == 0) return data;
            data.insert(data.end(), chunk, chunk + *got);
        }
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: velquor_decoding_floor DRAWING");
    const std::vector<unsigned char> png = readPreview(argv[1]);
    if (png.empty()) return fail("no preview");

    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_ihdr ihdr{};
    std::size_t size = 0;
    if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 || spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0)
        return fail("not a PNG");

    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return fail("cannot open the display");
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    const int depth = DefaultDepth(d, screen);
    if (!XShmQueryExtension(d)) return fail("no MIT-SHM");
    XShmSegmentInfo segment{};
    XImage* image =
        XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment, ihdr.width, ihdr.height);
    segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    shmctl(segment.shmid, IPC_RMID, nullptr); // gone once both sides detach
    segment.readOnly = True;

    auto* pixels = reinterpret_cast<unsigned char*>(image->data);
    if (spng_decode_image(ctx.get(), pixels, size, SPNG_FMT_RGBA8, 0) != 0) return fail("damaged PNG");
    const int redShift = std::countr_zero(visual->red_mask);
    const int greenShift = std::countr_zero(visual->green_mask);
    const int blueShift = std::countr_zero(visual->blue_mask);
    for (std::size_t i = 0; i < size; i += 4) {
        const std::uint32_t pixel = std::uint32_t{pixels[i]} << redShift | std::uint32_t{pixels[i + 1]} << greenShift |
                                    std::uint32_t{pixels[i + 2]} << blueShift;
        std::memcpy(pixels + i, &pixel, 4);
    }
    XShmAttach(d, &segment);

    XSetWindowAttributes attributes{};
    attributes.background_pixmap = None; // nothing is painted before the picture
    attributes.event_mask = ExposureMask;
    const Window window = XCreateWindow(d, RootWindow(d, screen), 0, 0, ihdr.width, ihdr.height, 0, depth, InputOutput,
                                        visual, CWBackPixmap | CWEventMask, &attributes);
    const GC gc = XCreateGC(d, window, 0, nullptr);
    XMapWindow(d, window);

    // Runs until the benchmark ends the process.
    for (;;) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type != Expose) continue;
        const XExposeEvent& e = event.xexpose;
        XShmPutImage(d, window, gc, image, e.x, e.y, e.x, e.y, static_cast<unsigned>(e.width),
                     static_cast<unsigned>(e.height), False);
        XFlush(d);
    }
}
