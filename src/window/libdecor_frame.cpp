// The window's toplevel through libdecor: its plugin draws the title bar and
// close button where the compositor draws no frame (GNOME, Weston).
#include "window/window_frame.hpp"

#include <libdecor.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <tuple>

#include <poll.h>

namespace velquor {
namespace {

// Where libdecor's complaints go on the thread starting it ahead, before
// any frame exists; elsewhere they go to the window's frame.
thread_local std::string* startComplaint = nullptr;

class LibdecorFrame final : public WindowFrame {
public:
    LibdecorFrame(WaylandConnection& connection, Owner& owner) : connection_(connection), owner_(owner) {
        current = this;
    }
    ~LibdecorFrame() override {
        frame_.reset();
        decorations_.reset();
        current = nullptr;
    }

    std::expected<void, std::string> start(wl_surface* content, const std::string& title, LibdecorStart* started) {
        content_ = content;
        if (started != nullptr) {
            started->wait();
            decorations_ = started->takeContext();
            const std::string said = started->takeComplaint();
            if (!decorations_)
                return std::unexpected("libdecor_new: " + (said.empty() ? connection_.breakage() : said));
            if (!said.empty()) fail(said);
        } else {
            decorations_.reset(libdecor_new(connection_.display(), &decorationsInterface));
            if (!decorations_) return std::unexpected("libdecor_new: " + connection_.breakage());
        }
        frame_.reset(libdecor_decorate(decorations_.get(), content, &frameInterface, this));
        if (!frame_) return std::unexpected("libdecor_decorate: " + connection_.breakage());
        libdecor_frame_set_app_id(frame_.get(), kAppId);
        libdecor_frame_set_title(frame_.get(), title.c_str());
        libdecor_frame_map(frame_.get());
        return {};
    }

    // libdecor says where the content lies in the window (below the title
    // bar, in from the left edge); its plugins frame both sides alike and
    // add nothing below it.
    std::pair<int, int> addedSize() const override {
        int left = 0, top = 0;
        libdecor_frame_translate_coordinate(frame_.get(), 0, 0, &left, &top);
        return {2 * left, top};
    }

    // libdecor serves its frame in its own dispatch (its GTK plugin runs a
    // main loop of its own there), woken by the descriptor it names.
    bool dispatch(wl_display* display) override {
        if (wl_display_flush(display) < 0 && errno != EAGAIN) return false;
        pollfd p{libdecor_get_fd(decorations_.get()), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        // A compositor gone is found out on this connection, before libdecor
        // dispatches: the GTK plugin's dispatch runs GDK's loop, whose own
        // connection's hang-up ends the process there and then, with a line
        // of GDK's rather than ours.
        if ((p.revents & (POLLHUP | POLLERR)) != 0 && wl_display_roundtrip(display) < 0) return false;
        if (libdecor_dispatch(decorations_.get(), 0) < 0) return false;
        return wl_display_get_error(display) == 0;
    }

private:
    static void commit(libdecor_frame* frame, int width, int height, libdecor_configuration* configuration) {
        libdecor_state* state = libdecor_state_new(width, height);
        libdecor_frame_commit(frame, state, configuration);
        libdecor_state_free(state);
    }

    void fail(const std::string& said) { owner_.fail("Wayland-композитор " + connection_.name() + ": " + said); }

    friend class velquor::LibdecorStart;
    static libdecor_interface decorationsInterface;
    static libdecor_frame_interface frameInterface;
    // libdecor's error callback carries no pointer of ours; one window per process.
    static std::atomic<LibdecorFrame*> current;

    WaylandConnection& connection_;
    Owner& owner_;
    wl_surface* content_ = nullptr;
    Owned<libdecor> decorations_;
    Owned<libdecor_frame> frame_; // destroyed first
};

std::atomic<LibdecorFrame*> LibdecorFrame::current = nullptr;

libdecor_interface LibdecorFrame::decorationsInterface = {
    .error =
        [](libdecor*, libdecor_error, const char* message) noexcept {
            const std::string said = message ? message : "libdecor";
            if (startComplaint != nullptr) {
                if (startComplaint->empty()) *startComplaint = said;
            } else if (LibdecorFrame* frame = current) {
                frame->fail(said);
            }
        },
    .reserved0 = nullptr,
    .reserved1 = nullptr,
    .reserved2 = nullptr,
    .reserved3 = nullptr,
    .reserved4 = nullptr,
    .reserved5 = nullptr,
    .reserved6 = nullptr,
    .reserved7 = nullptr,
    .reserved8 = nullptr,
    .reserved9 = nullptr,
};

libdecor_frame_interface LibdecorFrame::frameInterface = {
    .configure =
        [](libdecor_frame* frame, libdecor_configuration* configuration, void* data) noexcept {
            auto& self = *static_cast<LibdecorFrame*>(data);
            // libdecor (0.1 and 0.2) gives no content size when either side is
            // left to the window: both are then the window's choice.
            int width = 0, height = 0;
            if (!libdecor_configuration_get_content_size(configuration, frame, &width, &height)) width = height = 0;
            auto [taken, takenHeight] = self.owner_.sizeFor(width, height);
            commit(frame, taken, takenHeight, configuration);
            // The plugin knows its title bar's height only once it has drawn
            // it, in that commit: a size of the window's own choice is chosen
            // again knowing what the frame adds (under mutter, to fit the work
            // area), before the content shows it.
            if (width == 0 || height == 0) {
                const std::pair again = self.owner_.sizeFor(width, height);
                if (again != std::pair{taken, takenHeight}) {
                    std::tie(taken, takenHeight) = again;
                    commit(frame, taken, takenHeight, nullptr);
                }
            }
            // A plugin learns how small its title bar can be only once it draws
            // it, in that commit (GTK's header bar has a least width), and then
            // asks for a least content size: the content takes it, as it would
            // from the compositor, rather than leave the frame wider than itself
            // and its close button beyond it.
            int leastWidth = 0, leastHeight = 0;
            libdecor_frame_get_min_content_size(frame, &leastWidth, &leastHeight);
            if (taken < leastWidth || takenHeight < leastHeight) {
                std::tie(taken, takenHeight) =
                    self.owner_.sizeFor(std::max(taken, leastWidth), std::max(takenHeight, leastHeight));
                commit(frame, taken, takenHeight, nullptr);
            }
            // The plugin makes its surfaces in those commits, as children of
            // the content surface, each new one above every sibling.
            self.owner_.raiseContent();
            self.owner_.show();
        },
    .close = [](libdecor_frame*, void* data) noexcept { static_cast<LibdecorFrame*>(data)->owner_.close(); },
    // libdecor changed the frame alone (perhaps with a surface made anew):
    // the content surface commits it.
    .commit =
        [](libdecor_frame*, void* data) noexcept {
            auto& self = *static_cast<LibdecorFrame*>(data);
            self.owner_.raiseContent();
            wl_surface_commit(self.content_);
        },
    .dismiss_popup = [](libdecor_frame*, const char*, void*) noexcept {},
    .reserved0 = nullptr,
    .reserved1 = nullptr,
    .reserved2 = nullptr,
    .reserved3 = nullptr,
    .reserved4 = nullptr,
    .reserved5 = nullptr,
    .reserved6 = nullptr,
    .reserved7 = nullptr,
    .reserved8 = nullptr,
    .reserved9 = nullptr,
};

} // namespace

std::unique_ptr<LibdecorStart> LibdecorStart::begin(WaylandConnection& connection) noexcept {
    try {
        std::unique_ptr<LibdecorStart> start(new LibdecorStart());
        libdecor_interface* interface = &LibdecorFrame::decorationsInterface;
        start->thread_ = std::thread([made = start.get(), display = connection.display(), interface] {
            startComplaint = &made->complaint_;
            made->context_.reset(libdecor_new(display, interface));
            startComplaint = nullptr;
        });
        return start;
    } catch (const std::exception&) {
        return nullptr; // no memory, or no thread
    }
}

std::expected<std::unique_ptr<WindowFrame>, std::string> frameByLibdecor(WaylandConnection& connection,
                                                                         wl_surface* content, const std::string& title,
                                                                         WindowFrame::Owner& owner,
                                                                         LibdecorStart* started) {
    auto frame = std::make_unique<LibdecorFrame>(connection, owner);
    if (auto made = frame->start(content, title, started); !made) return std::unexpected(made.error());
    return frame;
}

} // namespace velquor
