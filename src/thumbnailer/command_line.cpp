#include "thumbnailer/command_line.hpp"

#include <charconv>
#include <string_view>

namespace velquor {

std::expected<ThumbnailRequest, std::string> parseCommandLine(int argc, const char* const* argv) {
    if (argc != 5 || std::string_view(argv[1]) != "-s")
        return std::unexpected("использование: velquor-thumbnailer -s SIZE INPUT OUTPUT");

    const std::string_view text = argv[2];
    ThumbnailRequest request;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), request.size);
    // from_chars takes no sign and no blanks; a leading '-' or trailing junk fails here.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || request.size == 0)
        return std::unexpected("неверный размер миниатюры: " + std::string(text));

    request.input = argv[3];
    request.output = argv[4];
    return request;
}

} // namespace velquor
