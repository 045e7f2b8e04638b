/*
 * Wraps the C heap for SDL so that large blocks get huge-page advice, and separately asks the
 * kernel to populate a window surface's pages.
 */
#include "window/sdl_memory.hpp"

#include "extraction/huge_pages.hpp"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace velquor {
namespace {

constexpr std::size_t kLargeBlock = 2 * kHugePage;

void* adviseIfLarge(void* p, std::size_t bytes) {
    if (bytes >= kLargeBlock) adviseHugePages(p, bytes);
    return p;
}

void* SDLCALL largeOnHugePagesMalloc(std::size_t bytes) { return adviseIfLarge(std::malloc(bytes), bytes); }

void* SDLCALL largeOnHugePagesCalloc(std::size_t count, std::size_t size) {
    void* p = std::calloc(count, size);
    // calloc has checked the product for overflow when it succeeded.
    return p ? adviseIfLarge(p, count * size) : nullptr;
}

// The block may have moved or grown past the threshold, so the advice is given for the returned
// address and the new size.
void* SDLCALL largeOnHugePagesRealloc(void* old, std::size_t bytes) {
    return adviseIfLarge(std::realloc(old, bytes), bytes);
}

// Blocks stay ordinary C heap blocks whatever advice they got, so free releases them.
void SDLCALL plainFree(void* p) { std::free(p); }

} // namespace

void useHugePagesForLargeSdlBlocks() {
    SDL_SetMemoryFunctions(largeOnHugePagesMalloc, largeOnHugePagesCalloc, largeOnHugePagesRealloc, plainFree);
}

void prefaultWindowSurface(SDL_Window* window) {
    const SDL_Surface* surface = SDL_GetWindowSurface(window);
    if (surface == nullptr || surface->pixels == nullptr) return;
    const auto start = reinterpret_cast<std::uintptr_t>(surface->pixels);
    // madvise needs a page-aligned start: an address 16 bytes into a page is rounded down, and
    // those 16 bytes are added to the length.
    const std::uintptr_t page = start & ~std::uintptr_t{4095};
    // Only advice, like huge pages: kernels before 5.14 do not know it.
    ::madvise(reinterpret_cast<void*>(page), start - page + std::size_t(surface->h) * surface->pitch,
              MADV_POPULATE_WRITE);
}

} // namespace velquor
