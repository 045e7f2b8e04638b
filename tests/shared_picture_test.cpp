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
            .global =
                [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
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
            if (::poll(&in, 1, 0) > 0) wl_display_read_events(display_);
            else wl_display_cancel_read(display_);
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

    // The compositor's side of a buffer the client made.
    wl_shm_buffer* seen(wl_buffer* buffer) const {
        return wl_shm_buffer_get(wl_client_get_object(client_, wl_proxy_get_id(reinterpret_cast<wl_proxy*>(buffer))));
    }

    // How many buffers the client has not destroyed.
    int buffers() {
        settle();
        int count = 0;
        wl_client_for_each_resource(
            client_,
            [](wl_resource* resource, void* count) {
                if (std::strcmp(wl_resource_get_class(resource), "wl_buffer") == 0) ++*static_cast<int*>(count);
                return WL_ITERATOR_CONTINUE;
            },
            &count);
        return count;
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
    }
    return "?";
}

// The picture laid out for a scale and shown whole.
std::expected<SharedPicture::Outcome, std::string> whole(SharedPicture& buffers, int scale120) {
    const PaddedPicture layout = padToGrid(1000, 1000, scale120);
    return buffers.layOut(layout, layout.width, layout.height);
}

constexpr std::uint32_t kGrey = 0x80808080u, kWhite = 0xffffffffu;

// The buffer the compositor sees at each scale: the picture's own memory
// (a pixel written into it shows through) for the first layout, laid out
// in place, and for every layout that fits within that one; elsewhere a
// copy of its own, padded with white.
TEST(SharedPicture, IsThePicturesOwnMemoryUnlessALayoutOutgrowsTheFirst) {
    struct Step {
        int scale120;
        std::int32_t side; // of the buffer
        bool own;
    };
    // 1000 pixels are whole steps of 2 and of 1.25's 5, not of 1.5's 3 or 1.75's 7.
    const std::vector<Step> runs[] = {
        {{120, 1000, true}, {180, 1002, false}, {240, 1000, true}, {210, 1001, false}, {150, 1000, true}},
        {{210, 1001, true}, {180, 1002, false}, {120, 1000, true}},
    };
    for (const auto& steps : runs) {
        ShmCompositor compositor;
        DrawablePicture picture = pictureOf(1000, 1000, true);
        auto shared = SharedPicture::share(compositor.shm(), picture);
        ASSERT_TRUE(shared) << shared.error();
        SharedPicture& buffers = **shared;
        for (const Step& step : steps) {
            SCOPED_TRACE("first at " + std::to_string(steps[0].scale120) + "/120, now at " +
                         std::to_string(step.scale120) + "/120");
            ASSERT_EQ(said(whole(buffers, step.scale120)), "replaced");
            compositor.settle();
            wl_shm_buffer* seen = compositor.seen(buffers.buffer());
            ASSERT_NE(seen, nullptr);
            ASSERT_EQ(wl_shm_buffer_get_width(seen), step.side);
            ASSERT_EQ(wl_shm_buffer_get_height(seen), step.side);
            const auto* shown = static_cast<const std::uint32_t*>(wl_shm_buffer_get_data(seen));
            const std::size_t stride = static_cast<std::size_t>(wl_shm_buffer_get_stride(seen)) / 4;
            const std::size_t last = static_cast<std::size_t>(step.side - 1);
            // The picture's second pixel stays where it is in any layout.
            auto* second = reinterpret_cast<std::uint32_t*>(picture.pixels.data()) + 1;
            *second = 0x12345678u;
            EXPECT_EQ(shown[1], step.own ? 0x12345678u : kGrey);
            *second = kGrey;
            EXPECT_EQ(shown[stride * 999 + 999], kGrey) << "the picture's last pixel";
            if (step.side > 1000) {
                EXPECT_EQ(shown[1000], kWhite) << "right of the picture";
                EXPECT_EQ(shown[stride * last + 5], kWhite) << "below the picture";
                EXPECT_EQ(shown[stride * last + last], kWhite) << "the corner";
            }
            compositor.releaseAll();
        }
    }
}

// A buffer the compositor holds is kept, and shown again as it is should
// its scale come back first; released and no longer shown, it goes (and
// its memory with it), so an idle window keeps one buffer.
TEST(SharedPicture, KeepsEachBufferUntilTheCompositorReleasesIt) {
    ShmCompositor compositor;
    DrawablePicture picture = pictureOf(1000, 1000, true);
    auto shared = SharedPicture::share(compositor.shm(), picture);
    ASSERT_TRUE(shared) << shared.error();
    SharedPicture& buffers = **shared;

    ASSERT_EQ(said(whole(buffers, 120)), "replaced");
    wl_buffer* own = buffers.buffer();
    EXPECT_EQ(said(whole(buffers, 120)), "unchanged");
    // 1.25: the same pixels cover fewer units.
    EXPECT_EQ(said(whole(buffers, 150)), "unchanged");
    EXPECT_EQ(buffers.layout().surfaceWidth, 800);
    ASSERT_EQ(said(whole(buffers, 210)), "replaced");
    wl_buffer* padded = buffers.buffer();
    EXPECT_NE(padded, own);
    EXPECT_EQ(compositor.buffers(), 2) << "the held buffer went";

    ASSERT_EQ(said(whole(buffers, 120)), "replaced");
    EXPECT_EQ(buffers.buffer(), own);
    ASSERT_EQ(said(whole(buffers, 210)), "replaced");
    EXPECT_EQ(buffers.buffer(), padded) << "copied again while the copy was held";
    EXPECT_EQ(compositor.buffers(), 2);

    compositor.releaseAll();
    EXPECT_EQ(compositor.buffers(), 1) << "a released buffer was kept";
    EXPECT_EQ(buffers.buffer(), padded);
    ASSERT_EQ(said(whole(buffers, 120)), "replaced");
    EXPECT_EQ(compositor.buffers(), 1) << "the released copy outlived its showing";
}

// A window smaller than the picture is given only the part it shows: a
// buffer of that many pixels, each row where the picture has it (a pixel
// written into the picture shows through), and another such buffer when
// the part shown grows or shrinks; of a padded copy, likewise.
TEST(SharedPicture, CoversOnlyThePartShown) {
    ShmCompositor compositor;
    DrawablePicture picture = pictureOf(1000, 1000, true);
    auto shared = SharedPicture::share(compositor.shm(), picture);
    ASSERT_TRUE(shared) << shared.error();
    SharedPicture& buffers = **shared;
    auto* pixels = reinterpret_cast<std::uint32_t*>(picture.pixels.data());

    struct Step {
        int scale120;
        std::uint32_t shownWidth, shownHeight;
        std::int32_t width, height; // of the buffer
        std::int32_t stride;        // pixels
        bool own;
        const char* outcome;
    };
    const Step steps[] = {
        {120, 640, 480, 640, 480, 1000, true, "replaced"},
        {120, 640, 480, 640, 480, 1000, true, "unchanged"},
        {120, 1280, 480, 1000, 480, 1000, true, "replaced"}, // wider than the picture: all its width
        {120, 300, 200, 300, 200, 1000, true, "replaced"},
        {150, 300, 200, 300, 200, 1000, true, "unchanged"}, // the same pixels at 1.25
        {180, 300, 200, 300, 200, 1002, false, "replaced"}, // 1.5 pads to 1002
        {180, 1002, 1002, 1002, 1002, 1002, false, "replaced"},
        {120, 5000, 5000, 1000, 1000, 1000, true, "replaced"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.shownWidth) + "x" + std::to_string(step.shownHeight) + " shown at " +
                     std::to_string(step.scale120) + "/120");
        ASSERT_EQ(said(buffers.layOut(padToGrid(1000, 1000, step.scale120), step.shownWidth, step.shownHeight)),
                  step.outcome);
        compositor.settle();
        wl_shm_buffer* seen = compositor.seen(buffers.buffer());
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(wl_shm_buffer_get_width(seen), step.width);
        EXPECT_EQ(wl_shm_buffer_get_height(seen), step.height);
        EXPECT_EQ(wl_shm_buffer_get_stride(seen), step.stride * 4);
        const auto* shown = static_cast<const std::uint32_t*>(wl_shm_buffer_get_data(seen));
        // The picture's last pixel in the part shown.
        const std::size_t x = static_cast<std::size_t>(std::min(step.width, 1000) - 1);
        const std::size_t y = static_cast<std::size_t>(std::min(step.height, 1000) - 1);
        const std::size_t stride = static_cast<std::size_t>(step.stride);
        pixels[y * 1000 + x] = 0x12345678u;
        EXPECT_EQ(shown[y * stride + x], step.own ? 0x12345678u : kGrey) << "the picture's last pixel shown";
        pixels[y * 1000 + x] = kGrey;
        if (step.width > 1000) {
            EXPECT_EQ(shown[y * stride + 1000], kWhite) << "right of the picture";
        }
        compositor.releaseAll();
    }
    EXPECT_EQ(compositor.buffers(), 1);
}

} // namespace
} // namespace velquor
