#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velquor {

// For a process that is about to give up opening files: from here on a
// decoder whose module is not loaded yet is not looked for; decoding with
// it fails, and wantedDecoder() names it ("jpeg", "tiff") for the process
// that can still load it.
void loadNoMoreModules();
std::optional<std::string_view> wantedDecoder();

// Loads the module of the decoder `kind` names now, or says why not: the
// message the user reads ("image: декодер JPEG не загружен: …"), or no
// text at all for a kind there is no module of.
std::expected<void, std::string> loadDecoderModule(std::string_view kind);

} // namespace velquor
