#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace velquor {

// Large pictures live in memory offered to the kernel for transparent huge
// pages: 64 MiB are then faulted in as 32 pages instead of 16384 small ones,
// and those page faults cost more than the work done in the memory.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Offers the whole 2 MiB pages inside [p, p + bytes) for huge pages. Only
// advice: where huge pages are off, the memory gets small ones.
inline void adviseHugePages(void* p, std::size_t bytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (p != nullptr && end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

} // namespace velquor
