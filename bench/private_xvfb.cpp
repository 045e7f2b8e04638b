#include "private_xvfb.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <X11/Xlib.h>
#include <unistd.h>

namespace bench {
namespace {

bool displayTaken(int number) {
    const std::string n = std::to_string(number);
    return std::filesystem::exists("/tmp/.X" + n + "-lock") || std::filesystem::exists("/tmp/.X11-unix/X" + n);
}

// Whether a server answers on `display` now.
bool answers(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

} // namespace

std::expected<PrivateXvfb, std::string> PrivateXvfb::start(const std::string& logPath) {
    // A number derived from this process, then the ones after it: other
    // benchmarks and test runs on this machine pick numbers of their own.
    const int first = 100 + static_cast<int>(::getpid() % 100) * 7;
    std::string lastError = "no free display number";
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int number = first + attempt;
        if (displayTaken(number)) continue;
        std::string display = ":";
        display += std::to_string(number);
        const std::string geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
        auto server = Child::start({"Xvfb", display, "-screen", "0", geometry, "-nolisten", "tcp", "-br"},
                                   environmentFor(display), logPath);
        if (!server) return std::unexpected(server.error());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server->running() && std::chrono::steady_clock::now() < deadline) {
            if (answers(display)) return PrivateXvfb(std::move(*server), display);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        lastError = "Xvfb " + display + " did not start (see " + logPath + ")";
        // The object going ends whatever is left of this attempt.
    }
    return std::unexpected(lastError);
}

} // namespace bench
