// velquor-thumbnailer's --pixels answer, made by the real thumbnailer of
// this build: a stand-in for a thumbnailer without that form, so the
// loaders can be tested against the contract they are written to. It runs
// `velquor-thumbnailer -s SIZE INPUT OUTPUT` (SIZE 65536, larger than any
// picture, for the whole one) into a private folder and answers with the
// PNG's pixels as straight RGBA.

#include <spng.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

int fail(const char* reason) {
    std::fprintf(stderr, "2026/12/19 10:00:00 Ошибка: %s\n", reason);
    return 1;
}

void putLittleEndian32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

} // namespace

int main(int argc, char** argv) {
    std::string size = "65536";
    int next = 1;
    if (next < argc && std::strcmp(argv[next], "--pixels") == 0) ++next;
    else return fail("использование: velquor-thumbnailer --pixels [-s SIZE] INPUT");
    if (next + 1 < argc && std::strcmp(argv[next], "-s") == 0) {
        size = argv[next + 1];
        next += 2;
    }
    if (next + 1 != argc) return fail("использование: velquor-thumbnailer --pixels [-s SIZE] INPUT");

    char folder[] = "/tmp/velquor-pixels.XXXXXX";
    if (mkdtemp(folder) == nullptr) return fail("mkdtemp");
    const std::string output = std::string(folder) + "/picture.png";
    const pid_t pid = fork();
    if (pid == 0) {
        execl(VELQUOR_THUMBNAILER, VELQUOR_THUMBNAILER, "-s", size.c_str(), argv[next], output.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(output, std::ios::binary);
    const std::vector<char> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(output.c_str());
    rmdir(folder);
    // Its own dated line went to our standard error.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;

    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr header{};
    std::size_t bytes = 0;
    if (spng_get_ihdr(ctx, &header) != 0 || spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &bytes) != 0)
        return fail("stand-in: the thumbnail is no PNG");
    std::string answer = "VQPIXEL1";
    putLittleEndian32(answer, header.width);
    putLittleEndian32(answer, header.height);
    const std::size_t start = answer.size();
    answer.resize(start + bytes);
    if (spng_decode_image(ctx, answer.data() + start, bytes, SPNG_FMT_RGBA8, 0) != 0)
        return fail("stand-in: the thumbnail is no PNG");
    spng_ctx_free(ctx);
    return std::fwrite(answer.data(), 1, answer.size(), stdout) == answer.size() ? 0 : 1;
}
