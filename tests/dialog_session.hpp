#pragma once
// A desktop session of the tests' own for the file dialog: a temporary home
// and a private session bus, and the texts the tests compare. Programs and
// the X server come from child_process.hpp and display_servers.hpp.

#include "child_process.hpp"
#include "fixtures.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace dialog_session {

using namespace std::chrono_literals;

using fixtures::TempDir;

// A dbus-daemon of the test's own: a session-type bus listening in `dir`,
// with no service directories, so nothing installed is ever started on it.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir);
    const std::string& address() const { return address_; }

private:
    std::optional<fixtures::ChildProcess> daemon_;
    std::string address_;
};

// Waits until `name` has an owner on the bus at `address`; false when it
// has none after `timeout`.
bool waitForBusName(const std::string& address, const std::string& name, std::chrono::milliseconds timeout);

// `text` as one shell word between single quotes.
std::string shellQuoted(const std::string& text);

// Every byte but unreserved characters and '/' as %XX, as a file URI's
// path is written.
std::string percentEncoded(const std::string& path);

} // namespace dialog_session
