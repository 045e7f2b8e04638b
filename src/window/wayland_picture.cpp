#include "window/wayland_picture.hpp"

#include "common/error_text.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace velquor {
namespace {

constexpr std::uint32_t kWhite = 0xffffffffu;

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}


} // namespace

const wl_buffer_listener SharedPicture::kReleaseListener = {
    .release = [](void* data, wl_buffer*) noexcept {
        auto& held = *static_cast<Held*>(data);
        held.owner->released(held);
    },
};

std::expected<std::unique_ptr<SharedPicture>, std::string> SharedPicture::share(wl_shm* shm, DrawablePicture& picture,
                                                                               std::uint64_t largestPool) {
    if (picture.pixels.size() > largestPool)
        return std::unexpected("картинка " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                               " больше, чем Wayland-композитор может принять");
    Owned<wl_shm_pool> pool(
        wl_shm_create_pool(shm, picture.pixels.fd(), static_cast<std::int32_t>(picture.pixels.size())));
    return std::unique_ptr<SharedPicture>(new SharedPicture(picture, std::move(pool), largestPool));
}

SharedPicture::SharedPicture(DrawablePicture& picture, Owned<wl_shm_pool> pool, std::uint64_t largestPool)
    : picture_(picture), pool_(std::move(pool)), largestPool_(largestPool),
      layout_(asDecoded(picture.width, picture.height)) {}

SharedPicture::~SharedPicture() = default;

bool SharedPicture::overlapsHeld(std::size_t offset, std::size_t bytes, const Held* besides) const noexcept {
    const auto overlaps = [&](const Held& h) {
        return &h != besides && !h.released && offset < h.offset + h.bytes && h.offset < offset + bytes;
    };
    return std::any_of(retired_.begin(), retired_.end(), [&](const auto& h) { return overlaps(*h); }) ||
           (current_ && overlaps(*current_));
}

// Where `bytes` go that overlap neither the current layout (the copy's
// source) nor a buffer the compositor may still read.
std::size_t SharedPicture::placeApart(std::size_t bytes) const {
    std::vector<ByteRange> busy{{layout_.offset, static_cast<std::size_t>(layout_.bytes())}};
    for (const auto& h : retired_)
        if (!h->released) busy.push_back({h->offset, h->bytes});
    if (current_ && !current_->released) busy.push_back({current_->offset, current_->bytes});
    return velquor::placeApart(bytes, busy, pageSize());
}

std::expected<SharedPicture::Outcome, std::string> SharedPicture::layOut(const PaddedPicture& wanted) {
    if (layout_.sameBuffer(wanted)) {
        // The same pixels cover as many units at the scale wanted.
        layout_.surfaceWidth = wanted.surfaceWidth;
        layout_.surfaceHeight = wanted.surfaceHeight;
        if (current_ && !detached_) return Outcome::unchanged;
        // Detached for another layout that found no room, and this one wanted
        // again: its buffer, never written since, is attached again.
        detached_ = false;
        if (current_) return Outcome::replaced;
        // The memory already is that (as decoded, say): only its buffer is new.
        current_ = bufferOf(layout_);
        return Outcome::replaced;
    }
    const std::uint64_t bytes = wanted.bytes();
    const bool held = current_ && !current_->released;
    if (detached_ && held) return Outcome::waiting;

    // In place where nothing the compositor holds lies there; else apart.
    PaddedPicture to = wanted;
    to.offset = layout_.offset;
    if (held || overlapsHeld(to.offset, bytes, current_.get())) to.offset = placeApart(bytes);
    const std::uint64_t end = to.offset + bytes;
    if (end > largestPool_) {
        if (!held) return std::unexpected("картинка " + std::to_string(wanted.width) + "x" +
                                          std::to_string(wanted.height) +
                                          " больше, чем Wayland-композитор может принять");
        detached_ = true;
        return Outcome::detach;
    }
    detached_ = false;
    if (end > picture_.pixels.size()) {
        if (auto grown = picture_.pixels.grow(end); !grown) return std::unexpected(grown.error());
        wl_shm_pool_resize(pool_.get(), static_cast<std::int32_t>(end));
    }
    relayOut(picture_.pixels.data(), picture_.width, picture_.height, layout_, to, kWhite);

    // Still shown until the new buffer's commit; released some time after.
    // One released already goes now, its pages weighed against the new
    // layout, the one that stays.
    std::unique_ptr<Held> old = std::exchange(current_, bufferOf(to));
    layout_ = to;
    if (old) {
        const bool wasReleased = old->released;
        retired_.push_back(std::move(old));
        if (wasReleased) released(*retired_.back());
    }
    return Outcome::replaced;
}

std::unique_ptr<SharedPicture::Held> SharedPicture::bufferOf(const PaddedPicture& layout) {
    auto held = std::make_unique<Held>();
    held->buffer.reset(wl_shm_pool_create_buffer(pool_.get(), static_cast<std::int32_t>(layout.offset),
                                                 static_cast<std::int32_t>(layout.width),
                                                 static_cast<std::int32_t>(layout.height),
                                                 static_cast<std::int32_t>(layout.stride * 4), WL_SHM_FORMAT_XRGB8888));
    held->offset = layout.offset;
    held->bytes = static_cast<std::size_t>(layout.bytes());
    held->owner = this;
    wl_buffer_add_listener(held->buffer.get(), &kReleaseListener, held.get());
    return held;
}

// A buffer the compositor no longer reads: a retired one goes, and the
// memory only it lay in goes back to the system (the pool keeps its size;
// the pages read as zero should they be laid out again).
void SharedPicture::released(Held& held) noexcept {
    held.released = true;
    if (&held == current_.get()) return;
    std::vector<ByteRange> kept{{layout_.offset, static_cast<std::size_t>(layout_.bytes())}};
    for (const auto& h : retired_)
        if (h.get() != &held && !h->released) kept.push_back({h->offset, h->bytes});
    const ByteRange free = pagesToHandBack({held.offset, held.bytes}, kept, pageSize());
    if (free.bytes > 0)
        ::fallocate(picture_.pixels.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(free.offset),
                    static_cast<off_t>(free.bytes));
    std::erase_if(retired_, [&](const auto& h) { return h.get() == &held; });
}

} // namespace velquor
