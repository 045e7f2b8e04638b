// A stand-in for the desktop portal's file chooser, run by the dialog tests
// on their private session bus. It owns org.freedesktop.portal.Desktop,
// writes the OpenFile request it receives to a file, and answers the way the
// test asks:
//
//   stand_in_portal RECORD answer CODE [URI...]  reply, then Response(CODE, uris)
//   stand_in_portal RECORD early CODE [URI...]   Response first, then the reply
//   stand_in_portal RECORD vanish                reply, then leave the bus
//   stand_in_portal RECORD no-reply              leave the bus without a reply
//   stand_in_portal RECORD no-file-chooser       the portal object without FileChooser
//
// With no URI the results carry no "uris" at all. It prints "ready" once it
// owns the name and then serves until it is killed.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

// Serves a single object on the user bus and records each OpenFile call before answering it. main
// fills one Behaviour from the command line and passes its address to sd-bus as the object's user
// data, so it has to stay alive for as long as the loop runs. onOpenFile reads the message
// strictly front to back, with printNext turning values into text, and the mode then decides
// whether sendResponse runs before the reply, after it or not at all. A bus call that is checked
// and fails ends the process through die.
struct Behaviour {
    std::string record;
    std::string mode;
    std::uint32_t code = 0;
    std::vector<std::string> uris;
};

// Takes sd-bus's negative error numbers and plain positive ones such as EBADMSG alike.
[[noreturn]] void die(const char* what, int r) {
    std::fprintf(stderr, "stand_in_portal: %s: %s\n", what, std::strerror(r < 0 ? -r : r));
    std::exit(2);
}

// Escapes nothing inside the quotes, so dropping the first and last character gives back the exact
// string; onOpenFile relies on this for the token.
std::string quoted(const char* s) { return std::string("\"") + s + "\""; }

// One value of any type as text, GVariant-like: strings quoted, arrays in
// [], structs in (), dict entries as {key: value}, variants as <sig value>.
std::string printNext(sd_bus_message* m) {
    // Each call consumes exactly one complete value, nested ones by recursion, and leaves the
    // message at the next. Peeking returns 0 at the end of the message or container, which counts
    // as a malformed message here because the callers expect a value.
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0) die("peek", r == 0 ? EBADMSG : r);
    switch (type) {
    case 's':
    case 'o':
    case 'g': {
        const char* s = nullptr;
        if ((r = sd_bus_message_read_basic(m, type, &s)) < 0) die("read", r);
        return quoted(s);
    }
    // sd-bus stores a boolean as an int, so a C++ bool would be too small to read into.
    case 'b': {
        int b = 0;
        if ((r = sd_bus_message_read_basic(m, type, &b)) < 0) die("read", r);
        return b ? "true" : "false";
    }
    case 'y': {
        std::uint8_t v = 0;
        if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) die("read", r);
        return std::to_string(v);
    }
    // Both signs share one unsigned read and the cast restores the sign: the bits 0xffff print as
    // -1 for 'n' and 65535 for 'q'. The 32-bit and 64-bit cases work the same way.
    case 'n':
    case 'q': {
        std::uint16_t v = 0;
        if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) die("read", r);
        return type == 'n' ? std::to_string(static_cast<std::int16_t>(v)) : std::to_string(v);
    }
    case 'i':
    case 'u':
    case 'h': {
        std::uint32_t v = 0;
        if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) die("read", r);
        return type == 'i' ? std::to_string(static_cast<std::int32_t>(v)) : std::to_string(v);
    }
    case 'x':
    case 't': {
        std::uint64_t v = 0;
        if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) die("read", r);
        return type == 'x' ? std::to_string(static_cast<std::int64_t>(v)) : std::to_string(v);
    }
    case 'd': {
        double v = 0;
        if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) die("read", r);
        return std::to_string(v);
    }
    case 'a':
    case 'r':
    case 'e':
    case 'v': {
        // Copied because the message owns the text behind contents, and the reads below move the
        // message on.
        const std::string inner = contents;
        if ((r = sd_bus_message_enter_container(m, type, contents)) < 0) die("enter", r);
        std::string text;
        if (type == 'v') {
            text = "<" + inner + " " + printNext(m) + ">";
        } else if (type == 'e') {
            // Key and value are read in separate statements: within one expression the two calls
            // could run in either order, and the value might be read as the key.
            text = "{" + printNext(m) + ": ";
            text += printNext(m) + "}";
        } else {
            text += type == 'a' ? '[' : '(';
            // With false, the end asked about is that of the current container, not of the whole
            // message. An empty array never enters the loop and gives "[]".
            for (bool first = true; sd_bus_message_at_end(m, false) == 0; first = false) {
                if (!first) text += ", ";
                text += printNext(m);
            }
            text += type == 'a' ? ']' : ')';
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) die("exit", r);
        return text;
    }
    default: die("unexpected type", EBADMSG);
    }
}

// ":1.42" as a request path element: "1_42".
std::string senderElement(const char* sender) {
    std::string element;
    for (const char* c = sender + (sender[0] == ':' ? 1 : 0); *c != '\0'; ++c) element += *c == '.' ? '_' : *c;
    return element;
}

void sendResponse(sd_bus* bus, const std::string& path, const Behaviour& b) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, path.c_str(), "org.freedesktop.portal.Request", "Response");
    if (r < 0) die("new signal", r);
    // These pointers borrow from b.uris; the null added at the end marks where the list stops for
    // sd-bus.
    std::vector<const char*> uris;
    for (const auto& u : b.uris) uris.push_back(u.c_str());
    uris.push_back(nullptr);
    if ((r = sd_bus_message_append(m, "u", b.code)) < 0 || (r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0)
        die("append", r);
    // An entry holds a variant, which holds the string array. append_strv writes the array whole,
    // so only the variant and the entry are left to close.
    if (!b.uris.empty()) {
        if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0 || (r = sd_bus_message_append(m, "s", "uris")) < 0 ||
            (r = sd_bus_message_open_container(m, 'v', "as")) < 0 ||
            (r = sd_bus_message_append_strv(m, const_cast<char**>(uris.data()))) < 0 ||
            (r = sd_bus_message_close_container(m)) < 0 || (r = sd_bus_message_close_container(m)) < 0)
            die("append uris", r);
    }
    // Something a real portal adds beside the uris.
    if ((r = sd_bus_message_append(m, "{sv}", "current_filter", "(sa(us))", "CorelDRAW files", 1, 0u, "*.cdr")) < 0 ||
        (r = sd_bus_message_close_container(m)) < 0)
        die("append", r);
    // Broadcast, as the portal's signals are: only a client that subscribed
    // in time receives it.
    if ((r = sd_bus_send(bus, m, nullptr)) < 0) die("send", r);
    // Gives up only this function's reference; the bus keeps its own while the message is queued.
    sd_bus_message_unref(m);
}

int onOpenFile(sd_bus_message* m, void* data, sd_bus_error*) {
    const auto& b = *static_cast<const Behaviour*>(data);
    sd_bus* bus = sd_bus_message_get_bus(m);
    const char* sender = sd_bus_message_get_sender(m);

    std::ostringstream record;
    record << "sender " << sender << "\n";
    record << "parent_window " << printNext(m) << "\n";
    record << "title " << printNext(m) << "\n";
    std::map<std::string, std::string> options; // sorted by name
    std::string token;
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) die("enter options", r);
    // Returns 0 after the last option and a negative number on failure, which the check after the
    // loop tells apart.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        const char* signature = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) die("read key", r);
        // A variant can only be entered by naming its content type, so that is peeked first.
        if ((r = sd_bus_message_peek_type(m, nullptr, &signature)) < 0) die("peek", r);
        const std::string type = signature;
        if ((r = sd_bus_message_enter_container(m, 'v', type.c_str())) < 0) die("enter value", r);
        const std::string value = printNext(m);
        if ((r = sd_bus_message_exit_container(m)) < 0) die("exit value", r);
        // printNext put quotes around the string: "abc" is 5 characters with them, and substr(1,
        // 3) leaves abc.
        if (std::strcmp(key, "handle_token") == 0 && type == "s") token = value.substr(1, value.size() - 2);
        options[key] = type + " " + value;
        if ((r = sd_bus_message_exit_container(m)) < 0) die("exit option", r);
    }
    if (r < 0) die("read options", r);
    for (const auto& [key, value] : options) record << "option " << key << " " << value << "\n";
    // The temporary stream closes at the end of this statement, so the record is written before
    // any answer goes out.
    std::ofstream(b.record) << record.str();

    // Sender :1.42 with token t1 gives a path ending in request/1_42/t1, which a client can work
    // out, and subscribe to, before it gets the reply.
    const std::string path = "/org/freedesktop/portal/desktop/request/" + senderElement(sender) + "/" + token;
    if (b.mode == "no-reply") {
        sd_bus_flush(bus);
        std::_Exit(0);
    }
    if (b.mode == "early") sendResponse(bus, path, b);
    if ((r = sd_bus_reply_method_return(m, "o", path.c_str())) < 0) die("reply", r);
    if (b.mode == "answer") sendResponse(bus, path, b);
    if (b.mode == "vanish") {
        // _Exit runs no cleanup, so a reply still queued has to be pushed out first.
        sd_bus_flush(bus);
        std::_Exit(0);
    }
    return 1;
}

int onOther(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable kFileChooser[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", onOpenFile, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
// Keeps the portal's name and path present, so an OpenFile call fails for want of the interface
// rather than of the service.
const sd_bus_vtable kSomethingElse[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Read", "ss", "", onOther, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: stand_in_portal RECORD MODE [CODE [URI...]]\n");
        return 2;
    }
    Behaviour b;
    b.record = argv[1];
    b.mode = argv[2];
    if (argc > 3) b.code = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    for (int i = 4; i < argc; ++i) b.uris.emplace_back(argv[i]);

    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) die("open bus", r);
    const bool chooser = b.mode != "no-file-chooser";
    // Added before the name is requested, so nobody can reach the name while the object is still
    // absent.
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop",
                                 chooser ? "org.freedesktop.portal.FileChooser" : "org.freedesktop.portal.Settings",
                                 chooser ? kFileChooser : kSomethingElse, &b);
    if (r < 0) die("add object", r);
    // Without flags the request fails if another process owns the name, instead of queueing for
    // it.
    if ((r = sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0)) < 0) die("request name", r);
    std::printf("ready\n");
    // Output to a pipe is buffered, so without this a waiting parent would not see the line.
    std::fflush(stdout);

    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) die("process", r);
        // A positive result means something was handled and more may be pending; waiting is right
        // only once nothing is left.
        if (r > 0) continue;
        if ((r = sd_bus_wait(bus, UINT64_MAX)) < 0 && r != -EINTR) die("wait", r);
    }
}
