#pragma once

#include <expected>
#include <optional>
#include <string>

namespace velquor {

// Asks the user for the drawing in a desktop file-selection dialog.
// Gives the chosen path, std::nullopt when the user cancelled, or the
// dialog service's error text.
std::expected<std::optional<std::string>, std::string> chooseDrawing();

} // namespace velquor
