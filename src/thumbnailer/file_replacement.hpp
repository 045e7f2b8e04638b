#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velquor {

// Puts `bytes` at `path` whole or not at all: they are written to a hidden
// temporary file in the same directory, which is then renamed over `path`.
// Readers of `path` see the old file or the complete new one, never a part.
// On failure the temporary file is removed again and `path` is untouched;
// the error reads "write <path>: <the system's reason>". Termination signals
// (SIGTERM, SIGINT, SIGHUP) wait until the file is in place or gone.
std::expected<void, std::string> replaceFile(const std::string& path, std::span<const std::uint8_t> bytes);

} // namespace velquor
