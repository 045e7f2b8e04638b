#pragma once
// The picture as the compositor's buffers (wl_shm): a small pool, a buffer
// for each layout the window is shown at and each part of it shown.
//
// The first layout asked for is laid out in the picture's own memory, in
// place (padded to the scale's grid where it needs to be), before the
// compositor has seen any of it; every layout that fits within that one
// (padded less, as at a whole scale) is a buffer over the same memory. A
// window that is never shown at a fractional scale needing padding leaves
// the picture's pages untouched in this process. A larger layout (the
// window moved to an output whose grid pads more) is a copy in memory of
// its own, written once before its buffer exists. So no memory is written
// once the compositor may read it. A buffer neither shown nor held by the
// compositor (released since it was last attached) goes, and a copy's
// memory with it.
//
// A buffer covers only the part of the layout the content area shows: its
// rows the layout's, their first pixels and the first rows only, so a
// compositor that copies or uploads what it is given (mutter's texture of a
// 4096-pixel picture in a 1280-pixel window) takes nothing of what lies
// beyond the window's edges. Another part shown (the window resized, or at
// another scale) is another buffer over the same memory.

#include "window/drawable_form.hpp"
#include "window/picture_grid.hpp"
#include "window/wayland_handles.hpp"

#include <climits>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace velquor {

// wl_shm's sizes and offsets are 32-bit signed: no buffer's memory is larger.
inline constexpr std::uint64_t kLargestShmPool = INT32_MAX;

class SharedPicture {
public:
    // The picture's memory (its pixels already in XRGB8888) ready to be
    // shared with the compositor, or why not.
    static std::expected<std::unique_ptr<SharedPicture>, std::string> share(wl_shm* shm, DrawablePicture& picture);
    SharedPicture(const SharedPicture&) = delete;
    SharedPicture& operator=(const SharedPicture&) = delete;
    ~SharedPicture();

    enum class Outcome {
        unchanged, // the current buffer already shows `wanted`
        replaced,  // another buffer, to attach
    };
    // The picture laid out as `wanted` (padToGrid's shape), of which the
    // first shownWidth x shownHeight pixels are shown (at most all of it),
    // or why not.
    std::expected<Outcome, std::string> layOut(const PaddedPicture& wanted, std::uint32_t shownWidth,
                                               std::uint32_t shownHeight);

    wl_buffer* buffer() const { return current_ ? current_->buffer.get() : nullptr; }
    const PaddedPicture& layout() const { return layout_; }

private:
    // A layout's memory as the compositor has it: the picture's own, or a
    // copy, which lives while a buffer made from it does.
    struct Memory {
        PaddedPicture layout;
        Owned<wl_shm_pool> pool;
    };
    struct Held {
        Owned<wl_buffer> buffer;
        std::shared_ptr<Memory> memory;
        std::uint32_t width = 0, height = 0; // pixels shown
        bool busy = false;                   // attached, and not released since
        SharedPicture* owner = nullptr;
    };
    SharedPicture(wl_shm* shm, DrawablePicture& picture);
    static const wl_buffer_listener kReleaseListener;
    std::expected<std::shared_ptr<Memory>, std::string> memoryOf(const PaddedPicture& layout);
    std::expected<void, std::string> layOutInPlace(const PaddedPicture& layout);
    std::shared_ptr<Memory> memoryIn(int fd, std::size_t bytes, const PaddedPicture& layout);
    std::unique_ptr<Held> bufferIn(std::shared_ptr<Memory> memory, std::uint32_t width, std::uint32_t height);
    void dropIdle() noexcept;

    wl_shm* shm_;
    DrawablePicture& picture_;
    PaddedPicture own_;                 // the picture's own memory, as laid out
    PaddedPicture layout_;              // shown
    std::shared_ptr<Memory> ownMemory_; // once it is laid out for good
    Held* current_ = nullptr;
    std::vector<std::unique_ptr<Held>> pool_;
};

} // namespace velquor
