/*
 * Turns the arguments into a request by position: the mode word is looked at first, then the exact
 * argument count is checked, and only after that are the size and paths read.
 */
#include "thumbnailer/command_line.hpp"

#include <charconv>
#include <string_view>

namespace velquor {

namespace {

constexpr std::string_view kUsage = "использование: velquor-thumbnailer -s SIZE INPUT OUTPUT";

std::expected<std::uint32_t, std::string> parseSize(std::string_view text) {
    std::uint32_t size = 0;
    // A number too big for 32 bits, such as 4294967296, comes back as an error in `ec`.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    // from_chars takes no sign and no blanks; a leading '-' or trailing junk fails here.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || size == 0)
        return std::unexpected("неверный размер миниатюры: " + std::string(text));
    return size;
}

} // namespace

std::expected<ThumbnailRequest, std::string> parseCommandLine(int argc, const char* const* argv) {
    const auto arg = [argv](int i) { return std::string_view(argv[i]); };
    ThumbnailRequest request;
    int next = 1;
    if (argc >= 2 && arg(1) == "--serve") {
        if (argc != 2) return std::unexpected(std::string(kUsage));
        request.serve = true;
        return request;
    }
    if (argc >= 2 && arg(1) == "--pixels") {
        request.pixels = true;
        next = 2;
    }
    // With --pixels the size may be left out, and there is no OUTPUT.
    const bool sized = argc > next && arg(next) == "-s";
    // Counts the program name too: "-s 128 in out" wants 1 + 2 + 2 = 5, "--pixels in" wants 2 + 0
    // + 1 = 3.
    const int wanted = next + (sized ? 2 : 0) + (request.pixels ? 1 : 2);
    // Past this check, each argv index read below is less than argc.
    if (argc != wanted || (!sized && !request.pixels)) return std::unexpected(std::string(kUsage));
    if (sized) {
        auto size = parseSize(arg(next + 1));
        if (!size) return std::unexpected(std::move(size.error()));
        request.size = *size;
        next += 2;
    }
    request.input = argv[next];
    if (!request.pixels) request.output = argv[next + 1];
    return request;
}

} // namespace velquor
