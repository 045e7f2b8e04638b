#pragma once

#include <expected>
#include <string>

namespace velquor {

// Takes from this process (and anything it might start) every way to reach
// beyond what it already holds, before it reads a byte of an untrusted file:
//
// - Landlock, at the highest level the kernel offers, with no rule at all:
//   no file or directory can be opened, made, removed or renamed, no TCP
//   port bound or connected, no signal sent outside the process. The
//   descriptors already open keep the rights they were opened with.
//   Without Landlock in the kernel, this part is skipped.
// - a seccomp filter: only the calls that reading, decoding, writing to
//   descriptors already open, managing memory and ending the run with a
//   report need. Everything else (open, socket, connect, exec, ptrace, ...)
//   fails with EPERM, so the program ends with its own message rather than
//   being killed.
//
// Everything the rest of the run needs from the file system (libraries,
// modules, the time zone) must be loaded before this is called. It applies
// to the calling thread, which must be the only one. The error names the
// step that failed and the system's reason.
std::expected<void, std::string> confineToHeldDescriptors();

} // namespace velquor
