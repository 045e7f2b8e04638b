#pragma once

#include <cstddef>

namespace velquor {

// Writes all `size` bytes at `data` to `fd`, however many calls that takes
// (a pipe takes a little at a time; a signal may interrupt). False when the
// system refused, errno saying why (EIO for a write that wrote nothing).
// Allocates nothing: a signal handler may call it.
bool writeAll(int fd, const void* data, std::size_t size);

} // namespace velquor
