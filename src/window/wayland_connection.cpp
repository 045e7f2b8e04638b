/*
 * Connects to a Wayland compositor, binds the globals the window uses and words the errors when
 * that fails. Opening picks a socket, then two roundtrips run the registry callbacks, which fill a
 * WaylandGlobals object shared with the connection. Only after them is a null global taken as
 * absent. On mutter a work area probe is sent early and its answer collected on the first request
 * for it. Error texts draw on the display's error state and on the last libwayland message, kept
 * in a static buffer.
 */
#include "window/wayland_connection.hpp"

#include "common/error_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velquor {
namespace {

// libwayland writes its complaints (a missing runtime directory, the text
// of a protocol error) to standard error, beside the one report line. The
// last one is kept here instead, for the report to quote.
char lastComplaint[512];

// Each message overwrites the one before; vsnprintf cuts it to 511 characters and always ends it
// with a zero byte.
void keepComplaint(const char* format, va_list args) {
    std::vsnprintf(lastComplaint, sizeof lastComplaint, format, args);
}

// Trailing newlines and spaces are dropped so that the text can end a one-line report.
std::string complaint() {
    std::string text = lastComplaint;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Binding a version above the offered one is a protocol error, so the lower of the two is used:
// with 4 wanted, an offer of 6 binds 4 and an offer of 3 binds 3.
template <class T>
T* bind(wl_registry* registry, std::uint32_t name, const wl_interface& interface, std::uint32_t offered,
        std::uint32_t wanted) noexcept {
    return static_cast<T*>(wl_registry_bind(registry, name, &interface, std::min(offered, wanted)));
}

// A client that leaves pings unanswered may be treated as unresponsive, so the serial is sent
// straight back whenever events are dispatched.
const xdg_wm_base_listener kShellListener = {
    .ping = [](void*, xdg_wm_base* shell, std::uint32_t serial) noexcept { xdg_wm_base_pong(shell, serial); },
};

// Called once for each global, during the first roundtrip and again for globals that appear later,
// such as a newly connected output. Interfaces not named here are ignored.
void announce(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t version) noexcept {
    auto& g = *static_cast<WaylandGlobals*>(data);
    const std::string_view offered = interface;
    if (offered == wl_compositor_interface.name)
        g.compositor.reset(bind<wl_compositor>(registry, name, wl_compositor_interface, version, 4));
    else if (offered == wl_subcompositor_interface.name)
        g.subcompositor.reset(bind<wl_subcompositor>(registry, name, wl_subcompositor_interface, version, 1));
    else if (offered == wl_shm_interface.name) g.shm.reset(bind<wl_shm>(registry, name, wl_shm_interface, version, 1));
    else if (offered == xdg_wm_base_interface.name) {
        // The listener is attached right after binding, before another dispatch could deliver a
        // ping.
        g.shell.reset(bind<xdg_wm_base>(registry, name, xdg_wm_base_interface, version, 5));
        xdg_wm_base_add_listener(g.shell.get(), &kShellListener, nullptr);
    } else if (offered == zxdg_decoration_manager_v1_interface.name)
        g.decorations.reset(
            bind<zxdg_decoration_manager_v1>(registry, name, zxdg_decoration_manager_v1_interface, version, 1));
    else if (offered == wp_viewporter_interface.name)
        g.viewporter.reset(bind<wp_viewporter>(registry, name, wp_viewporter_interface, version, 1));
    else if (offered == wp_fractional_scale_manager_v1_interface.name)
        g.fractionalScale.reset(
            bind<wp_fractional_scale_manager_v1>(registry, name, wp_fractional_scale_manager_v1_interface, version, 1));
    else if (offered == zxdg_output_manager_v1_interface.name) {
        // Version 2 and later announce a description's end with wl_output.done.
        g.outputDescriptions.reset(
            bind<zxdg_output_manager_v1>(registry, name, zxdg_output_manager_v1_interface, version, 3));
        // The manager and the outputs can be announced in either order, so g.outputs is told of
        // the manager here and of each output in the next branch.
        g.outputs.describeWith(g.outputDescriptions.get());
    } else if (offered == wl_output_interface.name) g.outputs.add(registry, name, version);
    else if (offered == "gtk_shell1") g.mutter = true;
}

// The event carries only the global's number, not its interface, so every removal is passed on to
// the outputs.
void withdraw(void* data, wl_registry*, std::uint32_t name) noexcept {
    static_cast<WaylandGlobals*>(data)->outputs.remove(name);
}

const wl_registry_listener kRegistryListener = {.global = announce, .global_remove = withdraw};

// Joins the interface names of the checked globals that are null, for example "wl_shm,
// wp_viewporter"; an empty string lets open() go on.
std::string missing(const WaylandGlobals& g) {
    std::string list;
    const auto note = [&list](bool present, const char* what) {
        if (present) return;
        if (!list.empty()) list += ", ";
        list += what;
    };
    note(g.compositor != nullptr, wl_compositor_interface.name);
    note(g.subcompositor != nullptr, wl_subcompositor_interface.name);
    note(g.shm != nullptr, wl_shm_interface.name);
    note(g.viewporter != nullptr, wp_viewporter_interface.name);
    return list;
}

} // namespace

// Tries WAYLAND_SOCKET, then WAYLAND_DISPLAY, then the scanned socket; a variable set to an empty
// string counts as unset. A failed choice is reported and the next one is not tried. Returning
// early destroys the partly built connection.
std::expected<std::unique_ptr<WaylandConnection>, std::string>
WaylandConnection::open(const std::string& scannedSocket) {
    wl_log_set_handler_client(keepComplaint);
    const char* passed = std::getenv("WAYLAND_SOCKET");
    const char* named = std::getenv("WAYLAND_DISPLAY");
    std::unique_ptr<WaylandConnection> connection(new WaylandConnection());
    if (passed != nullptr && *passed != '\0') {
        // A socket handed over by the program that started this one.
        connection->name_ = std::string("WAYLAND_SOCKET=") + passed;
        // With WAYLAND_SOCKET set, libwayland takes the descriptor from it and removes the
        // variable from the environment, so name_ has been copied before this call.
        connection->display_.reset(wl_display_connect(nullptr));
        if (!connection->display_)
            return std::unexpected("нет соединения с Wayland-композитором через " + connection->name_ + ": " +
                                   systemReason(errno));
    } else if (named != nullptr && *named != '\0') {
        connection->name_ = named;
        connection->display_.reset(wl_display_connect(named));
        if (!connection->display_) {
            // Kept before the calls below can overwrite errno.
            const int error = errno;
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            // A relative name such as wayland-0 is looked up in XDG_RUNTIME_DIR, while an absolute
            // path does not need it. That cause gets its own text, being clearer than the system's
            // reason.
            if (*named != '/' && (runtime == nullptr || *runtime == '\0'))
                return std::unexpected("нет соединения с Wayland-композитором " + connection->name_ +
                                       ": XDG_RUNTIME_DIR не задан");
            return std::unexpected("нет соединения с Wayland-композитором " + connection->name_ + ": " +
                                   systemReason(error));
        }
    } else {
        // Found in the runtime directory by the display choice.
        connection->name_ = scannedSocket;
        connection->display_.reset(wl_display_connect(scannedSocket.c_str()));
        if (!connection->display_)
            return std::unexpected("нет соединения с Wayland-композитором " + connection->name_ + ": " +
                                   systemReason(errno));
    }

    connection->globals_ = std::make_unique<WaylandGlobals>();
    connection->registry_.reset(wl_display_get_registry(connection->display()));
    if (!connection->registry_) return std::unexpected(connection->breakage());
    // The registry keeps this raw pointer as callback data, so the globals must stay at the same
    // address while its events can still be dispatched.
    wl_registry_add_listener(connection->registry_.get(), &kRegistryListener, connection->globals_.get());
    // The globals, then what the outputs say about themselves.
    for (int round = 0; round < 2; ++round)
        if (wl_display_roundtrip(connection->display()) < 0) return std::unexpected(connection->breakage());
    if (const std::string absent = missing(*connection->globals_); !absent.empty())
        return std::unexpected("Wayland-композитор " + connection->name_ + " не предлагает " + absent);
    // Asked now, so that mutter answers while the picture is decoded.
    WaylandGlobals& g = *connection->globals_;
    if (g.mutter) {
        connection->workAreaProbe_ = WorkAreaProbe::send(g.compositor.get(), g.shell.get());
        // Flushing sends the requests without waiting for an answer. EAGAIN only means that the
        // socket is full: the rest stays buffered for a later flush, so it is no failure.
        if (wl_display_flush(connection->display()) < 0 && errno != EAGAIN)
            return std::unexpected(connection->breakage());
    }
    return connection;
}

// The first call takes the answer from the probe and drops it; later calls return the stored
// result. Without a probe, workArea_ is returned as it stands.
std::optional<WorkAreaSize> WaylandConnection::workArea() {
    if (workAreaProbe_) {
        workArea_ = workAreaProbe_->bounds(display());
        workAreaProbe_.reset();
    }
    return workArea_;
}

std::string WaylandConnection::breakage() const {
    // libwayland remembers the fatal error of the display, so the cause can still be read here
    // after the failed call has returned.
    const int error = wl_display_get_error(display_.get());
    // EPROTO means the compositor reported a protocol error, whose object and code can be asked
    // for. The text then holds, for example, "xdg_surface@12, код 3", with "?" where the interface
    // is unknown.
    if (error == EPROTO) {
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display_.get(), &interface, &id);
        std::string text = "Wayland-композитор " + name_ + " разорвал соединение из-за ошибки протокола (" +
                           (interface != nullptr ? interface->name : "?") + "@" + std::to_string(id) + ", код " +
                           std::to_string(code) + ")";
        if (const std::string said = complaint(); !said.empty()) text += ": " + said;
        return text;
    }
    std::string text = "соединение с Wayland-композитором " + name_ + " разорвано";
    // EPIPE only says that the other end has closed, which the sentence already tells, and 0 gives
    // no reason to add.
    if (error != 0 && error != EPIPE) text += ": " + systemReason(error);
    return text;
}

} // namespace velquor
