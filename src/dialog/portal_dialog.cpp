// The file dialog through the desktop portal: FileChooser.OpenFile on the
// session bus, then the Response signal of the request it started.
#include "dialog/dialog_service.hpp"
#include "common/error_text.hpp"
#include "dialog/file_uri.hpp"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include <sys/random.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace velquor {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

// The portal's response codes: the user chose, the user cancelled, the
// dialog was ended another way (Escape or the close button in the GTK
// backend). Toolkits read both of the last two as a cancel.
constexpr std::uint32_t kChosen = 0;
constexpr std::uint32_t kCancelled = 1;
constexpr std::uint32_t kEnded = 2;

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
    std::string text() const {
        std::string t = error.name ? error.name : "unknown error";
        if (error.message) t += std::string(": ") + error.message;
        return t;
    }
};

// sd-bus reports failures as negative errno values.
std::string errnoText(int negative) { return systemReason(-negative); }

ServiceError unreachable(std::string why) { return {"file chooser portal: " + std::move(why), true}; }
ServiceError failed(std::string why) { return {"file chooser portal: " + std::move(why), false}; }

// A token for this request alone; it becomes the last element of the
// request's object path, so only letters, digits and '_'.
std::string freshToken() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
        value = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(std::time(nullptr));
    char text[32];
    std::snprintf(text, sizeof text, "velquor_%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Where the portal will put the request: its documented path made of our
// unique name (":1.42" becomes "1_42") and the token.
std::string predictedRequestPath(std::string_view uniqueName, const std::string& token) {
    std::string sender;
    for (char c : uniqueName.substr(uniqueName.starts_with(':') ? 1 : 0)) sender += c == '.' ? '_' : c;
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// OpenFile(s parent_window, s title, a{sv} options): one existing file, the
// one filter, nothing else.
int appendOpenFileArguments(sd_bus_message* call, const DialogRequest& request, const std::string& token) {
    int r = sd_bus_message_append(call, "ss", "", request.title.c_str());
    if (r < 0) return r;
    if ((r = sd_bus_message_open_container(call, 'a', "{sv}")) < 0) return r;
    if ((r = sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str())) < 0) return r;
    if ((r = sd_bus_message_append(call, "{sv}", "multiple", "b", 0)) < 0) return r;
    if ((r = sd_bus_message_append(call, "{sv}", "directory", "b", 0)) < 0) return r;
    if ((r = sd_bus_message_append(call, "{sv}", "filters", "a(sa(us))", 1, request.filterName.c_str(), 1,
                                   std::uint32_t{0}, request.pattern.c_str())) < 0)
        return r;
    return sd_bus_message_close_container(call);
}

// The first of the "uris" result, or std::nullopt when there is none.
std::expected<std::optional<std::string>, int> firstUri(sd_bus_message* m) {
    std::optional<std::string> first;
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return std::unexpected(r);
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return std::unexpected(r);
        if (std::strcmp(key, "uris") != 0) {
            if ((r = sd_bus_message_skip(m, "v")) < 0) return std::unexpected(r);
        } else {
            if ((r = sd_bus_message_enter_container(m, 'v', "as")) < 0) return std::unexpected(r);
            if ((r = sd_bus_message_enter_container(m, 'a', "s")) < 0) return std::unexpected(r);
            const char* uri = nullptr;
            while ((r = sd_bus_message_read(m, "s", &uri)) > 0)
                if (!first) first = uri;
            if (r < 0) return std::unexpected(r);
            if ((r = sd_bus_message_exit_container(m)) < 0) return std::unexpected(r);
            if ((r = sd_bus_message_exit_container(m)) < 0) return std::unexpected(r);
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return std::unexpected(r);
    }
    if (r < 0) return std::unexpected(r);
    return first;
}

// Response(u response, a{sv} results) read as the dialog's answer.
ServiceAnswer readResponse(sd_bus_message* m) {
    std::uint32_t code = 0;
    int r = sd_bus_message_read(m, "u", &code);
    if (r < 0) return std::unexpected(failed("unreadable response: " + errnoText(r)));
    if (code == kCancelled || code == kEnded) return std::nullopt;
    if (code != kChosen) return std::unexpected(failed("unknown response " + std::to_string(code)));

    auto uri = firstUri(m);
    if (!uri) return std::unexpected(failed("unreadable response: " + errnoText(uri.error())));
    if (!*uri) return std::unexpected(failed("the response names no file"));
    auto path = pathFromFileUri(**uri);
    if (!path) return std::unexpected(failed(std::move(path.error())));
    return std::move(*path);
}

// Everything the signal handlers need, and what they found.
struct Wait {
    std::string requestPath; // predicted before the call
    std::string handlePath;  // as the portal returned it
    std::string portalOwner; // the unique name that took the call
    std::optional<ServiceAnswer> answer;
};

int onResponse(sd_bus_message* m, void* data, sd_bus_error*) noexcept {
    auto& wait = *static_cast<Wait*>(data);
    const char* path = sd_bus_message_get_path(m);
    if (wait.answer || path == nullptr || (path != wait.requestPath && path != wait.handlePath)) return 0;
    wait.answer = readResponse(m);
    return 0;
}

// A portal that leaves the bus mid-dialog will never answer.
int onOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) noexcept {
    auto& wait = *static_cast<Wait*>(data);
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (wait.answer || wait.portalOwner.empty() || sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0)
        return 0;
    if (wait.portalOwner == oldOwner && wait.portalOwner != newOwner)
        wait.answer = std::unexpected(failed("the portal left the bus before answering"));
    return 0;
}

Slot matchResponse(sd_bus* bus, const std::string& path, Wait& wait, int& r) {
    sd_bus_slot* slot = nullptr;
    r = sd_bus_match_signal(bus, &slot, kPortalName, path.c_str(), kRequest, "Response", onResponse, &wait);
    return Slot(slot);
}

} // namespace

ServiceAnswer askPortalOnTheBus(const DialogRequest& request) {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    Bus bus(raw);
    if (r == -ENOMEDIUM) return std::unexpected(unreachable("no session bus address"));
    if (r < 0) return std::unexpected(unreachable("no session bus: " + errnoText(r)));

    const char* unique = nullptr;
    if ((r = sd_bus_get_unique_name(bus.get(), &unique)) < 0)
        return std::unexpected(unreachable("no session bus: " + errnoText(r)));

    // Listen before asking: a portal may answer before its reply arrives.
    const std::string token = freshToken();
    Wait wait;
    wait.requestPath = predictedRequestPath(unique, token);
    Slot response = matchResponse(bus.get(), wait.requestPath, wait, r);
    if (r < 0) return std::unexpected(unreachable("cannot listen for the answer: " + errnoText(r)));
    sd_bus_slot* ownerRaw = nullptr;
    const std::string ownerRule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                                  std::string(kPortalName) + "'";
    r = sd_bus_add_match(bus.get(), &ownerRaw, ownerRule.c_str(), onOwnerChanged, &wait);
    Slot ownerWatch(ownerRaw);
    if (r < 0) return std::unexpected(unreachable("cannot watch the portal: " + errnoText(r)));

    sd_bus_message* callRaw = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &callRaw, kPortalName, kPortalPath, kFileChooser, "OpenFile");
    Message call(callRaw);
    if (r < 0 || (r = appendOpenFileArguments(call.get(), request, token)) < 0)
        return std::unexpected(unreachable("cannot build the request: " + errnoText(r)));

    // A portal started on demand may take a while to answer its first call:
    // wait well past sd-bus's default 25 s, so a slow portal is not taken for
    // an absent one and joined by a second dialog from zenity.
    constexpr std::uint64_t kCallTimeoutUsec = 120'000'000;
    BusError error;
    sd_bus_message* replyRaw = nullptr;
    r = sd_bus_call(bus.get(), call.get(), kCallTimeoutUsec, &error.error, &replyRaw);
    Message reply(replyRaw);
    if (r < 0) return std::unexpected(unreachable(sd_bus_error_is_set(&error.error) ? error.text() : errnoText(r)));

    // From here on the portal has the request: its outcome is final.
    const char* handle = nullptr;
    if ((r = sd_bus_message_read(reply.get(), "o", &handle)) < 0)
        return std::unexpected(failed("unreadable reply: " + errnoText(r)));
    wait.portalOwner = sd_bus_message_get_sender(reply.get()) ? sd_bus_message_get_sender(reply.get()) : "";
    Slot handleResponse;
    if (wait.requestPath != handle) {
        // A portal older than the documented path scheme.
        wait.handlePath = handle;
        handleResponse = matchResponse(bus.get(), wait.handlePath, wait, r);
        if (r < 0) return std::unexpected(failed("cannot listen for the answer: " + errnoText(r)));
    }

    // The user takes as long as they like.
    while (!wait.answer) {
        r = sd_bus_process(bus.get(), nullptr);
        if (r < 0) return std::unexpected(failed("session bus lost: " + errnoText(r)));
        if (r > 0) continue;
        r = sd_bus_wait(bus.get(), UINT64_MAX);
        if (r < 0 && r != -EINTR) return std::unexpected(failed("session bus lost: " + errnoText(r)));
    }
    return std::move(*wait.answer);
}

} // namespace velquor
