#pragma once

#include <SDL.h>

namespace velquor {

// SDL's own allocations of 4 MiB or more (a texture's pixels in its software
// renderer, above all) are offered for huge pages, like the decoded picture.
// Must come before any other SDL call: SDL frees every block with the
// functions it has at that moment.
void useHugePagesForLargeSdlBlocks();

// Faults in the memory of the window's own image at once, before the first
// frame writes it: one call instead of a page fault for every 4 KiB. For a
// window drawn by SDL's software renderer only; memory is no extra, as the
// first frame writes all of it.
void prefaultWindowSurface(SDL_Window* window);

} // namespace velquor
