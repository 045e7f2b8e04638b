/*
 * Runs a headless mutter with its own session bus and PipeWire in a temporary runtime directory,
 * and takes pictures of its one virtual monitor. The constructor starts the processes in order of
 * dependence and waits until mutter answers on the bus. setScale then applies a scale over D-Bus
 * and starts a screen cast, whose PipeWire node it keeps in nodeId_; screen needs that node and
 * has GStreamer read one frame from it. A new scale or the destructor ends the cast, and release
 * takes everything down in a fixed order.
 */
#include "gnome_screen.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fixtures {
namespace {

using namespace std::chrono_literals;

// Generous for a loaded two-core machine (mutter draws with llvmpipe), yet bounded.
constexpr auto kStartTimeout = 30s;
// A frame comes within a second; now and then a capture gets none at all,
// and the next one does.
constexpr auto kFrameTimeout = 5s;

constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kCastStream = "org.gnome.Mutter.ScreenCast.Stream";
// ApplyMonitorsConfig's method that needs no confirmation by the user.
constexpr std::uint32_t kTemporaryConfig = 1;
// RecordMonitor's cursor-mode: no pointer in the frames.
constexpr std::uint32_t kCursorHidden = 0;

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Flushing before the check brings a failed write to light here, while it can still be thrown.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Asks `ready` before looking at the clock, so even a zero timeout gives it one try. The callers'
// conditions also come true when the awaited process has ended, which spares them the full
// timeout; they must therefore ask running() again afterwards.
template <class Ready>
bool waitFor(Ready ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// An error answered over the bus has a name and perhaps a message; otherwise only sd-bus's
// negative errno tells what failed, and strerror wants it positive.
std::string reason(int negativeErrno, const sd_bus_error& error) {
    if (sd_bus_error_is_set(&error)) return std::string(error.name) + ": " + (error.message ? error.message : "");
    return std::string(std::strerror(-negativeErrno));
}

// A Message owns one reference. Strings read from it point into the message, so it must outlive
// them or they must be copied.
struct MessageDelete {
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDelete>;

// sd-bus's error, freed with the caller's scope.
struct BusError {
    sd_bus_error value = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&value); }
};

} // namespace

// The test's own connection to the private bus, and the slot of the one
// signal it waits for.
struct GnomeScreen::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* streamAdded = nullptr;
    ~Bus() {
        // The slot goes before the connection it belongs to. Both calls accept null, so a Bus
        // whose set-up stopped halfway can be destroyed too.
        sd_bus_slot_unref(streamAdded);
        sd_bus_flush_close_unref(bus);
    }
    // The method's answer; throws with mutter's reason when it failed.
    template <class... Args>
    Message call(const char* destination, const std::string& path, const char* interface, const char* method,
                 const char* signature, Args... args) {
        BusError error;
        sd_bus_message* reply = nullptr;
        // The arguments pass through C varargs, where nothing converts them: each must have the
        // type its signature letter asks for, such as const char* for s, double for d and int for
        // b.
        const int r = sd_bus_call_method(bus, destination, path.c_str(), interface, method, &error.value, &reply,
                                         signature, args...);
        if (r < 0) throw std::runtime_error(std::string(method) + ": " + reason(r, error.value));
        return Message(reply);
    }
    // Asks the bus daemon rather than the name itself. A failed call counts as no owner, so that
    // polling just goes on.
    bool hasOwner(const char* name) {
        BusError error;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error.value, &reply, "s", name) < 0)
            return false;
        Message owned(reply);
        // sd-bus stores a D-Bus boolean as an int; a C++ bool would be too small for it.
        int has = 0;
        return sd_bus_message_read(reply, "b", &has) > 0 && has != 0;
    }
};

// Gives 0 when mutter is absent, does not finish in time or prints no "mutter ". atoi stops at the
// first character that is no digit, so "mutter 46.2" gives 46.
int GnomeScreen::mutterVersion() {
    if (!haveProgram("mutter")) return 0;
    ChildProcess version({programPath("mutter"), "--version"}, environmentWithoutDisplay());
    const auto done = version.finish(kStartTimeout);
    if (!done) return 0;
    const auto at = done->out.find("mutter ");
    return at == std::string::npos ? 0 : std::atoi(done->out.c_str() + at + 7);
}

bool GnomeScreen::screenCastInstalled() {
    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "gst-launch-1.0", "gst-inspect-1.0"})
        if (!haveProgram(program)) return false;
    // pipewiresrc is a plugin, not a program, so finding the programs is not enough;
    // gst-inspect-1.0 exits with an error when it does not know the element.
    ChildProcess inspect({programPath("gst-inspect-1.0"), "pipewiresrc"}, environmentWithoutDisplay());
    const auto done = inspect.finish(kStartTimeout);
    return done && done->exited && done->code == 0;
}

// The destructor does not run when a constructor throws, so the catch block must release whatever
// was started by then.
GnomeScreen::GnomeScreen(int width, int height) : width_(width), height_(height) {
    std::string dir = (std::filesystem::temp_directory_path() / "velquor-gnome-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
    ::chmod(dir.c_str(), 0700);
    runtimeDir_ = dir;
    socket_ = "velquor-gnome-" + std::to_string(::getpid());
    try {
        // No animations (see Mutter in display_servers.hpp), and monitors
        // scaled by their framebuffers: fractional scales offered at all.
        const auto settings = runtimeDir_ / "config" / "glib-2.0" / "settings";
        std::filesystem::create_directories(settings);
        writeFile(settings / "keyfile", "[org/gnome/desktop/interface]\nenable-animations=false\n\n"
                                        "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n");
        // A session bus with no service directories: nothing installed is
        // ever started on it.
        writeFile(runtimeDir_ / "bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
                      (runtimeDir_ / "bus").string() +
                      "</listen>\n  <auth>EXTERNAL</auth>\n"
                      "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                      "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");

        Environment env = environmentWithoutDisplay();
        // --nofork keeps the daemon a direct child that can be stopped, and --print-address=1
        // sends its address to standard output.
        busDaemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{programPath("dbus-daemon"), "--nofork", "--nopidfile", "--print-address=1",
                                     "--config-file=" + (runtimeDir_ / "bus.conf").string()},
            env);
        // The printed line serves twice: it shows that the daemon is up, and it is the address for
        // the children and for the test's own connection.
        const auto address = busDaemon_->readLine(kStartTimeout);
        if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start: " + busDaemon_->err());

        // From here on the children use the private directory for their sockets and settings, so
        // these variables must be set before pipewire, wireplumber and mutter start.
        env["XDG_RUNTIME_DIR"] = runtimeDir_.string();
        env["XDG_CONFIG_HOME"] = (runtimeDir_ / "config").string();
        env["HOME"] = runtimeDir_.string();
        env["DBUS_SESSION_BUS_ADDRESS"] = *address;
        // Has GSettings read the keyfile written above, which it finds through XDG_CONFIG_HOME.
        env["GSETTINGS_BACKEND"] = "keyfile";
        pipewire_ = std::make_unique<ChildProcess>(std::vector<std::string>{programPath("pipewire")}, env);
        // The wait ends with the socket or with the process; running() then tells the two apart.
        if (!waitFor([&] { return std::filesystem::exists(runtimeDir_ / "pipewire-0") || !pipewire_->running(); },
                     kStartTimeout) ||
            !pipewire_->running())
            throw std::runtime_error("pipewire did not start: " + pipewire_->err());
        // Nothing is awaited here; whether it is still running is asked once mutter is up.
        wireplumber_ = std::make_unique<ChildProcess>(std::vector<std::string>{programPath("wireplumber")}, env);

        env["MUTTER_DEBUG_DISABLE_ANIMATIONS"] = "1";
        // The virtual monitor's size becomes the mode that setScale looks for.
        mutter_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{programPath("mutter"), "--headless", "--wayland", "--no-x11",
                                     "--wayland-display=" + socket_,
                                     "--virtual-monitor=" + std::to_string(width) + "x" + std::to_string(height)},
            env);

        bus_ = std::make_unique<Bus>();
        // Connects to the printed address instead of the one in this process's environment. Being
        // a bus client makes sd-bus send the opening Hello, without which the daemon accepts no
        // other calls.
        if (sd_bus_new(&bus_->bus) < 0 || sd_bus_set_address(bus_->bus, address->c_str()) < 0 ||
            sd_bus_set_bus_client(bus_->bus, 1) < 0 || sd_bus_start(bus_->bus) < 0)
            throw std::runtime_error("cannot reach the private session bus");
        // Ready means the Wayland socket and both bus names, since setScale calls both services
        // without waiting for them.
        if (!waitFor(
                [&] {
                    return !mutter_->running() || (std::filesystem::exists(runtimeDir_ / socket_) &&
                                                   bus_->hasOwner(kDisplayConfig) && bus_->hasOwner(kScreenCast));
                },
                kStartTimeout) ||
            !mutter_->running())
            throw std::runtime_error("mutter did not start: " + mutter_->err());
        if (!wireplumber_->running()) throw std::runtime_error("wireplumber ended: " + wireplumber_->err());
    } catch (...) {
        // With no grace, release skips the orderly stop and goes straight to destroying mutter_.
        release(0ms);
        throw;
    }
}

// Also works on a half-built screen: resetting a null pointer does nothing, and mutter_ is tested
// before use. The directory goes last, when the processes using it have been released.
void GnomeScreen::release(std::chrono::milliseconds mutterGrace) {
    bus_.reset();
    // The compositor first, its PipeWire and bus after it.
    if (mutter_ && mutterGrace > 0ms) mutter_->stop(mutterGrace);
    mutter_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    busDaemon_.reset();
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir_, ec);
}

GnomeScreen::~GnomeScreen() {
    try {
        // Needs bus_, so it comes before release; its call can throw, which must not leave a
        // destructor.
        stopCast();
    } catch (const std::exception&) {
        // mutter gone already: its sessions with it
    }
    release(5s);
}

bool GnomeScreen::running() { return mutter_ && mutter_->running(); }

// Does nothing without a session, so it may be called repeatedly. The members are cleared before
// the call, so even when Stop throws, screen sees that there is no cast.
void GnomeScreen::stopCast() {
    if (castSession_.empty()) return;
    const std::string session = std::exchange(castSession_, {});
    nodeId_ = 0;
    // Dropping the slot ends the signal match; the call returns null, which clears the pointer in
    // the same step.
    bus_->streamAdded = sd_bus_slot_unref(bus_->streamAdded);
    bus_->call(kScreenCast, session, kCastSession, "Stop", "");
}

void GnomeScreen::setScale(double wanted) {
    // Ending the old cast sets nodeId_ to 0, so the wait at the end cannot mistake the old node
    // for the new one.
    stopCast();
    // The monitor, its mode, and the scales that mode supports, from
    // GetCurrentState: (u a((ssss)a(siiddada{sv})a{sv}) a(iiduba(ssss)a{sv}) a{sv}).
    Message state = bus_->call(kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState", "");
    sd_bus_message* m = state.get();
    // mutter's number for this state of the monitors, which ApplyMonitorsConfig must give back; a
    // stale one is refused.
    std::uint32_t serial = 0;
    std::vector<double> scales;
    // Each read depends on `ok`, so nothing more is read after a failure. Only the first monitor
    // of the array is entered.
    bool ok = sd_bus_message_read(m, "u", &serial) > 0 &&
              sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})") > 0 &&
              sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}") > 0;
    const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serialText = nullptr;
    ok = ok && sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serialText) > 0 &&
         sd_bus_message_enter_container(m, 'a', "(siiddada{sv})") > 0;
    std::string mode;
    // Entering returns 0 at the end of the array, which ends the loop with `ok` still true.
    while (ok && sd_bus_message_enter_container(m, 'r', "siiddada{sv}") > 0) {
        const char* id = nullptr;
        std::int32_t modeWidth = 0, modeHeight = 0;
        double refresh = 0, preferred = 0;
        ok = sd_bus_message_read(m, "siidd", &id, &modeWidth, &modeHeight, &refresh, &preferred) > 0 &&
             sd_bus_message_enter_container(m, 'a', "d") > 0;
        std::vector<double> supported;
        for (double s = 0; ok && sd_bus_message_read(m, "d", &s) > 0;) supported.push_back(s);
        // A container cannot be left with unread content, so the properties are skipped before the
        // mode's struct is closed.
        ok = ok && sd_bus_message_exit_container(m) >= 0 && sd_bus_message_skip(m, "a{sv}") >= 0 &&
             sd_bus_message_exit_container(m) >= 0;
        // The first mode of the right size is taken together with its own scales; later ones are
        // still read but ignored.
        if (ok && mode.empty() && modeWidth == width_ && modeHeight == height_) {
            mode = id;
            scales = std::move(supported);
        }
    }
    if (!ok || mode.empty() || connector == nullptr)
        throw std::runtime_error("GetCurrentState: no monitor of " + std::to_string(width_) + "x" +
                                 std::to_string(height_) + " pixels");
    connector_ = connector;
    mode_ = mode;
    // Picks the nearest scale: for a wanted 1.5 among 1, 1.25, 1.5 and 1.75 the distance falls
    // from 1.5 to 0.5, 0.25 and 0, and 1.75 does not beat that. mutter's own value is passed on,
    // not the wanted one.
    double scale = 0;
    for (const double s : scales)
        if (std::abs(s - wanted) < std::abs(scale - wanted)) scale = s;
    // The tolerance lets 1.33 find 1.3333, which is 0.0033 away.
    if (std::abs(scale - wanted) > 0.01)
        throw std::runtime_error("mutter supports no scale near " + std::to_string(wanted) + " at " + mode_);

    // One logical monitor at (0, 0), primary, not rotated: a(iiduba(ssa{sv})).
    bus_->call(kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "ApplyMonitorsConfig", "uua(iiduba(ssa{sv}))a{sv}",
               serial, kTemporaryConfig, 1u, std::int32_t{0}, std::int32_t{0}, scale, std::uint32_t{0}, 1, 1u,
               connector_.c_str(), mode_.c_str(), 0u, 0u);

    // The monitor's screen cast, its PipeWire node told by a signal once it starts.
    Message session = bus_->call(kScreenCast, kScreenCastPath, kScreenCast, "CreateSession", "a{sv}", 0u);
    const char* sessionPath = nullptr;
    if (sd_bus_message_read(session.get(), "o", &sessionPath) <= 0)
        throw std::runtime_error("CreateSession: no session");
    // Copied because sessionPath points into the reply, and kept at once so that stopCast can end
    // the session if a later step throws.
    castSession_ = sessionPath;
    // The dictionary goes as varargs: one entry, its key, the variant's type and its value.
    Message stream = bus_->call(kScreenCast, castSession_, kCastSession, "RecordMonitor", "sa{sv}", connector_.c_str(),
                                1u, "cursor-mode", "u", kCursorHidden);
    const char* streamPath = nullptr;
    if (sd_bus_message_read(stream.get(), "o", &streamPath) <= 0) throw std::runtime_error("RecordMonitor: no stream");
    // Without captures the lambda converts to the C callback sd-bus takes. It writes through
    // `data`, here &nodeId_, so this object must stay in place while the match lives.
    const auto added = [](sd_bus_message* signal, void* data, sd_bus_error*) noexcept -> int {
        std::uint32_t node = 0;
        if (sd_bus_message_read(signal, "u", &node) > 0) *static_cast<unsigned*>(data) = node;
        return 0;
    };
    // Must be in place before Start, or the signal could come with nobody listening.
    if (sd_bus_match_signal(bus_->bus, &bus_->streamAdded, nullptr, streamPath, kCastStream, "PipeWireStreamAdded",
                            added, &nodeId_) < 0)
        throw std::runtime_error("cannot listen for the screen cast's stream");
    bus_->call(kScreenCast, castSession_, kCastSession, "Start", "");
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // Processing runs the callback above. A positive result may mean more is queued, so it goes
    // round again before sleeping; the wait is in microseconds, 0.1 s, to check the deadline
    // regularly.
    while (nodeId_ == 0) {
        const int r = sd_bus_process(bus_->bus, nullptr);
        if (r < 0) throw std::runtime_error("the private session bus broke");
        if (r > 0) continue;
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("mutter's screen cast never started: " + mutter_->err());
        sd_bus_wait(bus_->bus, 100'000);
    }
}

// Failures give an empty picture and a text in problem_ instead of an exception, so a caller can
// simply try again.
Picture GnomeScreen::screen() {
    problem_.clear();
    if (nodeId_ == 0) {
        problem_ = "no screen cast (setScale first)";
        return {};
    }
    // RGB, rows of 3 x width bytes padded to 4, as GStreamer lays raw video out.
    Environment env = environmentWithoutDisplay();
    env["XDG_RUNTIME_DIR"] = runtimeDir_.string();
    // num-buffers=1 ends the pipeline after one frame, and -q keeps GStreamer's messages out of
    // standard output, where fdsink writes the pixels.
    ChildProcess gst({programPath("gst-launch-1.0"), "-q", "pipewiresrc", "path=" + std::to_string(nodeId_),
                      "num-buffers=1", "!", "videoconvert", "!", "video/x-raw,format=RGB", "!", "fdsink", "fd=1"},
                     env);
    const auto done = gst.finish(kFrameTimeout);
    if (!done || !done->exited || done->code != 0) {
        problem_ = "gst-launch-1.0 took no frame: " + (done ? done->err : std::string("it ran too long"));
        return {};
    }
    // Rounds up to a multiple of 4: a width of 1001 makes 3003 bytes, so rows of 3004.
    const std::size_t stride = (std::size_t{3} * width_ + 3) / 4 * 4;
    // The loop below indexes by this size, so any other length is refused first.
    if (done->out.size() != stride * height_) {
        problem_ = "a frame of " + std::to_string(done->out.size()) + " bytes, not " + std::to_string(width_) + "x" +
                   std::to_string(height_) + " pixels";
        return {};
    }
    Picture picture;
    picture.width = width_;
    picture.height = height_;
    picture.pixels.reserve(std::size_t{1} * width_ * height_);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            // Starts each row at its stride, which steps over the padding of the row before.
            const char* p = done->out.data() + stride * y + std::size_t{3} * x;
            picture.pixels.push_back(
                {static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]), static_cast<std::uint8_t>(p[2])});
        }
    return picture;
}

} // namespace fixtures
