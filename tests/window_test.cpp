// The real velquor binary under real display servers: a private Xvfb with
// no window manager, and Weston nested in it. The tests find the window by
// its title, read its pixels back, resize and close it as a user and a
// window manager would, and check what the process wrote and how it ended.
#include "child_process.hpp"
#include "display_servers.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"
#include "common/input_limits.hpp"
#include "extraction/preview.hpp"
#include "screen_reference.hpp"
#include "x11_probe.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <regex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

using namespace fixtures;
using namespace std::chrono_literals;

namespace {

const std::string kViewer = VELQUOR_BINARY;

// A JPEG of the opaque test pattern.
std::string jpegOfPattern(std::uint32_t width, std::uint32_t height) {
    const std::vector<std::uint8_t> rgba = patternRgba(width, height, false);
    JpegParams params{.width = width, .height = height, .quality = 90};
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        params.samples.insert(params.samples.end(), &rgba[i], &rgba[i + 3]);
    return encodeJpeg(params);
}

// Tests on a private Xvfb: one server for each test program run (CTest runs
// each test in a program run of its own).
class X11Viewer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
        if (!server) server = std::make_unique<Xvfb>(withSharedMemory());
        probe = std::make_unique<X11Probe>(server->display());
    }
    virtual bool withSharedMemory() const { return true; }
    static void TearDownTestSuite() { server.reset(); }

    virtual Environment env() const {
        Environment e = environmentWithoutDisplay();
        e["DISPLAY"] = server->display();
        return e;
    }

    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, const std::string& cwd = {}) {
        std::vector<std::string> argv{kViewer};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, env(), ChildOptions{.cwd = cwd});
    }

    // Waits until the window titled `title` shows `expected` at its top-left
    // corner; returns the window, or fails the test and returns 0.
    WindowId waitForPreview(ChildProcess& viewer, const std::string& title, const Reference& expected) {
        const auto window = probe->waitForWindow(title, kPatience);
        if (!window) {
            ADD_FAILURE() << "no window titled \"" << title << "\"; the viewer wrote: " << viewer.err();
            return 0;
        }
        return waitUntilShown(*window, expected) ? *window : 0;
    }

    bool waitUntilShown(WindowId window, const Reference& expected) {
        std::string problem;
        const bool shown = eventually([&] { return (problem = mismatch(probe->capture(window), expected)).empty(); });
        EXPECT_EQ(problem, "") << "the preview never appeared as expected";
        return shown;
    }

    // Closes the window as a window manager would and expects a quiet end.
    void closeAndExpectQuietEnd(ChildProcess& viewer, WindowId window) {
        probe->requestClose(window);
        EXPECT_EQ(viewer.wait(kPatience), exitedWith(0));
        EXPECT_EQ(viewer.out(), "");
        EXPECT_EQ(viewer.err(), "");
    }

    static inline std::unique_ptr<Xvfb> server;
    std::unique_ptr<X11Probe> probe;
};

// The tests of what the window shows run once for each way the picture
// reaches the X server: read by it from shared memory (MIT-SHM), and sent
// through the connection, as to a server without the extension (a remote
// display).
class X11Drawing : public X11Viewer, public ::testing::WithParamInterface<bool> {
protected:
    bool withSharedMemory() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Transfer, X11Drawing, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "SharedMemory" : "Requests"); });

TEST_P(X11Drawing, ShowsThePreviewOverWhiteAndEndsQuietlyWhenClosed) {
    struct Case {
        const char* what;
        std::string picture;
    };
    const std::vector<Case> cases = {
        {"PNG with transparent and half-transparent pixels", pngOfPattern(37, 23, true)},
        {"JPEG", jpegOfPattern(40, 24)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Drawing drawing(c.picture);
        const auto started = std::chrono::steady_clock::now();
        auto viewer = start({drawing.file.path()});
        const WindowId window = waitForPreview(*viewer, titleFor(drawing.file.path()), drawing.onScreen);
        if (!window) continue;
        const auto firstFrame =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(probe->size(window), (Size{drawing.onScreen.width, drawing.onScreen.height}));
        EXPECT_EQ(mismatch(probe->capture(window), drawing.onScreen), "");
        std::printf("[ measure  ] %s: first frame after %lld ms, peak RSS %ld KiB\n", c.what,
                    static_cast<long long>(firstFrame.count()), viewer->peakRssKiB());
        closeAndExpectQuietEnd(*viewer, window);
    }
}

TEST_P(X11Drawing, ResizingByHandShowsMoreWhiteOrCutsThePreviewOff) {
    Drawing drawing(pngOfPattern(60, 40, true));
    auto viewer = start({drawing.file.path()});
    const WindowId window = waitForPreview(*viewer, titleFor(drawing.file.path()), drawing.onScreen);
    ASSERT_NE(window, 0u);

    probe->resize(window, 150, 90);
    Picture screen;
    eventually([&] {
        screen = probe->capture(window);
        // The server clears the window to white before the viewer puts the
        // picture back: only both together are the new frame.
        return screen.width == 150 && screen.height == 90 && notWhite(screen, 60, 0, 150, 90).empty() &&
               mismatch(screen, drawing.onScreen).empty();
    });
    ASSERT_EQ((Size{screen.width, screen.height}), (Size{150, 90}));
    EXPECT_EQ(mismatch(screen, drawing.onScreen), "") << "the preview moved or changed";
    EXPECT_EQ(notWhite(screen, 60, 0, 150, 90), "") << "right of the preview";
    EXPECT_EQ(notWhite(screen, 0, 40, 60, 90), "") << "below the preview";

    probe->resize(window, 25, 15);
    const Reference cut = cropped(drawing.onScreen, 25, 15);
    eventually([&] {
        screen = probe->capture(window);
        return mismatch(screen, cut).empty();
    });
    EXPECT_EQ((Size{screen.width, screen.height}), (Size{25, 15}));
    EXPECT_EQ(mismatch(screen, cut), "");

    closeAndExpectQuietEnd(*viewer, window);
}

TEST_P(X11Drawing, SizesTheWindowByXftDpiAndDrawsThePreviewOneToOne) {
    ASSERT_TRUE(haveProgram("xrdb")) << "xrdb comes with x11-xserver-utils";
    Drawing drawing(pngOfPattern(50, 30, true));
    // 96 last: the server is left at scale 1 for the tests after this one.
    for (const int dpi : {192, 48, 96}) {
        SCOPED_TRACE("Xft.dpi " + std::to_string(dpi));
        TempFile resources("Xft.dpi: " + std::to_string(dpi) + "\n", ".ad");
        ChildProcess xrdb({programPath("xrdb"), "-nocpp", "-merge", resources.path()}, env());
        ASSERT_EQ(xrdb.wait(kPatience), exitedWith(0)) << xrdb.err();

        const double scale = dpi / 96.0;
        const Size size{static_cast<int>(std::lround(50 * scale)), static_cast<int>(std::lround(30 * scale))};
        const Reference visible = cropped(drawing.onScreen, size.width, size.height);
        auto viewer = start({drawing.file.path()});
        const WindowId window = waitForPreview(*viewer, titleFor(drawing.file.path()), visible);
        if (!window) continue;
        EXPECT_EQ(probe->size(window), size);
        const Picture screen = probe->capture(window);
        EXPECT_EQ(mismatch(screen, visible), "");
        EXPECT_EQ(notWhite(screen, visible.width, 0, screen.width, screen.height), "") << "right of the preview";
        EXPECT_EQ(notWhite(screen, 0, visible.height, screen.width, screen.height), "") << "below the preview";
        closeAndExpectQuietEnd(*viewer, window);
    }
}

TEST_F(X11Viewer, TitleIsThePathAsGivenInUtf8) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "a");
    const std::string png = pngOfPattern(8, 6, false);
    struct Case {
        std::string path;  // relative to the viewer's working directory
        std::string title; // as UTF-8 on the window
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"a/b.cdr", "Velquor: a/b.cdr"},
        {"-h", "Velquor: -h"},
        {"--", "Velquor: --"},
        {"чертёж 1.cdr", "Velquor: чертёж 1.cdr"},
        {"bad\xFF.cdr", "Velquor: bad" + replacement + ".cdr"},
        {"cut\xE2\x82.cdr", "Velquor: cut" + replacement + replacement + ".cdr"},
        {"overlong\xC0\xAF.cdr", "Velquor: overlong" + replacement + replacement + ".cdr"},
        {"surrogate\xED\xA0\x80.cdr", "Velquor: surrogate" + replacement + replacement + replacement + ".cdr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        writeFile(dir.path() / c.path, drawingWith(png));
        auto viewer = start({c.path}, dir.path().string());
        const auto window = probe->waitForWindow(c.title, kPatience);
        ASSERT_TRUE(window) << "no window titled \"" << c.title << "\"; the viewer wrote: " << viewer->err();
        closeAndExpectQuietEnd(*viewer, *window);
    }
}

TEST_F(X11Viewer, ShowsTheFirstOfTwoArgumentsAndIgnoresTheSecond) {
    Drawing first(pngOfPattern(20, 10, false));
    const std::string missing = first.file.path() + ".missing";
    auto viewer = start({first.file.path(), missing});
    const WindowId window = waitForPreview(*viewer, titleFor(first.file.path()), first.onScreen);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(probe->size(window), (Size{20, 10}));
    closeAndExpectQuietEnd(*viewer, window);
}

TEST_F(X11Viewer, ExtractionFailureReportsOneLineAndCreatesNoWindow) {
    TempDir dir;
    writeFile(dir.path() / "no-preview.cdr", makeZip({{"content/root.dat", "RIFF"}}));
    writeFile(dir.path() / "not-a-zip.cdr", "RIFF\x10\x00\x00\x00CDRD");
    // A preview declared as 1000 bytes in both of its headers, its deflate
    // stream going on past them.
    const std::string preview = pngOfPattern(640, 480, true);
    ASSERT_GT(preview.size(), 1000u);
    writeFile(dir.path() / "size-lie.cdr", withDeclaredSize(drawingWith(preview), "previews/thumbnail.png", 1000));
    // A progressive preview whose AC scan comes 20,000 times: refused at
    // the scan cap rather than decoded for half a minute before a window.
    writeFile(dir.path() / "scan-bomb.cdr", drawingWith(repeatedScanJpeg(4096, 20000)));
    struct Case {
        std::string argument;
        std::string messageStart;
    };
    const std::vector<Case> cases = {
        {"no-preview.cdr", "Ошибка: превью не найдено"},
        {"not-a-zip.cdr", "Ошибка: zip: "},
        {"size-lie.cdr", "Ошибка: zip: checksum error"},
        {"scan-bomb.cdr", "Ошибка: unsupported JPEG feature: more than 100 scans"},
        {"missing.cdr", "Ошибка: open missing.cdr: "},
        {"-h", "Ошибка: open -h: "},
        {"", "Ошибка: open : "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("argument \"" + c.argument + "\"");
        probe->watchForNewWindows();
        auto viewer = start({c.argument}, dir.path().string());
        EXPECT_EQ(viewer->wait(kPatience), exitedWith(1));
        const auto message = reportMessage(viewer->err());
        ASSERT_TRUE(message) << "not one dated line: " << viewer->err();
        EXPECT_EQ(message->rfind(c.messageStart, 0), 0u) << *message;
        EXPECT_EQ(viewer->out(), "");
        EXPECT_EQ(probe->newWindowCount(), 0);
    }
}

// The drawing is read and decoded in a confined child. A decoder gone wrong,
// preloaded in place of libspng's first reading of the preview
// (decoding_probe.c): one that tries what a compromised decoder would (open
// or create a file, a socket, exec, memfd_create, stat a path, write to
// standard output, standard error or descriptor 3 it inherited) finds none
// of it done, and the picture is still shown exactly; one that crashes ends
// the run with one line, before any window.
TEST_F(X11Viewer, DecodesInAChildThatReachesNothingAndWhoseCrashIsOneLine) {
    const TempDir dir;
    Drawing drawing(pngOfPattern(37, 23, true));
    for (const std::string mode : {"escape", "crash"}) {
        SCOPED_TRACE(mode);
        Environment e = env();
        e["LD_PRELOAD"] = VELQUOR_DECODING_PROBE;
        e["VELQUOR_PROBE"] = mode;
        e["VELQUOR_PROBE_DIR"] = dir.path().string();
        int inherited[2];
        ASSERT_EQ(::pipe2(inherited, O_CLOEXEC), 0);
        probe->watchForNewWindows();
        ChildProcess viewer({kViewer, drawing.file.path()}, e, ChildOptions{.passFd = inherited[1]});
        ::close(inherited[1]);
        if (mode == "escape") {
            const WindowId window = waitForPreview(viewer, titleFor(drawing.file.path()), drawing.onScreen);
            if (window) closeAndExpectQuietEnd(viewer, window);
        } else {
            EXPECT_EQ(viewer.wait(kPatience), exitedWith(1));
            EXPECT_EQ(reportMessage(viewer.err()), "Ошибка: чтение превью прервано сигналом SIGSEGV") << viewer.err();
            EXPECT_EQ(probe->newWindowCount(), 0);
        }
        char got[64];
        // Without waiting: a viewer still running (a failure already
        // reported) holds the pipe open.
        ::fcntl(inherited[0], F_SETFL, O_NONBLOCK);
        EXPECT_LE(::read(inherited[0], got, sizeof got), 0) << "the child wrote to a descriptor it inherited";
        ::close(inherited[0]);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "created"));
    }
}

TEST_P(X11Drawing, IdleWindowUsesNoCpuAndCtrlCEndsIt) {
    Drawing drawing(pngOfPattern(64, 48, true));
    auto viewer = start({drawing.file.path()});
    const WindowId window = waitForPreview(*viewer, titleFor(drawing.file.path()), drawing.onScreen);
    ASSERT_NE(window, 0u);

    // Once the start-up's last events are handled (a fifth of a second
    // without a wake-up), a two-second stretch must pass without any.
    long seen = viewer->contextSwitches();
    ASSERT_TRUE(eventually([&] {
        std::this_thread::sleep_for(200ms);
        const long now = viewer->contextSwitches();
        return std::exchange(seen, now) == now;
    })) << "the viewer never went quiet";
    const long ticks = viewer->cpuTicks();
    const long switches = viewer->contextSwitches();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(viewer->cpuTicks() - ticks, 0) << "CPU time while idle";
    EXPECT_LE(viewer->contextSwitches() - switches, 2) << "wake-ups while idle";

    // No handler of the viewer's stands between the signal and the process.
    viewer->signal(SIGINT);
    EXPECT_EQ(viewer->wait(kPatience), killedBy(SIGINT));
    EXPECT_EQ(viewer->err(), "");
}

TEST_P(X11Drawing, PreviewWiderThanTheScreenOpensWithItsTopLeft) {
    Drawing drawing(pngOfPattern(17000, 6, false));
    auto viewer = start({drawing.file.path()});
    const auto window = probe->waitForWindow(titleFor(drawing.file.path()), kPatience);
    ASSERT_TRUE(window) << viewer->err();
    // Without a window manager the window may hang off the screen's left
    // edge; only what is on the screen can be read back.
    probe->move(*window, 0, 0);
    EXPECT_TRUE(waitUntilShown(*window, cropped(drawing.onScreen, 1280, 6)));
    closeAndExpectQuietEnd(*viewer, *window);
}

// The server clears an uncovered part to white and asks for it anew: the
// viewer puts back just that part of the picture.
TEST_P(X11Drawing, RedrawsWhatAnotherWindowUncovers) {
    Drawing drawing(pngOfPattern(90, 70, true));
    auto viewer = start({drawing.file.path()});
    const WindowId window = waitForPreview(*viewer, titleFor(drawing.file.path()), drawing.onScreen);
    ASSERT_NE(window, 0u);
    for (const auto& [x, y, w, h] :
         {std::array{10, 20, 30, 15}, std::array{0, 0, 90, 35}, std::array{60, 50, 100, 100}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) + "," +
                     std::to_string(y));
        probe->cover(window, x, y, w, h);
        EXPECT_TRUE(waitUntilShown(window, drawing.onScreen));
    }
    closeAndExpectQuietEnd(*viewer, window);
}

// Without shared memory, as over ssh -X, the picture crosses the
// connection once, into the server: the server repaints the window on its
// own. Stopped, the viewer sends nothing, yet every part uncovered, and the
// window enlarged, shows the picture on white again.
class X11ViewerWithoutSharedMemory : public X11Viewer {
protected:
    bool withSharedMemory() const override { return false; }
};

TEST_F(X11ViewerWithoutSharedMemory, ServerRepaintsThePictureWhileTheViewerIsStopped) {
    Drawing drawing(pngOfPattern(90, 70, true));
    auto viewer = start({drawing.file.path()});
    const WindowId window = waitForPreview(*viewer, titleFor(drawing.file.path()), drawing.onScreen);
    ASSERT_NE(window, 0u);
    viewer->signal(SIGSTOP);
    for (const auto& [x, y, w, h] :
         {std::array{10, 20, 30, 15}, std::array{0, 0, 90, 70}, std::array{60, 50, 100, 100}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) + "," +
                     std::to_string(y));
        probe->cover(window, x, y, w, h);
        EXPECT_TRUE(waitUntilShown(window, drawing.onScreen));
    }
    probe->resize(window, 150, 110);
    Picture screen;
    eventually([&] {
        screen = probe->capture(window);
        return screen.width == 150 && screen.height == 110;
    });
    EXPECT_EQ(mismatch(screen, drawing.onScreen), "");
    EXPECT_EQ(notWhite(screen, 90, 0, 150, 110), "") << "right of the preview";
    EXPECT_EQ(notWhite(screen, 0, 70, 90, 110), "") << "below the preview";
    viewer->signal(SIGCONT);
    closeAndExpectQuietEnd(*viewer, window);
}

// Another client destroying the window (as xdotool does, or a window
// manager's kill) leaves nothing to show and nothing to close: the run ends
// as for a close. Destroyed just after it was uncovered, the viewer's
// answer to the Expose finds the window gone too.
TEST_P(X11Drawing, EndsQuietlyWhenAnotherClientDestroysTheWindow) {
    if (!haveProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps installs it)";
    for (const bool uncovered : {false, true}) {
        SCOPED_TRACE(uncovered ? "just uncovered" : "idle");
        Drawing drawing(pngOfPattern(70, 50, true));
        auto viewer = start({drawing.file.path()});
        const WindowId window = waitForPreview(*viewer, titleFor(drawing.file.path()), drawing.onScreen);
        ASSERT_NE(window, 0u);
        if (uncovered) probe->cover(window, 0, 0, 70, 50);
        ChildProcess xdotool({programPath("xdotool"), "search", "--name", "^Velquor: ", "windowclose"}, env());
        EXPECT_EQ(xdotool.wait(kPatience), exitedWith(0)) << xdotool.err();
        EXPECT_EQ(viewer->wait(kPatience), exitedWith(0));
        EXPECT_EQ(viewer->out(), "");
        EXPECT_EQ(viewer->err(), "");
    }
}

// GNOME on Xorg: mutter as the window manager (reparenting the window into
// its frame, compositing) at Xft.dpi 192, where a window destroyed by
// another client was seen to leave the viewer running for ever.
TEST(ViewerUnderMutter, EndsQuietlyWhenAnotherClientDestroysTheWindow) {
    for (const char* program : {"Xvfb", "mutter", "xdotool", "xrdb"})
        if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
    Xvfb server;
    Environment env = environmentWithoutDisplay();
    env["DISPLAY"] = server.display();
    TempFile resources("Xft.dpi: 192\n", ".ad");
    ChildProcess xrdb({programPath("xrdb"), "-nocpp", "-merge", resources.path()}, env);
    ASSERT_EQ(xrdb.wait(kPatience), exitedWith(0)) << xrdb.err();

    // Its settings in memory, no session bus: nothing of the user's is read or written.
    TempDir config;
    Environment wmEnv = env;
    wmEnv["XDG_CONFIG_HOME"] = config.path().string();
    wmEnv["GSETTINGS_BACKEND"] = "memory";
    wmEnv["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (config.path() / "no-bus").string();
    ChildProcess mutter({programPath("mutter"), "--x11", "--replace", "--sm-disable"}, wmEnv);
    X11Probe probe(server.display());
    ASSERT_TRUE(eventually([&] { return !probe.property(probe.root(), "_NET_SUPPORTING_WM_CHECK").empty(); }))
        << "mutter never took the screen: " << mutter.err();

    Drawing drawing(pngOfPattern(33, 17, true));
    ChildProcess viewer({kViewer, drawing.file.path()}, env);
    // Found by its class: mutter 44 and later draw the frame in a client of
    // their own (mutter-x11-frames), whose window bears the same title.
    ChildProcess search({programPath("xdotool"), "search", "--sync", "--onlyvisible", "--class", "^velquor$"}, env);
    ASSERT_EQ(search.wait(kPatience), exitedWith(0)) << viewer.err();
    const WindowId window = std::stoul(search.out());
    EXPECT_EQ(probe.size(window), (Size{66, 34}));
    std::string seen;
    EXPECT_TRUE(eventually([&] { return (seen = mismatch(probe.capture(window), drawing.onScreen)).empty(); }))
        << "the preview never appeared one to one: " << seen;

    ChildProcess close({programPath("xdotool"), "search", "--class", "^velquor$", "windowclose"}, env);
    EXPECT_EQ(close.wait(kPatience), exitedWith(0)) << close.err();
    EXPECT_EQ(viewer.wait(kPatience), exitedWith(0));
    EXPECT_EQ(viewer.out(), "");
    EXPECT_EQ(viewer.err(), "");
    EXPECT_TRUE(mutter.running()) << mutter.err();
}

// The window is the X server's work from the picture's memory: no toolkit,
// no GL driver, nothing else between them.
TEST_F(X11Viewer, LoadsNoToolkitOrGlLibraries) {
    Drawing drawing(pngOfPattern(16, 16, true));
    auto viewer = start({drawing.file.path()});
    const WindowId window = waitForPreview(*viewer, titleFor(drawing.file.path()), drawing.onScreen);
    ASSERT_NE(window, 0u);
    const std::string maps = readFile("/proc/" + std::to_string(viewer->pid()) + "/maps");
    for (const char* library : {"libSDL", "libGL", "libEGL", "_dri.so", "libgbm", "libX11.so"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
    closeAndExpectQuietEnd(*viewer, window);
}

// What window managers and desktops read off the window.
TEST_F(X11Viewer, AnnouncesItselfToWindowManagers) {
    Drawing drawing(pngOfPattern(8, 8, false));
    auto viewer = start({drawing.file.path()});
    const WindowId window = waitForPreview(*viewer, titleFor(drawing.file.path()), drawing.onScreen);
    ASSERT_NE(window, 0u);
    const auto items = [&](const std::string& name) {
        const std::string raw = probe->property(window, name);
        std::vector<unsigned long> values(raw.size() / sizeof(unsigned long));
        std::memcpy(values.data(), raw.data(), values.size() * sizeof(unsigned long));
        return values;
    };
    EXPECT_EQ(probe->property(window, "WM_NAME"), titleFor(drawing.file.path()));
    EXPECT_EQ(probe->property(window, "WM_CLASS"), std::string("velquor\0velquor\0", 16));
    EXPECT_EQ(items("_NET_WM_PID"), std::vector<unsigned long>{static_cast<unsigned long>(viewer->pid())});
    EXPECT_FALSE(probe->property(window, "WM_CLIENT_MACHINE").empty());
    EXPECT_EQ(items("WM_PROTOCOLS"), std::vector<unsigned long>{probe->atom("WM_DELETE_WINDOW")});
    EXPECT_EQ(items("_NET_WM_WINDOW_TYPE"), std::vector<unsigned long>{probe->atom("_NET_WM_WINDOW_TYPE_NORMAL")});
    closeAndExpectQuietEnd(*viewer, window);
}

// Without any display server to reach, the one report line says so.
TEST(ViewerWithoutDisplay, ReportsOneLineAndFails) {
    TempDir runtime;
    Drawing drawing(pngOfPattern(4, 4, false));
    struct Case {
        const char* what;
        Environment env;
        std::string message;
    };
    Environment none = environmentWithoutDisplay();
    Environment unreachable = none;
    unreachable["DISPLAY"] = ":65432"; // far beyond the numbers test servers take
    unreachable["XDG_RUNTIME_DIR"] = runtime.path().string();
    const std::vector<Case> cases = {
        {"no DISPLAY, no XDG_RUNTIME_DIR", none, "не задан DISPLAY: X-сервер неизвестен"},
        {"a DISPLAY and a runtime directory with no server behind them", unreachable,
         "нет соединения с X-сервером :65432"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess viewer({kViewer, drawing.file.path()}, c.env);
        EXPECT_EQ(viewer.wait(kPatience), exitedWith(1));
        EXPECT_EQ(reportMessage(viewer.err()), c.message) << viewer.err();
        EXPECT_EQ(viewer.out(), "");
    }
}

// The display server is connected to while the drawing is decoded, yet a
// drawing's error is the one reported when both fail: a damaged preview,
// one whose decoder crashes, and a JPEG preview (decoded by a second child)
// that is damaged.
TEST(ViewerWithoutDisplay, ReportsTheDrawingsErrorFirst) {
    TempDir dir;
    const std::string png = pngOfPattern(8, 8, false);
    const std::string jpeg = jpegOfPattern(8, 8);
    writeFile(dir.path() / "damaged.cdr", drawingWith(png.substr(0, png.size() / 2)));
    writeFile(dir.path() / "damaged-jpeg.cdr", drawingWith(jpeg.substr(0, jpeg.size() / 2)));
    Drawing sound(png);
    Environment unreachable = environmentWithoutDisplay();
    unreachable["DISPLAY"] = ":65432";
    // A decoder gone wrong (decoding_probe.c) in the child.
    const auto probed = [&unreachable](const char* mode) {
        Environment e = unreachable;
        e["LD_PRELOAD"] = VELQUOR_DECODING_PROBE;
        e["VELQUOR_PROBE"] = mode;
        return e;
    };
    struct Case {
        std::string drawing;
        Environment env;
        std::string message;
    };
    const std::vector<Case> cases = {
        {(dir.path() / "damaged.cdr").string(), unreachable, "Ошибка: unexpected EOF"},
        {(dir.path() / "damaged-jpeg.cdr").string(), unreachable, "Ошибка: unexpected EOF"},
        {sound.file.path(), probed("crash"), "Ошибка: чтение превью прервано сигналом SIGSEGV"},
        {sound.file.path(), probed("forge"), "Ошибка: чтение превью: ответ не по форме"},
        {sound.file.path(), probed("words"),
         "Ошибка: png: invalid format: \\x1b[2K\\x1b[1A\\x1b]0;owned\\x07 bell\\x07 back\\x08\\x08 \\xff\\xfe bad "
         "UTF-8 \\xc2\\x9b2J"},
        // A child that never answers is killed: the viewer sets no CPU limit.
        {sound.file.path(), probed("spin"),
         "Ошибка: чтение превью: нет ответа за " +
             std::to_string(std::chrono::ceil<std::chrono::seconds>(velquor::kViewerWallTime).count()) + " с"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drawing);
        ChildProcess viewer({kViewer, c.drawing}, c.env);
        EXPECT_EQ(viewer.wait(kPatience + velquor::kViewerWallTime), exitedWith(1));
        EXPECT_EQ(reportMessage(viewer.err()), c.message) << viewer.err();
    }
    // One that stops itself is refused, and the decoding goes on to the
    // picture, which then finds no display.
    ChildProcess stopping({kViewer, sound.file.path()}, probed("stop"));
    EXPECT_EQ(stopping.wait(kPatience), exitedWith(1));
    EXPECT_EQ(reportMessage(stopping.err()).value_or("").find("Ошибка"), std::string::npos) << stopping.err();
}

TEST(ViewerLosingItsDisplay, ReportsOneLineWhenTheXServerGoesAway) {
    if (!haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    Xvfb server;
    Drawing drawing(pngOfPattern(4, 4, false));
    Environment env = environmentWithoutDisplay();
    env["DISPLAY"] = server.display();
    ChildProcess viewer({kViewer, drawing.file.path()}, env);
    {
        X11Probe probe(server.display());
        ASSERT_TRUE(probe.waitForWindow(titleFor(drawing.file.path()), kPatience)) << viewer.err();
    }
    server.stop();
    EXPECT_EQ(viewer.wait(kPatience), exitedWith(1));
    EXPECT_EQ(reportMessage(viewer.err()), "соединение с X-сервером " + server.display() + " разорвано")
        << viewer.err();
    EXPECT_EQ(viewer.out(), "");
}

} // namespace
