/*
 * Small builders of message text, returned without prefix or line end.
 */
#include "common/error_text.hpp"

#include <cctype>
#include <cstring>

namespace velquor {

std::string lowerFirst(std::string text) {
    // tolower is undefined for negative values, which UTF-8 bytes can be as char.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string systemReason(int errnum) { return lowerFirst(std::strerror(errnum)); }

std::string reportOutOfForm() { return "чтение превью: ответ не по форме"; }

} // namespace velquor
