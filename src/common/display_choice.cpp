/*
 * Picks the display server from a snapshot of four environment variables.
 * DisplayEnvironment::current() takes the snapshot and chooseDisplay() tests it in order of
 * precedence, leaving the file system and sockets to the scan it is given. The default scan tests
 * a compositor by connecting to its socket and hanging up at once, so its answer holds for that
 * moment only.
 */
#include "common/display_choice.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velquor {
namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool accepts(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socketPath.string();
    // The terminating zero must fit too: where sun_path has 108 bytes, as on Linux, a path of 107
    // is the longest taken.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// X11's display names are [host]":"number["."screen]; no host, "unix", or
// a socket path is this machine's server, anything else one over TCP (ssh
// forwards X to "localhost:10" and up).
bool namesRemoteHost(const std::string& display) {
    if (display.starts_with('/')) return false;
    // The last colon, as an IPv6 host has colons of its own: "localhost:10.0" gives the host
    // "localhost", ":0" an empty one.
    const std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    return !host.empty() && host != "unix";
}

} // namespace

DisplayEnvironment DisplayEnvironment::current() {
    return {variable("WAYLAND_DISPLAY"), variable("WAYLAND_SOCKET"), variable("DISPLAY"), variable("XDG_RUNTIME_DIR")};
}

std::optional<std::string> firstLiveWaylandSocket(const std::string& runtimeDir) {
    if (runtimeDir.empty()) return std::nullopt;
    std::vector<std::string> names;
    std::error_code ec;
    // Given ec, a directory that cannot be opened yields no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(runtimeDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("wayland-") || name.ends_with(".lock")) continue;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) names.push_back(name);
    }
    // Byte order, not numeric: "wayland-10" is tried before "wayland-2".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        if (accepts(std::filesystem::path(runtimeDir) / name)) return name;
    return std::nullopt;
}

DisplayChoice chooseDisplay(const DisplayEnvironment& env, const WaylandScan& scan) {
    if (!env.waylandSocket.empty() || !env.waylandDisplay.empty()) return {DisplayServer::wayland, "", false};
    if (!env.display.empty()) return {DisplayServer::x11, "", namesRemoteHost(env.display)};
    if (auto found = scan(env.runtimeDir)) return {DisplayServer::wayland, std::move(*found), false};
    return {DisplayServer::x11, "", false};
}

} // namespace velquor
