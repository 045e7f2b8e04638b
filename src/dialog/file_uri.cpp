/*
 * Turns a file URI into a path: the prefix and host are checked first, then the rest is decoded
 * into a new string. A failure at any step returns an error text quoting the whole URI, not a
 * partial path.
 */
#include "dialog/file_uri.hpp"

#include <algorithm>
#include <cctype>

namespace velquor {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::expected<std::string, std::string> pathFromFileUri(std::string_view uri) {
    const auto notLocal = [&] { return std::unexpected("not a local file URI: " + std::string(uri)); };
    const auto malformed = [&] { return std::unexpected("malformed file URI: " + std::string(uri)); };

    // Scheme and host compare without regard to case; the path is bytes.
    if (!startsWithNoCase(uri, "file://")) return notLocal();
    std::string_view rest = uri.substr(7);
    // This slash ends the host and stays in `rest`, so the path is absolute.
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return malformed();
    const std::string_view host = rest.substr(0, slash);
    // The size test keeps out longer hosts that merely begin with "localhost".
    if (!host.empty() && !(host.size() == 9 && startsWithNoCase(host, "localhost"))) return notLocal();
    rest.remove_prefix(slash);

    // A '?' or '#' would start a query or fragment: names escape them.
    if (rest.find_first_of("?#") != std::string_view::npos) return malformed();

    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // Both digits must lie inside `rest`: in "/a%4" i is 2 and the size 4, so 4 >= 4 rejects
        // it.
        if (i + 2 >= rest.size()) return malformed();
        const int high = hexValue(rest[i + 1]);
        const int low = hexValue(rest[i + 2]);
        if (high < 0 || low < 0) return malformed();
        const char byte = static_cast<char>(high * 16 + low);
        // C calls would end the path at a NUL.
        if (byte == '\0') return std::unexpected("file URI holds a NUL byte: " + std::string(uri));
        path += byte;
        // Decoded bytes are not scanned again: "%2541" gives "%41", not "A".
        i += 2;
    }
    return path;
}

} // namespace velquor
