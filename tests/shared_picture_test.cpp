// The picture's memory as the compositor's buffers (SharedPicture), against
// libwayland-server's own wl_shm in this process: the test is the
// compositor, and holds and releases buffers when it chooses.
#include "window/wayland_picture.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-server.h>

namespace velquor {
namespace {

class ShmCompositor {
public:
    ShmCompositor() {
        server_ = wl_display_create();
        wl_display_init_shm(server_);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        client_ = wl_client_create(server_, fds[0]);
        display_ = wl_display_connect_to_fd(fds[1]);

        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {
            .global = [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t) {
                if (std::strcmp(interface, wl_shm_interface.name) == 0)
                    static_cast<ShmCompositor*>(data)->shm_ =
                        static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
            },
            .global_remove = [](void*, wl_registry*, std::uint32_t) {},
        };
        wl_registry_add_listener(registry_, &listener, this);
        settle();
        if (shm_ == nullptr) throw std::runtime_error("no wl_shm");
    }
    ~ShmCompositor() {
        wl_shm_destroy(shm_);
        wl_registry_destroy(registry_);
        wl_display_disconnect(display_);
        // The server's side of the client goes with it, not with the display.
        wl_display_destroy_clients(server_);
        wl_display_destroy(server_);
    }

    wl_shm* shm() const { return shm_; }

    // Both sides take what the other sent, a few times over.
    void settle() {
        for (int round = 0; round < 4; ++round) {
            wl_display_flush(display_);
            wl_event_loop_dispatch(wl_display_get_event_loop(server_), 0);
            wl_display_flush_clients(server_);
            while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
            pollfd in{wl_display_get_fd(display_), POLLIN, 0};
            if (::poll(&in, 1, 0) > 0)
                wl_display_read_events(display_);
            else
                wl_display_cancel_read(display_);
            wl_display_dispatch_pending(display_);
        }
    }

    // The compositor lets go of every buffer the client has.
    void releaseAll() {
        settle();
        wl_client_for_each_resource(
            client_,
            [](wl_resource* resource, void*) {
                if (std::strcmp(wl_resource_get_class(resource), "wl_buffer") == 0) wl_buffer_send_release(resource);
                return WL_ITERATOR_CONTINUE;
            },
            nullptr);
        settle();
    }

private:
    wl_display* server_ = nullptr;
    wl_client* client_ = nullptr;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_shm* shm_ = nullptr;
};

DrawablePicture pictureOf(std::uint32_t width, std::uint32_t height, bool written) {
    PictureMemory memory = velquor::pictureMemory(std::size_t{width} * height * 4);
    if (written) std::fill(memory.begin(), memory.end(), std::uint8_t{0x80});
    return DrawablePicture{width, height, std::move(memory)};
}

// What layOut answered, as a word, or its error.
std::string said(const std::expected<SharedPicture::Outcome, std::string>& outcome) {
    if (!outcome) return "error: " + outcome.error();
    switch (*outcome) {
    case SharedPicture::Outcome::unchanged: return "unchanged";
    case SharedPicture::Outcome::replaced: return "replaced";
    case SharedPicture::Outcome::detach: return "detach";
    case SharedPicture::Outcome::waiting: return "waiting";
    }
    return "?";
}

// Whether any page in [from, to) of the file holds data.
bool holdsData(int fd, std::size_t from, std::size_t to) {
    const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    return data >= 0 && static_cast<std::size_t>(data) < to;
}

// A buffer the compositor had already released when a smaller layout took
// its place: the pages of it that the new layout does not cover go back to
// the system at once, not only those outside the layout before.
TEST(SharedPicture, HandsBackTheTailOfAReleasedBufferASmallerLayoutReplaces) {
    ShmCompositor compositor;
    DrawablePicture picture = pictureOf(1000, 1000, true);
    auto shared = SharedPicture::share(compositor.shm(), picture);
    ASSERT_TRUE(shared) << shared.error();
    SharedPicture& buffers = **shared;
    const long page = ::sysconf(_SC_PAGESIZE);

    ASSERT_EQ(said(buffers.layOut(padToGrid(1000, 1000, 120))), "replaced");
    // 1.75: 1001 x 1001 pixels, apart from the buffer the compositor holds.
    ASSERT_EQ(said(buffers.layOut(padToGrid(1000, 1000, 210))), "replaced");
    const PaddedPicture larger = buffers.layout();
    compositor.releaseAll();

    // Back to scale 1, in place over the released buffer: 2001 pixels fewer.
    ASSERT_EQ(said(buffers.layOut(padToGrid(1000, 1000, 120))), "replaced");
    const PaddedPicture smaller = buffers.layout();
    ASSERT_EQ(smaller.offset, larger.offset);
    const std::size_t tail = (smaller.offset + smaller.bytes() + page - 1) / page * page;
    const std::size_t end = (larger.offset + larger.bytes()) / page * page;
    ASSERT_LT(tail, end) << "the layouts differ by less than a page";
    EXPECT_FALSE(holdsData(picture.pixels.fd(), tail, end)) << "the released buffer's tail was kept";
    EXPECT_TRUE(holdsData(picture.pixels.fd(), smaller.offset, smaller.offset + page));
}

// A layout that finds no room beside the buffer the compositor holds (a
// picture near wl_shm's 2 GiB; here a pool of 7 MiB) detaches that buffer.
// Asked for the held layout again before the release, the picture attaches
// that buffer again rather than leave the window without one.
TEST(SharedPicture, AttachesTheHeldBufferAgainWhenItsLayoutIsWantedAfterADetach) {
    ShmCompositor compositor;
    DrawablePicture picture = pictureOf(1000, 1000, true); // 4 MB
    auto shared = SharedPicture::share(compositor.shm(), picture, 7u << 20);
    ASSERT_TRUE(shared) << shared.error();
    SharedPicture& buffers = **shared;

    ASSERT_EQ(said(buffers.layOut(padToGrid(1000, 1000, 120))), "replaced");
    wl_buffer* held = buffers.buffer();
    ASSERT_EQ(said(buffers.layOut(padToGrid(1000, 1000, 210))), "detach");
    compositor.settle();
    EXPECT_EQ(said(buffers.layOut(padToGrid(1000, 1000, 210))), "waiting");

    EXPECT_EQ(said(buffers.layOut(padToGrid(1000, 1000, 120))), "replaced");
    EXPECT_EQ(buffers.buffer(), held);
    EXPECT_EQ(said(buffers.layOut(padToGrid(1000, 1000, 120))), "unchanged");

    // Released, the other layout finds its room in place.
    compositor.releaseAll();
    EXPECT_EQ(said(buffers.layOut(padToGrid(1000, 1000, 210))), "replaced");
    EXPECT_EQ(buffers.layout().offset, 0u);
}

} // namespace
} // namespace velquor
