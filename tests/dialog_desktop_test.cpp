// The viewer's file dialog against the real thing: xdg-desktop-portal with
// its GTK backend, started by hand on a private bus under Xvfb, and the
// dialog driven with xdotool as a user would.
#include "child_process.hpp"
#include "dialog_session.hpp"
#include "display_servers.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace dialog_session;
using fixtures::ChildProcess;
using fixtures::Environment;
using fixtures::haveProgram;

namespace {

const char* const kPortalPrograms[] = {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gtk",
                                       "/usr/libexec/xdg-permission-store"};

// A desktop session with the portal and its GTK backend on its own bus.
class PortalDesktop {
public:
    PortalDesktop() : bus_(dir_.path()) {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
        std::filesystem::create_directories(emptyBin());

        const char* path = std::getenv("PATH");
        desktopEnv_ = {{"PATH", path ? path : "/usr/bin:/bin"},
                       {"DISPLAY", display_.display()},
                       {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                       {"XDG_RUNTIME_DIR", runtime().string()},
                       {"HOME", home().string()},
                       {"XDG_CURRENT_DESKTOP", "GNOME"},
                       {"LANG", "C.UTF-8"},
                       {"GTK_USE_PORTAL", "0"},
                       {"GSETTINGS_BACKEND", "memory"},
                       {"NO_AT_BRIDGE", "1"}};
        // The backend and the permission store first: the portal looks for
        // them when it starts, and nothing on this bus would start them.
        start(permissionStore_, kPortalPrograms[2], "org.freedesktop.impl.portal.PermissionStore");
        start(backend_, kPortalPrograms[1], "org.freedesktop.impl.portal.desktop.gtk");
        start(portal_, kPortalPrograms[0], "org.freedesktop.portal.Desktop");
    }

    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path runtime() const { return dir_.path() / "run"; }
    std::filesystem::path emptyBin() const { return dir_.path() / "bin"; }

    // The viewer without an argument; its PATH holds no zenity.
    std::unique_ptr<ChildProcess> startViewer() const {
        return std::make_unique<ChildProcess>(std::vector<std::string>{VELQUOR_BINARY},
                                              Environment{{"PATH", emptyBin().string()},
                                                          {"HOME", home().string()},
                                                          {"XDG_RUNTIME_DIR", runtime().string()},
                                                          {"DISPLAY", display_.display()},
                                                          {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
    }

    // xdotool with the given arguments; its standard output, or nothing
    // when it failed.
    std::optional<std::string> xdotool(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess tool(argv, desktopEnv_);
        const auto done = tool.finish(20s);
        if (!done || !done->exited || done->code != 0) return std::nullopt;
        return done->out;
    }

    // The dialog's window, once it is shown, focused for the keyboard.
    std::optional<std::string> focusedDialog() const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto found = xdotool({"search", "--onlyvisible", "--name", "^Выберите CDR файл$"});
            if (found && !found->empty()) {
                const std::string window = found->substr(0, found->find('\n'));
                // Give the toolkit a moment to settle before typing.
                std::this_thread::sleep_for(500ms);
                if (xdotool({"windowfocus", "--sync", window})) return window;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

private:
    void start(std::optional<ChildProcess>& slot, const char* program, const std::string& busName) {
        slot.emplace(std::vector<std::string>{program}, desktopEnv_);
        if (!waitForBusName(bus_.address(), busName, 30s))
            throw std::runtime_error(std::string(program) + " did not take " + busName);
    }

    TempDir dir_;
    fixtures::Xvfb display_;
    PrivateBus bus_;
    Environment desktopEnv_;
    std::optional<ChildProcess> permissionStore_;
    std::optional<ChildProcess> backend_;
    std::optional<ChildProcess> portal_;
};

bool realPortalAvailable() {
    for (const char* program : kPortalPrograms)
        if (::access(program, X_OK) != 0) return false;
    return haveProgram("Xvfb") && haveProgram("xdotool") && haveProgram("dbus-daemon");
}

} // namespace

TEST(DialogDesktop, TypedPathComesBackThroughTheGtkPortal) {
    if (!realPortalAvailable()) GTEST_SKIP() << "xdg-desktop-portal, its GTK backend, Xvfb or xdotool missing";
    PortalDesktop desktop;
    // Typed names are taken as they are; this one does not exist, so the
    // extraction's report shows the exact bytes that came back. Only
    // characters xdotool types without remapping keys.
    std::filesystem::create_directories(desktop.home() / "drawings");
    const std::string name = (desktop.home() / "drawings" / "plan #2 100% a+b.cdr").string();

    auto viewer = desktop.startViewer();
    const auto dialog = desktop.focusedDialog();
    ASSERT_TRUE(dialog) << "no dialog titled \"Выберите CDR файл\" appeared";
    ASSERT_TRUE(desktop.xdotool({"key", "--clearmodifiers", "ctrl+l"}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(desktop.xdotool({"type", "--delay", "30", name}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(desktop.xdotool({"key", "Return"}));

    const auto run = viewer->finish(30s);
    ASSERT_TRUE(run) << "the viewer did not end";
    EXPECT_TRUE(run->exited);
    EXPECT_EQ(run->code, 1);
    EXPECT_EQ(fixtures::reportedMessage(run->err), "Ошибка: open " + name + ": no such file or directory");
}

TEST(DialogDesktop, EscapeEndsTheRunQuietly) {
    if (!realPortalAvailable()) GTEST_SKIP() << "xdg-desktop-portal, its GTK backend, Xvfb or xdotool missing";
    PortalDesktop desktop;
    auto viewer = desktop.startViewer();
    ASSERT_TRUE(desktop.focusedDialog()) << "no dialog titled \"Выберите CDR файл\" appeared";
    ASSERT_TRUE(desktop.xdotool({"key", "Escape"}));

    const auto run = viewer->finish(30s);
    ASSERT_TRUE(run) << "the viewer did not end";
    EXPECT_TRUE(run->exited);
    EXPECT_EQ(run->code, 0);
    EXPECT_EQ(run->err, "");
    EXPECT_EQ(run->out, "");
}
