/*
 * Hands one fixed message to fatal, whatever its arguments are.
 */
#include "window.hpp"

#include "report.hpp"

namespace velquor {

void windowTask(std::string, int, int, const Image&) { fatal("no window yet"); }

} // namespace velquor
