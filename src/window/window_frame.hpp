#pragma once
// The window's toplevel and its frame (title bar, close button): either the
// compositor's own, where it offers to draw one (xdg-decoration), or
// libdecor's, drawn by its plugin where the compositor draws none.

#include "window/wayland_connection.hpp"

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace velquor {

class WindowFrame {
public:
    // What the frame tells the window it frames. Called from libwayland's
    // dispatch; none of them may throw.
    class Owner {
    public:
        // The content size the compositor asks for (a side of 0: the
        // window's own choice for that side); the size the window takes.
        virtual std::pair<int, int> sizeFor(int width, int height) noexcept = 0;
        // The frame has taken that size: the content is to be shown at it.
        virtual void show() noexcept = 0;
        // The compositor (or the close button) closed the window, or took it away.
        virtual void close() noexcept = 0;
        // The compositor will not draw the frame after all: this frame is to
        // be replaced before anything is shown in it.
        virtual void refuseFrame() noexcept = 0;
        // The frame may have added surfaces of its own (a shadow, a title
        // bar) above the content's: the picture and its white are to be put
        // above them again, before the content surface's next commit.
        virtual void raiseContent() noexcept = 0;
        virtual void fail(std::string text) noexcept = 0;

    protected:
        ~Owner() = default;
    };

    virtual ~WindowFrame() = default;

    // What the frame adds to the content area's width and height, in units:
    // the window is that much larger than its content.
    virtual std::pair<int, int> addedSize() const { return {0, 0}; }

    // Waits for the compositor's next events and handles them (the frame's
    // own among them); false once the connection has broken.
    virtual bool dispatch(wl_display* display) { return wl_display_dispatch(display) >= 0; }
};

// The compositor's own frame, where it offers xdg-decoration; nothing is
// loaded for it. A null pointer when the compositor offers none; should it
// answer that the client draws the frame, the owner hears refuseFrame.
std::unique_ptr<WindowFrame> frameByCompositor(WaylandConnection& connection, wl_surface* content,
                                               const std::string& title, WindowFrame::Owner& owner);

// libdecor started ahead, on a thread of its own, where the compositor
// draws no frame: its plugin loads and starts its toolkit there (GTK's
// plugin: some 70 ms of loading libraries, reading the theme and the
// cursors) while the picture is still being decoded. That thread
// dispatches the connection's default queue, so nothing else may use the
// connection until wait() has returned.
class LibdecorStart {
public:
    // Null when no thread could be started: the frame starts libdecor then.
    static std::unique_ptr<LibdecorStart> begin(WaylandConnection& connection) noexcept;
    ~LibdecorStart() { wait(); }
    LibdecorStart(const LibdecorStart&) = delete;
    LibdecorStart& operator=(const LibdecorStart&) = delete;

    // Returns once libdecor has started (or failed to).
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    // The context it made (null when it could not start) and what libdecor
    // said of the compositor meanwhile; after wait().
    Owned<libdecor> takeContext() { return std::move(context_); }
    std::string takeComplaint() { return std::move(complaint_); }

private:
    LibdecorStart() = default;
    Owned<libdecor> context_;
    std::string complaint_;
    std::thread thread_;
};

// libdecor's frame (which still takes the compositor's where it turns out
// to offer one), or why libdecor could not start; with the libdecor
// started ahead where there is one (waited for), else started here.
std::expected<std::unique_ptr<WindowFrame>, std::string> frameByLibdecor(WaylandConnection& connection,
                                                                         wl_surface* content, const std::string& title,
                                                                         WindowFrame::Owner& owner,
                                                                         LibdecorStart* started);

// The app id both give the window.
inline constexpr const char* kAppId = "velquor";

} // namespace velquor
