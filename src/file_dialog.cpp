/*
 * Every call fails with the same fixed message; no path is returned.
 */
#include "file_dialog.hpp"

namespace velquor {

std::expected<std::optional<std::string>, std::string> chooseDrawing() {
    return std::unexpected("no dialog service yet");
}

} // namespace velquor
