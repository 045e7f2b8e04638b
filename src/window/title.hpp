#pragma once

#include <string>
#include <string_view>

namespace velquor {

// Window systems take titles as UTF-8: well-formed sequences stay exactly as
// they are, every other byte becomes U+FFFD.
std::string utf8Title(std::string_view text);

} // namespace velquor
