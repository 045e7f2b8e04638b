#pragma once

#include <string>
#include <vector>

namespace velquor {

// The environment a dialog program is started with: `env` ("NAME=value"
// entries) changed only as far as its text needs. The title is UTF-8, so the
// program must read its arguments and print the chosen name as UTF-8; every
// other part of the user's locale (above all the language of its buttons) is
// kept as the user set it.
std::vector<std::string> utf8CharacterEnvironment(const std::vector<std::string>& env);

} // namespace velquor
