#include "window/wayland_picture.hpp"

#include <algorithm>
#include <utility>

namespace velquor {
namespace {

constexpr std::uint32_t kWhite = 0xffffffffu;

std::string tooLarge(std::uint32_t width, std::uint32_t height) {
    return "картинка " + std::to_string(width) + "x" + std::to_string(height) +
           " больше, чем Wayland-композитор может принять";
}

} // namespace

const wl_buffer_listener SharedPicture::kReleaseListener = {
    .release =
        [](void* data, wl_buffer*) noexcept {
            auto& held = *static_cast<Held*>(data);
            held.busy = false;
            held.owner->dropIdle();
        },
};

std::expected<std::unique_ptr<SharedPicture>, std::string> SharedPicture::share(wl_shm* shm, DrawablePicture& picture) {
    if (picture.pixels.size() > kLargestShmPool) return std::unexpected(tooLarge(picture.width, picture.height));
    return std::unique_ptr<SharedPicture>(new SharedPicture(shm, picture));
}

SharedPicture::SharedPicture(wl_shm* shm, DrawablePicture& picture)
    : shm_(shm), picture_(picture), own_(asDecoded(picture.width, picture.height)), layout_(own_) {}

SharedPicture::~SharedPicture() = default;

std::expected<SharedPicture::Outcome, std::string>
SharedPicture::layOut(const PaddedPicture& wanted, std::uint32_t shownWidth, std::uint32_t shownHeight) {
    const std::uint32_t width = std::min(shownWidth, wanted.width), height = std::min(shownHeight, wanted.height);
    auto memory = memoryOf(wanted);
    if (!memory) return std::unexpected(memory.error());
    const auto shows = [&](const Held& held) {
        return held.memory == *memory && held.width == width && held.height == height;
    };
    // The same pixels may cover other units at another scale.
    if (current_ && shows(*current_)) {
        layout_ = wanted;
        return Outcome::unchanged;
    }
    // A buffer the compositor still holds is as good as new: nothing ever
    // writes it again.
    auto found = std::find_if(pool_.begin(), pool_.end(), [&](const auto& held) { return shows(*held); });
    if (found == pool_.end()) found = pool_.insert(pool_.end(), bufferIn(std::move(*memory), width, height));
    current_ = found->get();
    current_->busy = true; // attached by the caller before it asks again
    layout_ = wanted;
    dropIdle();
    return Outcome::replaced;
}

// The picture's own memory where the layout fits within it, else a copy of
// its own (the one already made for that layout while a buffer of it lives).
std::expected<std::shared_ptr<SharedPicture::Memory>, std::string>
SharedPicture::memoryOf(const PaddedPicture& layout) {
    if (!ownMemory_) {
        if (auto laid = layOutInPlace(layout); !laid) return std::unexpected(laid.error());
        ownMemory_ = memoryIn(picture_.pixels.fd(), picture_.pixels.size(), own_);
    }
    // Beyond the picture, the own layout's rows and rows below it are white
    // as far as they reach: any part of it as large as the picture is a
    // padded layout.
    if (layout.width <= own_.width && layout.height <= own_.height) return ownMemory_;
    for (const auto& held : pool_)
        if (held->memory != ownMemory_ && held->memory->layout.sameBuffer(layout)) return held->memory;

    const std::uint64_t bytes = layout.bytes();
    if (bytes > kLargestShmPool) return std::unexpected(tooLarge(picture_.width, picture_.height));
    auto copy = PictureMemory::reserve(bytes);
    if (!copy) return std::unexpected(copy.error());
    copy->aboutToWrite(0, bytes);
    relayOut(picture_.pixels.data(), own_, copy->data(), layout, picture_.width, picture_.height, kWhite);
    if (auto settled = copy->settle(bytes); !settled) return std::unexpected(settled.error());
    // The copy leaves this process here: the compositor maps it from the
    // descriptor the pool's request carries (a duplicate of the copy's), and
    // the memory goes once its pool and its buffers are destroyed.
    return memoryIn(copy->fd(), bytes, layout);
}

// The picture's memory laid out anew where it lies, grown by the padding.
std::expected<void, std::string> SharedPicture::layOutInPlace(const PaddedPicture& layout) {
    if (layout.sameBuffer(own_)) return {};
    const std::uint64_t bytes = layout.bytes();
    if (bytes > kLargestShmPool) return std::unexpected(tooLarge(picture_.width, picture_.height));
    if (auto grown = picture_.pixels.grow(bytes); !grown) return std::unexpected(grown.error());
    relayOut(picture_.pixels.data(), own_, picture_.pixels.data(), layout, picture_.width, picture_.height, kWhite);
    own_ = layout;
    return {};
}

std::shared_ptr<SharedPicture::Memory> SharedPicture::memoryIn(int fd, std::size_t bytes, const PaddedPicture& layout) {
    auto memory = std::make_shared<Memory>();
    memory->layout = layout;
    memory->pool.reset(wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(bytes)));
    return memory;
}

// The first width x height pixels of the memory's layout, each row where
// the layout has it (offset 0, the layout's stride).
std::unique_ptr<SharedPicture::Held> SharedPicture::bufferIn(std::shared_ptr<Memory> memory, std::uint32_t width,
                                                             std::uint32_t height) {
    auto held = std::make_unique<Held>();
    held->buffer.reset(wl_shm_pool_create_buffer(
        memory->pool.get(), 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
        static_cast<std::int32_t>(memory->layout.stride * 4), WL_SHM_FORMAT_XRGB8888));
    held->memory = std::move(memory);
    held->width = width;
    held->height = height;
    held->owner = this;
    wl_buffer_add_listener(held->buffer.get(), &kReleaseListener, held.get());
    return held;
}

// Buffers neither shown nor held by the compositor go.
void SharedPicture::dropIdle() noexcept {
    std::erase_if(pool_, [&](const auto& held) { return held.get() != current_ && !held->busy; });
}

} // namespace velquor
