#pragma once

#include <expected>
#include <span>
#include <string>

namespace velquor {

// Takes from this process (and anything it might start) every way to reach
// beyond what it already holds, before it reads a byte of an untrusted file.
// First every descriptor but `kept` (read from) and `writable` (written
// to), whoever left it open, the standard streams included, is closed;
// then:
//
// - Landlock, at the highest level the kernel offers, with no rule at all:
//   no file or directory can be opened, made, removed or renamed, no TCP
//   port bound or connected, no signal sent outside the process. The
//   descriptors still open keep the rights they were opened with.
//   Without Landlock in the kernel, this part is skipped.
// - a seccomp filter: only the calls that reading, decoding, writing to
//   `writable` (and truncating it), managing memory and ending make
//   (confinement.cpp lists them, and why each). Everything else (open,
//   stat on a path, socket, connect, exec, ptrace, memory files,
//   fallocate, limits or scheduling of other processes, ...) fails with
//   EPERM, so the program ends with its own message rather than being
//   killed. Looking at a held descriptor (fstat) still works.
//
// In a sanitized build standard error stays open and writable too, for the
// sanitizers' own reports. Everything the rest of the run needs from the
// file system (libraries, modules) must be loaded before this is called. It
// applies to the calling thread, which must be the only one. The error
// names the step that failed and the system's reason.
std::expected<void, std::string> confineToHeldDescriptors(std::span<const int> kept, std::span<const int> writable);

} // namespace velquor
