#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velquor {

// The local path a file:// URI names (host empty or "localhost"), with
// every %XX turned into that byte and nothing else changed. A URI of
// another scheme or host, a malformed escape, a query or fragment, or an
// escaped NUL byte is an error.
std::expected<std::string, std::string> pathFromFileUri(std::string_view uri);

} // namespace velquor
