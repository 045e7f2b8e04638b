#pragma once

#include <string>

namespace velquor {

// Reasons quoted inside messages start in lower case, as in
// "open x.cdr: no such file or directory".
std::string lowerFirst(std::string text);

// The system's reason for an errno value, as messages quote it.
std::string systemReason(int errnum);

// What the user reads of a process that decoded a drawing and answered
// what no decoder answers.
std::string reportOutOfForm();

} // namespace velquor
