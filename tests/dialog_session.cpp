/*
 * Starts a private dbus-daemon from a configuration written on the spot, polls a bus for a name,
 * and writes text as a shell word or a URI path. The daemon prints its address once it listens,
 * and the constructor waits for that line, so a finished PrivateBus has an address clients can
 * connect to. The polling opens a connection of its own from that address alone and shares no
 * state with the daemon's owner. The two text functions are pure.
 */
#include "dialog_session.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include <systemd/sd-bus.h>

namespace dialog_session {

PrivateBus::PrivateBus(const std::filesystem::path& dir) {
    const auto config = dir / "bus.conf";
    // The stream is a temporary, closed and flushed at the end of this statement, so the daemon
    // started below reads a complete file.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << (dir / "bus").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    const char* path = std::getenv("PATH");
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                                             "--config-file=" + config.string()},
                    fixtures::Environment{{"PATH", path ? path : "/usr/bin:/bin"}});
    // No line within 10 s and an empty line both count as a failed start.
    auto line = daemon_->readLine(10s);
    if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
    address_ = *line;
}

bool waitForBusName(const std::string& address, const std::string& name, std::chrono::milliseconds timeout) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return false;
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, &sd_bus_flush_close_unref);
    // Marking the connection as a bus client makes sd_bus_start send the Hello call, without which
    // a message bus serves no other call.
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The name is checked at least once, even with a zero timeout.
    do {
        sd_bus_message* reply = nullptr;
        // sd-bus stores a D-Bus boolean as an int, so a bool here would be overrun.
        int owned = 0;
        if (sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0)
            sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        if (owned) return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    // A quote cannot be escaped inside single quotes, so the word is closed, \' added and the word
    // reopened: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string percentEncoded(const std::string& path) {
    std::string encoded;
    // Unsigned, because isalnum is undefined for negative values and %02X would print a
    // sign-extended byte as eight digits.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            encoded += static_cast<char>(c);
        } else {
            // Room for '%', two digits and the terminating NUL.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return encoded;
}

} // namespace dialog_session
