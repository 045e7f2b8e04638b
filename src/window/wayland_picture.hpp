#pragma once
// The picture's memory shared with the compositor (wl_shm), laid out for
// the scale the window is shown at, as the buffer the picture's surface
// shows.
//
// A compositor may read a buffer's memory at any repaint until it releases
// the buffer (wl_buffer.release): a renderer without a GPU reads it every
// time, one with a GPU only to upload it. So a new layout is written where
// no buffer still held lies: in place when the current buffer is released,
// else elsewhere in the pool; memory whose buffers are all released is
// handed back to the system, so an idle window keeps one layout.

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

// wl_shm's sizes and offsets are 32-bit signed: no pool grows beyond this.
inline constexpr std::uint64_t kLargestShmPool = INT32_MAX;

class SharedPicture {
public:
    // The picture's memory as a wl_shm pool (its pixels already in
    // XRGB8888), or why not. The pool stays within `largestPool` bytes
    // (wl_shm's limit; the tests reach a smaller one with small pictures).
    static std::expected<std::unique_ptr<SharedPicture>, std::string>
    share(wl_shm* shm, DrawablePicture& picture, std::uint64_t largestPool = kLargestShmPool);
    SharedPicture(const SharedPicture&) = delete;
    SharedPicture& operator=(const SharedPicture&) = delete;
    ~SharedPicture();

    enum class Outcome {
        unchanged, // the current buffer already shows `wanted`
        replaced,  // a new buffer, to attach
        detach,    // no room beside the held buffer: detach it, ask again once it is released
        waiting,   // detached, not yet released
    };
    // The picture laid out as `wanted` (padToGrid's shape), or why not.
    std::expected<Outcome, std::string> layOut(const PaddedPicture& wanted);

    wl_buffer* buffer() const { return current_ ? current_->buffer.get() : nullptr; }
    const PaddedPicture& layout() const { return layout_; }

private:
    struct Held {
        Owned<wl_buffer> buffer;
        std::size_t offset = 0, bytes = 0;
        bool released = false;
        SharedPicture* owner = nullptr;
    };
    SharedPicture(DrawablePicture& picture, Owned<wl_shm_pool> pool, std::uint64_t largestPool);
    static const wl_buffer_listener kReleaseListener;
    std::unique_ptr<Held> bufferOf(const PaddedPicture& layout);
    void released(Held& held) noexcept;
    bool overlapsHeld(std::size_t offset, std::size_t bytes, const Held* besides) const noexcept;
    std::size_t placeApart(std::size_t bytes) const;

    DrawablePicture& picture_;
    Owned<wl_shm_pool> pool_;
    std::uint64_t largestPool_;
    PaddedPicture layout_;
    std::unique_ptr<Held> current_;
    std::vector<std::unique_ptr<Held>> retired_; // replaced, not yet released
    bool detached_ = false;
};

} // namespace velquor
