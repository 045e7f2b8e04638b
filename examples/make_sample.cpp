// Writes the sample drawing that `make run` opens: a ZIP archive laid out
// like a CorelDRAW package, whose "previews/thumbnail.png" shows a few
// shapes, one of them half transparent.
//
//   make_sample examples/sample.cdr
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <spng.h>
#include <zip.h>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

// Four bytes a pixel in R, G, B, A order, rows from the top with no padding, so the picture takes
// 320 * 200 * 4 = 256000 bytes. Each pixel is set several times and the last matching shape wins:
// (160, 100) lies in both disc and band and ends up green.
std::vector<unsigned char> drawPicture() {
    std::vector<unsigned char> px(kWidth * kHeight * 4, 0);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* p = &px[(y * kWidth + x) * 4];
            auto set = [p](int r, int g, int b, int a) {
                p[0] = static_cast<unsigned char>(r);
                p[1] = static_cast<unsigned char>(g);
                p[2] = static_cast<unsigned char>(b);
                p[3] = static_cast<unsigned char>(a);
            };
            set(245, 240, 225, 255);                                              // paper
            if (x >= 20 && x < 150 && y >= 30 && y < 170) set(230, 120, 30, 255); // orange square
            const double dx = x - 200.0, dy = y - 100.0;
            // Comparing squares avoids a root. The test is strict, so (200, 30), exactly 70 above
            // the centre, stays paper.
            if (dx * dx + dy * dy < 70.0 * 70.0) set(40, 80, 200, 255);                 // blue disc
            if (y >= 85 && y < 115) set(20, 160, 60, 255);                              // green band
            // Has to come last, because the band runs the full width and would otherwise cover the
            // margin at both sides.
            if (x < 4 || y < 4 || x >= kWidth - 4 || y >= kHeight - 4) set(0, 0, 0, 0); // clear margin
        }
    return px;
}

// Returns an empty string on failure, which main tests for; a finished PNG is never empty.
std::string encodePng(const std::vector<unsigned char>& rgba) {
    struct Free {
        void operator()(spng_ctx* c) const { spng_ctx_free(c); }
    };
    std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    // Without this option spng_get_png_buffer has no buffer to hand over.
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = kWidth;
    ihdr.height = kHeight;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    ihdr.bit_depth = 8;
    spng_set_ihdr(ctx.get(), &ihdr);
    if (spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) return {};
    std::size_t len = 0;
    int error = 0;
    void* buf = spng_get_png_buffer(ctx.get(), &len, &error);
    if (buf == nullptr) return {};
    std::string png(static_cast<char*>(buf), len);
    // The buffer belongs to the caller once fetched, so it is freed here after the copy.
    std::free(buf);
    return png;
}

bool addEntry(zip_t* zip, const char* name, const std::string& data, zip_int32_t method) {
    // libzip copies nothing: the buffer must outlive zip_close, so keep it.
    static std::vector<std::unique_ptr<std::string>> keep;
    // Held by pointer so that the bytes stay put when the vector grows: a short string keeps its
    // text inside the object, and moving it would leave libzip with a stale address.
    keep.push_back(std::make_unique<std::string>(data));
    zip_source_t* src = zip_source_buffer(zip, keep.back()->data(), keep.back()->size(), 0);
    if (src == nullptr) return false;
    const zip_int64_t index = zip_file_add(zip, name, src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // The archive takes over the source only when the add succeeds; after a failure it is
        // still ours to free.
        zip_source_free(src);
        return false;
    }
    return zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), method, 9) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.cdr\n", argv[0]);
        return 2;
    }
    const std::string png = encodePng(drawPicture());
    if (png.empty()) {
        std::fprintf(stderr, "could not encode the picture\n");
        return 1;
    }
    int error = 0;
    zip_t* zip = zip_open(argv[1], ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip == nullptr) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    // Entries are added in this order, mimetype first and uncompressed; the first failure skips
    // the rest.
    const bool ok = addEntry(zip, "mimetype", "application/x-vnd.corel.zcf.draw.document+zip", ZIP_CM_STORE) &&
                    addEntry(zip, "content/root.dat", "This sample carries no drawing data.\n", ZIP_CM_DEFLATE) &&
                    addEntry(zip, "previews/thumbnail.png", png, ZIP_CM_DEFLATE);
    // The file is written by zip_close, which is skipped when an entry failed. If it fails itself
    // the handle stays valid, so the error text can be read before zip_discard releases it.
    if (!ok || zip_close(zip) != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], zip_strerror(zip));
        zip_discard(zip);
        return 1;
    }
    return 0;
}
