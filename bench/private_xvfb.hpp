#pragma once
// An X server of the benchmark's own: Xvfb on a display number nobody else
// uses, 1280 x 1024 at 24 bits, no TCP, black root. Ended with the object.

#include "child.hpp"

#include <expected>
#include <string>

namespace bench {

class PrivateXvfb {
public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 1024;

    // Starts the server and waits (bounded) until it takes connections; the
    // server's own output goes to `logPath`.
    static std::expected<PrivateXvfb, std::string> start(const std::string& logPath);

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }

private:
    PrivateXvfb(Child server, std::string display) : server_(std::move(server)), display_(std::move(display)) {}
    Child server_;
    std::string display_;
};

} // namespace bench
