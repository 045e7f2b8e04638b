// Which display server the environment chooses, and the runtime directory
// scan that is its last resort.
#include "common/display_choice.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using velquor::DisplayChoice;
using velquor::DisplayEnvironment;
using velquor::DisplayServer;

// A unix socket bound at `path`; listening when `live`, else closed again
// with its file left behind, as a compositor that has gone leaves it.
class SocketFile {
public:
    // bind() creates the file and close() does not remove it. A socket that is not live therefore
    // stays visible in the directory, but connecting to it is refused.
    SocketFile(const std::filesystem::path& path, bool live) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
        if (live) {
            EXPECT_EQ(::listen(fd_, 4), 0);
        } else {
            ::close(fd_);
            // Marks the descriptor as closed. Otherwise the destructor would close that number
            // again, and by then it may belong to another file.
            fd_ = -1;
        }
    }
    ~SocketFile() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

// A runtime directory as a Wayland session leaves it: a compositor gone
// (wayland-0), one running (wayland-1), their lock files.
class RuntimeDirectory {
public:
    // The lock files share the "wayland-" prefix with the sockets, so a scan that goes by prefix
    // alone would meet them too.
    RuntimeDirectory() : dead_(dir_.path() / "wayland-0", false), live_(dir_.path() / "wayland-1", true) {
        std::ofstream(dir_.path() / "wayland-0.lock");
        std::ofstream(dir_.path() / "wayland-1.lock");
    }
    std::string path() const { return dir_.path().string(); }

private:
    // Declared first, so that the directory exists before the sockets are bound in it and is
    // removed only after they are closed.
    fixtures::TempDir dir_;
    SocketFile dead_;
    SocketFile live_;
};

TEST(DisplayChoice, FollowsTheEnvironmentAndScansOnlyWhenNothingIsNamed) {
    const RuntimeDirectory runtime;
    struct Case {
        const char* what;
        DisplayEnvironment env;
        DisplayChoice choice;
        bool scanned;
    };
    // The fields are the server, the name of a socket found by scanning, and whether the X display
    // is on another host. The name stays empty when the environment itself decides.
    const DisplayChoice wayland{DisplayServer::wayland, "", false};
    const DisplayChoice x11{DisplayServer::x11, "", false};
    const std::string dir = runtime.path();
    // The environment's fields are WAYLAND_DISPLAY, WAYLAND_SOCKET, DISPLAY and the runtime
    // directory. Text before the colon makes a display remote, as in "workstation:0", except for
    // "unix" and for a socket path. In the last case the scan is still called, with an empty
    // directory name, and X11 is the answer when it finds nothing.
    const Case cases[] = {
        {"WAYLAND_DISPLAY and DISPLAY (XWayland)", {"wayland-1", "", ":0", dir}, wayland, false},
        {"WAYLAND_SOCKET handed over", {"", "5", "", dir}, wayland, false},
        {"DISPLAY and a live compositor's socket in the runtime directory", {"", "", ":0", dir}, x11, false},
        {"WAYLAND_DISPLAY set empty to ask for X11", {"", "", ":1", dir}, x11, false},
        {"ssh -X: a forwarded DISPLAY beside the desktop's compositor",
         {"", "", "localhost:10.0", dir},
         {DisplayServer::x11, "", true},
         false},
        {"DISPLAY on another host", {"", "", "workstation:0", dir}, {DisplayServer::x11, "", true}, false},
        {"DISPLAY through a unix socket, named", {"", "", "unix:0.0", dir}, x11, false},
        {"DISPLAY as a socket path", {"", "", "/tmp/.X11-unix/X0", dir}, x11, false},
        {"nothing named: the live socket of the runtime directory",
         {"", "", "", dir},
         {DisplayServer::wayland, "wayland-1", false},
         true},
        {"nothing named, no runtime directory", {"", "", "", ""}, x11, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool scanned = false;
        // Wraps the real scan to note whether it was called. A needless scan would not always
        // change the choice, so it is checked separately.
        const DisplayChoice choice = velquor::chooseDisplay(c.env, [&](const std::string& runtimeDir) {
            scanned = true;
            return velquor::firstLiveWaylandSocket(runtimeDir);
        });
        EXPECT_EQ(choice.server, c.choice.server);
        EXPECT_EQ(choice.scannedSocket, c.choice.scannedSocket);
        EXPECT_EQ(choice.remoteX11, c.choice.remoteX11);
        EXPECT_EQ(scanned, c.scanned);
    }
}

TEST(DisplayChoice, ScanPassesOverSocketsNoCompositorListensOn) {
    fixtures::TempDir dir;
    const SocketFile dead(dir.path() / "wayland-0", false);
    std::ofstream(dir.path() / "wayland-2"); // a plain file, not a socket
    // Neither the abandoned socket nor the plain file counts, although both have fitting names.
    EXPECT_EQ(velquor::firstLiveWaylandSocket(dir.path().string()), std::nullopt);
    // Added after the first check, so the same directory gives both answers and the scan has to
    // get past the two unusable entries.
    const SocketFile live(dir.path() / "wayland-3", true);
    EXPECT_EQ(velquor::firstLiveWaylandSocket(dir.path().string()), "wayland-3");
}

} // namespace
