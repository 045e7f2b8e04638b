#pragma once
// GNOME's compositor as it runs a HiDPI desktop, for the window tests:
// mutter on its headless backend with one virtual monitor, monitors scaled
// by their framebuffers (the experimental feature scale-monitor-framebuffer,
// which GNOME's fractional scales need), its scale set through
// org.gnome.Mutter.DisplayConfig and its physical pixels read back through
// org.gnome.Mutter.ScreenCast: a monitor stream that PipeWire carries, one
// frame of it taken by GStreamer's pipewiresrc at a time.
//
// A session bus, PipeWire and WirePlumber of its own come with it, all in
// one private XDG_RUNTIME_DIR, each stopped by its pid when let go of.

#include "child_process.hpp"
#include "x11_probe.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace fixtures {

class GnomeScreen {
public:
    // The major version of the mutter installed ("mutter 48.4"), 0 when
    // there is none.
    static int mutterVersion();
    // Whether what it needs besides mutter is installed: dbus-daemon,
    // pipewire, wireplumber, gst-launch-1.0 with pipewiresrc.
    static bool screenCastInstalled();

    // The monitor is width x height pixels; throws std::runtime_error with
    // the reason when something did not start.
    GnomeScreen(int width, int height);
    ~GnomeScreen();
    GnomeScreen(const GnomeScreen&) = delete;
    GnomeScreen& operator=(const GnomeScreen&) = delete;

    const std::string& socket() const { return socket_; }
    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }
    bool running();

    // The monitor at this scale (the supported one nearest it), its screen
    // cast started anew; throws std::runtime_error when mutter refuses.
    void setScale(double scale);
    // One frame of the monitor's pixels, width x height; an empty picture
    // when none came (the reason in lastProblem()).
    Picture screen();
    const std::string& lastProblem() const { return problem_; }

private:
    struct Bus;
    void stopCast();
    // The bus client, then the compositor, its PipeWire and bus, and the
    // runtime directory: whatever of them was started.
    void release(std::chrono::milliseconds mutterGrace);

    int width_, height_;
    std::filesystem::path runtimeDir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> busDaemon_, pipewire_, wireplumber_, mutter_;
    std::unique_ptr<Bus> bus_;
    std::string connector_, mode_;
    std::string castSession_;
    unsigned nodeId_ = 0;
    std::string problem_;
};

} // namespace fixtures
