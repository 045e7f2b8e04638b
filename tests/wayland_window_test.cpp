// The real velquor binary as a Wayland client: under Weston and mutter
// nested in a private Xvfb (whole output scales, libdecor's own title bar),
// under KWin (the scale it prefers), under mutter on its headless backend
// (GNOME's fractional scales, read through its screen cast) and under sway
// on its headless backend (fractional output scales, the compositor's own
// decorations). What the window shows is read back from the screen
// pixel by pixel; the tests close it as a user or the compositor would, take
// the compositor away under it, and check what the process wrote and how it
// ended.
#include "common/input_limits.hpp"
#include "child_process.hpp"
#include "display_servers.hpp"
#include "fixtures.hpp"
#include "gnome_screen.hpp"
#include "screen_reference.hpp"
#include "x11_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace fixtures;
using namespace std::chrono_literals;

namespace {

const std::string kViewer = VELQUOR_BINARY;

// The viewer's environment as a client of one of the tests' compositors:
// its runtime directory and socket, and no X display.
template <class Compositor>
Environment clientOf(const Compositor& compositor) {
    Environment env = environmentWithoutDisplay();
    env["XDG_RUNTIME_DIR"] = compositor.runtimeDir().string();
    env["WAYLAND_DISPLAY"] = compositor.socket();
    return env;
}

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Empty when the content area around the preview seen at `at` is as it
// should be at a whole scale: scale times the preview, white beyond the
// preview, and the window's edge right after it; `right` is set to that
// edge. A frame whose title bar needs more room than a small preview gives
// it asks for a least content size (libdecor's cairo plugin 128 x 56 units
// for its three buttons, the GTK plugin its header bar's least width): the
// content area is then that large, all of it white beyond the preview.
std::string contentProblem(const Picture& screen, std::pair<int, int> at, const Reference& preview, int scale,
                           int& right) {
    constexpr int kLeastFrameUnits = 160; // more than any plugin's least size
    const auto [x, y] = at;
    right = x + preview.width * scale;
    int bottom = y + preview.height * scale;
    if (right >= screen.width || bottom >= screen.height) return "the content area runs off Weston's output";
    while (right < screen.width && screen.at(right, y + preview.height * scale / 2) == kWhite) ++right;
    while (bottom < screen.height && screen.at(x + preview.width * scale / 2, bottom) == kWhite) ++bottom;
    if (auto what = notWhite(screen, x + preview.width, y, right, bottom); !what.empty())
        return "right of the preview: " + what;
    if (auto what = notWhite(screen, x, y + preview.height, right, bottom); !what.empty())
        return "below the preview: " + what;
    if (right - x > std::max(preview.width, kLeastFrameUnits) * scale) return "the content area is wider";
    if (bottom - y > std::max(preview.height, kLeastFrameUnits) * scale) return "the content area is taller";
    return {};
}

// Weston nested in Xvfb; its pixels are read from Weston's own X window,
// wherever Weston placed the viewer's window in it.
// Closes the viewer with the close button libdecor draws at the title bar's
// right end (the content area's right edge at `right`, its top at `top`),
// as a user does: the pointer comes to rest over the button, then clicks
// (libdecor 0.2's GTK plugin takes a click only on a button the pointer
// has hovered); again until the title bar, which comes with a later frame,
// is there to take it. The point is on the cairo plugin's button (32 x 24
// units) and on the GTK plugin's, whose header bar is as wide as the
// content area. How the viewer ended, if it did.
std::optional<Ending> closeByLibdecorsButton(X11Probe& probe, WindowId output, int right, int top, int scale,
                                             ChildProcess& viewer) {
    std::optional<Ending> ending;
    eventually([&] {
        // Entering the title bar beside the button, then moving onto it:
        // GTK's button is hovered by motion over it, not by an enter.
        probe.pointAt(output, right - 16 * scale - 4, top - 12 * scale);
        std::this_thread::sleep_for(50ms);
        probe.moveTo(output, right - 16 * scale, top - 12 * scale);
        std::this_thread::sleep_for(100ms); // a hand's pause, for the hover to be drawn
        probe.clickHere();
        return (ending = viewer.wait(250ms)).has_value();
    });
    return ending;
}

TEST(WaylandViewer, DrawsThePreviewOneToOneAtEachWholeOutputScale) {
    if (!haveProgram("Xvfb") || !haveProgram("weston"))
        GTEST_SKIP() << "Xvfb or weston is not installed (scripts/install-deps installs them)";
    Xvfb server;
    X11Probe probe(server.display());
    // Even sizes, and odd ones that do not fall on scale 2's pixel grid.
    const Drawing even(pngOfPattern(48, 32, false)), odd(pngOfPattern(33, 17, true));

    for (const int scale : {1, 2})
        for (const Drawing* drawing : {&even, &odd}) {
            const Reference& preview = drawing->onScreen;
            SCOPED_TRACE("output scale " + std::to_string(scale) + ", preview " + std::to_string(preview.width) + "x" +
                         std::to_string(preview.height));
            // A Weston of its own for each window: at scale 2 Weston 10
            // showed the next window after one closed by its close button
            // resampled, with the same requests from the client.
            Weston weston(server.display(), scale);
            const auto output = probe.waitForWindow(Weston::kOutputWindowTitle, kPatience);
            ASSERT_TRUE(output) << "Weston's window never appeared";
            // The pointer, where the last case's click left it, would be
            // drawn over this window: it rests in the output's corner.
            probe.moveTo(*output, 0, 0);
            Environment env = clientOf(weston);
            const auto started = std::chrono::steady_clock::now();
            ChildProcess viewer({kViewer, drawing->file.path()}, env);

            // The content area is scale times the preview; all of it beyond
            // the preview is white, and the window's edge lies right after
            // it. Waited for as a whole, in case the compositor shows some
            // frames of its own before the window's.
            std::optional<std::pair<int, int>> at;
            Picture screen;
            std::string problem;
            int right = 0;
            eventually([&] {
                screen = probe.capture(*output);
                at = find(screen, preview);
                problem = at ? contentProblem(screen, *at, preview, scale, right) : "the preview is not on screen";
                return problem.empty() || !viewer.running();
            });
            ASSERT_TRUE(at) << "the preview never appeared; the viewer wrote: " << viewer.err();
            EXPECT_EQ(problem, "");
            std::printf("[ measure  ] Wayland scale %d: shown after %lld ms, peak RSS %ld KiB\n", scale,
                        millisecondsSince(started), viewer.peakRssKiB());
            const auto [x, y] = *at;
            EXPECT_EQ(closeByLibdecorsButton(probe, *output, right, y, scale, viewer), exitedWith(0));
            EXPECT_EQ(viewer.out(), "");
            EXPECT_EQ(viewer.err(), "");
            EXPECT_TRUE(weston.running()) << "Weston stopped";
        }
}

// KWin nested in Xvfb prefers a fractional scale for the window through
// wp_fractional_scale_v1; its pixels are read from KWin's own X window.
TEST(WaylandViewer, DrawsOddPreviewsOneToOneAtTheScaleTheCompositorPrefers) {
    if (!haveProgram("Xvfb") || !haveProgram("kwin_wayland"))
        GTEST_SKIP() << "Xvfb or kwin_wayland is not installed (scripts/install-deps kwin installs KWin)";
    Xvfb server;
    X11Probe probe(server.display());
    const Drawing wide(pngOfPattern(333, 177, false)), tall(pngOfPattern(179, 360, true));
    struct Scale {
        const char* text;
        double value;
        int gridStep;
    };
    for (const Scale scale : {Scale{"1.25", 1.25, 5}, Scale{"1.5", 1.5, 3}, Scale{"1.75", 1.75, 7}}) {
        // Its window, scale times the output's units, fits Xvfb's screen.
        KWin kwin(server.display(), 700, 560, scale.text);
        const auto output = probe.waitForWindow(kwin.outputWindowTitle(), kPatience);
        ASSERT_TRUE(output) << "KWin's window never appeared";
        for (const Drawing* drawing : {&wide, &tall}) {
            const Reference& preview = drawing->onScreen;
            SCOPED_TRACE(std::string("scale ") + scale.text + ", preview " + std::to_string(preview.width) + "x" +
                         std::to_string(preview.height));
            Environment env = clientOf(kwin);
            ChildProcess viewer({kViewer, drawing->file.path()}, env);
            std::optional<std::pair<int, int>> at;
            Picture screen;
            eventually([&] {
                screen = probe.capture(*output);
                at = find(screen, preview);
                return at || !viewer.running();
            });
            ASSERT_TRUE(at) << "the preview never appeared whole; the viewer wrote: " << viewer.err();
            const auto [x, y] = *at;
            const int midX = x + preview.width / 2, midY = y + preview.height / 2;
            int right = x + preview.width, bottom = y + preview.height;
            while (right < screen.width && screen.at(right, midY) == kWhite) ++right;
            while (bottom < screen.height && screen.at(midX, bottom) == kWhite) ++bottom;
            EXPECT_NEAR(right - x, preview.width * scale.value, scale.gridStep) << "content width";
            EXPECT_NEAR(bottom - y, preview.height * scale.value, scale.gridStep) << "content height";
            viewer.stop();
        }
    }
}

// The white content area's extent right of and below the preview seen at
// `at`, along the middle of its rows and columns.
std::pair<int, int> whiteExtent(const Picture& screen, std::pair<int, int> at, const Reference& preview) {
    const auto [x, y] = at;
    const int midX = x + preview.width / 2, midY = y + preview.height / 2;
    int right = x + preview.width, bottom = y + preview.height;
    while (right < screen.width && screen.at(right, midY) == kWhite) ++right;
    while (bottom < screen.height && screen.at(midX, bottom) == kWhite) ++bottom;
    return {right - x, bottom - y};
}

// GNOME's compositor nested in Xvfb, its monitor at 2600 x 1400 pixels (a
// HiDPI laptop's) at scale 1 and at scale 2, the scale GNOME picks on every
// HiDPI screen and where it lays outputs out by their physical pixels:
// previews of real drawings' sizes exact, the content area scale times the
// preview, white; libdecor's close button ends the run quietly.
TEST(MutterViewer, DrawsPreviewsOneToOneAtEachWholeScaleAndClosesByLibdecorsButton) {
    if (!haveProgram("Xvfb") || !haveProgram("mutter"))
        GTEST_SKIP() << "Xvfb or mutter is not installed (scripts/install-deps installs them)";
    Xvfb server(true, 2600, 1400);
    X11Probe probe(server.display());
    const Drawing wide(pngOfPattern(333, 177, false)), tall(pngOfPattern(179, 360, true)),
        wider(pngOfPattern(1180, 256, false));
    for (const int scale : {1, 2}) {
        Mutter mutter(server.display(), "2600x1400", scale);
        const auto output = probe.waitForWindow(Mutter::kOutputWindowTitle, kPatience);
        ASSERT_TRUE(output) << "mutter's window never appeared";
        for (const Drawing* drawing : {&wide, &tall, &wider}) {
            const Reference& preview = drawing->onScreen;
            SCOPED_TRACE("scale " + std::to_string(scale) + ", preview " + std::to_string(preview.width) + "x" +
                         std::to_string(preview.height));
            Environment env = clientOf(mutter);
            ChildProcess viewer({kViewer, drawing->file.path()}, env);
            std::optional<std::pair<int, int>> at;
            Picture screen;
            std::pair<int, int> extent;
            const std::pair<int, int> expected{preview.width * scale, preview.height * scale};
            eventually([&] {
                screen = probe.capture(*output);
                at = find(screen, preview);
                if (at) extent = whiteExtent(screen, *at, preview);
                return (at && extent == expected) || !viewer.running();
            });
            ASSERT_TRUE(at) << "the preview never appeared whole; the viewer wrote: " << viewer.err();
            EXPECT_EQ(extent, expected) << "the content area";
            const auto [x, y] = *at;
            EXPECT_EQ(notWhite(screen, x + preview.width, y, x + expected.first, y + expected.second), "");
            EXPECT_EQ(notWhite(screen, x, y + preview.height, x + expected.first, y + expected.second), "");

            EXPECT_EQ(closeByLibdecorsButton(probe, *output, x + expected.first, y, scale, viewer), exitedWith(0));
            EXPECT_EQ(viewer.out(), "");
            EXPECT_EQ(viewer.err(), "");
        }
        EXPECT_TRUE(mutter.running()) << "mutter stopped";
    }
}

// The window geometry (width x height) the viewer had asked for when its
// window's surface first got a buffer, read from its WAYLAND_DEBUG lines
// (libwayland 1.21 names objects with '@', 1.23 with '#'); none when they
// do not show one.
std::optional<std::pair<int, int>> firstShownGeometry(const std::string& debug) {
    static const std::regex role(R"(get_xdg_surface\(new id xdg_surface[@#](\d+), wl_surface[@#](\d+)\))");
    static const std::regex geometry(R"(xdg_surface[@#](\d+)\.set_window_geometry\(-?\d+, -?\d+, (\d+), (\d+)\))");
    static const std::regex attach(R"(-> wl_surface[@#](\d+)\.attach\(wl_buffer)");
    std::map<std::string, std::string> surfaceOf;          // an xdg_surface's wl_surface
    std::map<std::string, std::pair<int, int>> geometryOf; // a wl_surface's window geometry
    std::istringstream lines(debug);
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, role)) surfaceOf[m[1]] = m[2];
        else if (std::regex_search(line, m, geometry) && surfaceOf.contains(m[1]))
            geometryOf[surfaceOf[m[1]]] = {std::stoi(m[2]), std::stoi(m[3])};
        else if (std::regex_search(line, m, attach) && geometryOf.contains(m[1])) return geometryOf[m[1]];
    }
    return std::nullopt;
}

// A preview larger than the screen. mutter maximizes a window larger than
// its work area: the window asks from its first frame for what mutter
// grants (the work area, its title bar included) and shows the preview's
// top-left corner exactly, cut at the screen's edges. Weston grants any
// size and is asked for the preview's own.
TEST(MutterViewer, AsksFromTheStartForTheSizeMutterGrantsAPreviewLargerThanTheScreen) {
    if (!haveProgram("Xvfb") || !haveProgram("mutter"))
        GTEST_SKIP() << "Xvfb or mutter is not installed (scripts/install-deps installs them)";
    Xvfb server(true, 800, 600);
    X11Probe probe(server.display());
    Mutter mutter(server.display(), "800x600", 1);
    const auto output = probe.waitForWindow(Mutter::kOutputWindowTitle, kPatience);
    ASSERT_TRUE(output) << "mutter's window never appeared";
    const Drawing drawing(pngOfPattern(1000, 700, false));
    const Reference corner = cropped(drawing.onScreen, 64, 64);
    Environment env = clientOf(mutter);
    env["WAYLAND_DEBUG"] = "1";
    ChildProcess viewer({kViewer, drawing.file.path()}, env);
    std::optional<std::pair<int, int>> at;
    std::string problem;
    eventually([&] {
        const Picture screen = probe.capture(*output);
        at = find(screen, corner);
        if (!at) problem = "the preview's corner is not on screen";
        else if (at->first != 0 || at->second <= 0 || at->second >= 100)
            problem = "the content area starts at " + std::to_string(at->first) + "," + std::to_string(at->second);
        else problem = mismatch(screen, cropped(drawing.onScreen, 800, 600 - at->second), 0, at->second);
        return problem.empty() || !viewer.running();
    });
    EXPECT_EQ(problem, "") << "the preview, from its top-left corner to the screen's edges";
    EXPECT_EQ(firstShownGeometry(viewer.err()), std::pair(800, 600)) << "the window's first size";
    EXPECT_TRUE(viewer.running());
}

TEST(WaylandViewer, AsksWestonForThePreviewsOwnSizeLargerThanTheScreen) {
    if (!haveProgram("Xvfb") || !haveProgram("weston"))
        GTEST_SKIP() << "Xvfb or weston is not installed (scripts/install-deps installs them)";
    Xvfb server;
    X11Probe probe(server.display());
    Weston weston(server.display(), 1);
    const auto output = probe.waitForWindow(Weston::kOutputWindowTitle, kPatience);
    ASSERT_TRUE(output) << "Weston's window never appeared";
    const Drawing drawing(pngOfPattern(1000, 700, false));
    Environment env = clientOf(weston);
    env["WAYLAND_DEBUG"] = "1";
    ChildProcess viewer({kViewer, drawing.file.path()}, env);
    const Reference corner = cropped(drawing.onScreen, 64, 64);
    EXPECT_TRUE(eventually([&] { return find(probe.capture(*output), corner) || !viewer.running(); }))
        << "the preview's corner never appeared";
    const auto geometry = firstShownGeometry(viewer.err());
    ASSERT_TRUE(geometry) << "no window geometry before the first buffer";
    EXPECT_EQ(geometry->first, 1000);
    EXPECT_GT(geometry->second, 700) << "the preview's height and the title bar's";
    EXPECT_TRUE(viewer.running());
}

// GNOME's fractional scales as a GNOME 48 desktop sets them: mutter on its
// headless backend, monitors scaled by their framebuffers, its physical
// pixels read back through its screen cast; each of libdecor's plugins
// alone (LIBDECOR_PLUGIN_DIR naming a folder that holds just it). Every
// picture pixel on one screen pixel, blended over white, the content
// area's first row included (where a plugin's shadow, stacked above the
// content, fell at some sizes), the white content area the picture's size
// times the scale to within one step of the scale's pixel grid, wherever
// mutter placed the window.
struct GnomeCase {
    const char* plugin; // libdecor-<plugin>.so
    const char* scaleText;
    double scale;
    int gridStep; // pixels in one step of its pixel grid
};

void PrintTo(const GnomeCase& c, std::ostream* out) { *out << c.plugin << " plugin at " << c.scaleText; }

class GnomeFractionalScales : public ::testing::TestWithParam<GnomeCase> {};

// The folder libdecor 0.2 loads its plugins from, where one is installed.
std::filesystem::path installedLibdecorPlugin(const std::string& plugin) {
    std::error_code ec;
    for (const auto& lib : std::filesystem::directory_iterator("/usr/lib", ec)) {
        const auto path = lib.path() / "libdecor" / "plugins-1" / ("libdecor-" + plugin + ".so");
        if (std::filesystem::exists(path, ec)) return path;
    }
    return {};
}

// Why `preview` is not on the screen whole: where it differs from the
// screen when all but its first row is there (a shadow over the content's
// top edge), else that it is not there at all.
std::string whyNotOnScreen(const Picture& screen, const Reference& preview) {
    Reference below = preview;
    below.height = preview.height - 1;
    below.pixels.erase(below.pixels.begin(), below.pixels.begin() + preview.width);
    if (const auto at = below.height > 0 ? find(screen, below) : std::nullopt; at && at->second > 0)
        return "all but its first row is on screen: " + mismatch(screen, preview, at->first, at->second - 1);
    return "the preview is not on screen whole";
}

TEST_P(GnomeFractionalScales, DrawsEachPicturePixelOnOneScreenPixel) {
    const GnomeCase c = GetParam();
    if (GnomeScreen::mutterVersion() < 48)
        GTEST_SKIP() << "mutter 48 is not installed (Debian 13's; scripts/install-deps installs it there)";
    if (!GnomeScreen::screenCastInstalled())
        GTEST_SKIP() << "PipeWire, WirePlumber or GStreamer's pipewiresrc is not installed (scripts/install-deps)";
    const auto plugin = installedLibdecorPlugin(c.plugin);
    if (plugin.empty()) GTEST_SKIP() << "libdecor's " << c.plugin << " plugin is not installed";
    TempDir pluginDir;
    std::filesystem::create_symlink(plugin, pluginDir.path() / plugin.filename());

    // Whole steps of every scale's grid (5, 3, 7 and 2 pixels): mutter
    // then offers each scale exactly. Wide enough for 1180 units at 2.
    GnomeScreen gnome(2940, 1470);
    gnome.setScale(c.scale);
    const Drawing drawings[] = {Drawing(pngOfPattern(179, 97, false)), Drawing(pngOfPattern(1180, 256, false)),
                                Drawing(pngOfPattern(333, 217, true))};
    for (const Drawing& drawing : drawings) {
        const Reference& preview = drawing.onScreen;
        SCOPED_TRACE(std::string(c.plugin) + " plugin, scale " + c.scaleText + ", preview " +
                     std::to_string(preview.width) + "x" + std::to_string(preview.height));
        Environment env = clientOf(gnome);
        env["LIBDECOR_PLUGIN_DIR"] = pluginDir.path().string();
        ChildProcess viewer({kViewer, drawing.file.path()}, env);
        Picture screen;
        std::optional<std::pair<int, int>> at;
        std::pair<int, int> extent;
        std::string problem;
        // Until the whole picture and its white are right: mutter may show
        // the window before its last frame.
        eventually([&] {
            screen = gnome.screen();
            at = find(screen, preview);
            problem = screen.pixels.empty() ? gnome.lastProblem() : at ? "" : whyNotOnScreen(screen, preview);
            if (at) {
                extent = whiteExtent(screen, *at, preview);
                const auto [x, y] = *at;
                const int right = x + extent.first, bottom = y + extent.second;
                if (std::abs(extent.first - preview.width * c.scale) > c.gridStep ||
                    std::abs(extent.second - preview.height * c.scale) > c.gridStep)
                    problem = "the white content area is " + std::to_string(extent.first) + "x" +
                              std::to_string(extent.second);
                else if (auto what = notWhite(screen, x + preview.width, y, right, bottom); !what.empty())
                    problem = "right of the preview: " + what;
                else if (auto below = notWhite(screen, x, y + preview.height, right, bottom); !below.empty())
                    problem = "below the preview: " + below;
            }
            return problem.empty() || !viewer.running();
        });
        EXPECT_EQ(problem, "") << "the viewer wrote: " << viewer.err();
        EXPECT_TRUE(viewer.running()) << viewer.err();
        viewer.stop();
    }
    EXPECT_TRUE(gnome.running()) << "mutter stopped";
}

INSTANTIATE_TEST_SUITE_P(EachPluginAndScale, GnomeFractionalScales,
                         ::testing::Values(GnomeCase{"cairo", "1.25", 1.25, 5}, GnomeCase{"cairo", "1.5", 1.5, 3},
                                           GnomeCase{"cairo", "1.75", 1.75, 7}, GnomeCase{"cairo", "2", 2.0, 2},
                                           GnomeCase{"gtk", "1.25", 1.25, 5}, GnomeCase{"gtk", "1.5", 1.5, 3},
                                           GnomeCase{"gtk", "1.75", 1.75, 7}, GnomeCase{"gtk", "2", 2.0, 2}),
                         [](const ::testing::TestParamInfo<GnomeCase>& info) {
                             std::string name = std::string(info.param.plugin) + "_at_" + info.param.scaleText;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// mutter gone mid-run, the window framed by libdecor: one report line, status 1.
TEST(MutterViewer, ReportsOneLineWhenMutterGoesAway) {
    if (!haveProgram("Xvfb") || !haveProgram("mutter"))
        GTEST_SKIP() << "Xvfb or mutter is not installed (scripts/install-deps installs them)";
    Xvfb server(true, 2600, 1400);
    X11Probe probe(server.display());
    Mutter mutter(server.display(), "2600x1400", 2);
    const auto output = probe.waitForWindow(Mutter::kOutputWindowTitle, kPatience);
    ASSERT_TRUE(output) << "mutter's window never appeared";
    const Drawing drawing(pngOfPattern(333, 177, false));
    Environment env = clientOf(mutter);
    ChildProcess viewer({kViewer, drawing.file.path()}, env);
    ASSERT_TRUE(eventually([&] { return find(probe.capture(*output), drawing.onScreen) || !viewer.running(); }))
        << viewer.err();
    mutter.kill();
    EXPECT_EQ(viewer.wait(kPatience), exitedWith(1));
    EXPECT_EQ(reportMessage(viewer.err()), "соединение с Wayland-композитором " + mutter.socket() + " разорвано")
        << viewer.err();
    EXPECT_EQ(viewer.out(), "");
}

// Pictures far longer than a window can be (65536 x 1, the longest side
// the viewer takes, four times a Wayland window's) under each compositor:
// the window shows a part of them, or the run ends with one report line;
// never a crash, of the viewer or of the compositor.
class LongThinPictures : public ::testing::Test {
protected:
    static const std::vector<std::unique_ptr<Drawing>>& drawings() {
        static const auto made = [] {
            std::vector<std::unique_ptr<Drawing>> all;
            all.push_back(std::make_unique<Drawing>(pngOfPattern(velquor::kMaxViewerSide, 1, false)));
            all.push_back(std::make_unique<Drawing>(pngOfPattern(1, velquor::kMaxViewerSide, true)));
            return all;
        }();
        return made;
    }

    // Whether 32 pixels in a row of the picture's one row (or column) lie
    // in a row (column) of the screen: the window may stand partly off
    // the output, where the compositor placed it.
    static bool showsPartOf(const Picture& screen, const Reference& picture) {
        const bool row = picture.height == 1;
        const int length = std::min(row ? picture.width : picture.height, 16384);
        const auto line = [&](int i) { return row ? picture.at(i, 0) : picture.at(0, i); };
        const auto key = [](const auto& pixel) { return pixel.r << 16 | pixel.g << 8 | pixel.b; };
        std::multimap<int, int> where; // a pixel's value: its places in the picture's line
        for (int i = 0; i + 32 <= length; ++i) where.emplace(key(line(i)), i);
        const int lines = row ? screen.height : screen.width, along = row ? screen.width : screen.height;
        for (int l = 0; l < lines; ++l)
            for (int a = 0; a + 32 <= along; a += 16) {
                const auto at = [&](int k) { return row ? screen.at(a + k, l) : screen.at(l, a + k); };
                const auto [first, last] = where.equal_range(key(at(0)));
                for (auto it = first; it != last; ++it) {
                    int k = 1;
                    while (k < 32 && at(k) == line(it->second + k)) ++k;
                    if (k == 32) return true;
                }
            }
        return false;
    }

    // Runs the viewer on each picture, the screen taken with `take`.
    template <class Take>
    static void showEach(const Environment& env, Take take) {
        for (const auto& drawing : drawings()) {
            const Reference& picture = drawing->onScreen;
            SCOPED_TRACE(std::to_string(picture.width) + "x" + std::to_string(picture.height));
            ChildProcess viewer({kViewer, drawing->file.path()}, env);
            const bool seen = eventually([&] { return showsPartOf(take(), picture) || !viewer.running(); });
            if (viewer.running()) {
                EXPECT_TRUE(seen) << "neither a window nor an end";
                viewer.stop();
                continue;
            }
            const auto ending = viewer.wait(0ms);
            EXPECT_EQ(ending, exitedWith(1)) << viewer.err();
            EXPECT_TRUE(reportMessage(viewer.err())) << viewer.err();
        }
    }
};

// At scale 1, where libdecor's frame grows widest in pixels. (At scale 2,
// with libdecor's frame, Weston's pixman renderer shows the content area's
// outermost ring of pixels about 8 % darker: the white on it at every
// window size, at some sizes the picture's pixels on it too. A content area
// one unit high is all ring. libdecor's shadow buffer is clear over the
// whole content area, and without a frame the ring is not there.)
TEST_F(LongThinPictures, UnderWestonAtScale1) {
    if (!haveProgram("Xvfb") || !haveProgram("weston"))
        GTEST_SKIP() << "Xvfb or weston is not installed (scripts/install-deps installs them)";
    Xvfb server;
    X11Probe probe(server.display());
    Weston weston(server.display(), 1);
    const auto output = probe.waitForWindow(Weston::kOutputWindowTitle, kPatience);
    ASSERT_TRUE(output) << "Weston's window never appeared";
    Environment env = clientOf(weston);
    showEach(env, [&] { return probe.capture(*output); });
    EXPECT_TRUE(weston.running()) << "Weston stopped";
}

TEST_F(LongThinPictures, UnderMutterAtScale2) {
    if (!haveProgram("Xvfb") || !haveProgram("mutter"))
        GTEST_SKIP() << "Xvfb or mutter is not installed (scripts/install-deps installs them)";
    Xvfb server(true, 1600, 1200);
    X11Probe probe(server.display());
    Mutter mutter(server.display(), "1600x1200", 2);
    const auto output = probe.waitForWindow(Mutter::kOutputWindowTitle, kPatience);
    ASSERT_TRUE(output) << "mutter's window never appeared";
    Environment env = clientOf(mutter);
    showEach(env, [&] { return probe.capture(*output); });
    EXPECT_TRUE(mutter.running()) << "mutter stopped";
}

TEST_F(LongThinPictures, UnderSwayAtScale1_25) {
    if (!haveProgram("sway") || !haveProgram("swaymsg") || !haveProgram("grim"))
        GTEST_SKIP() << "sway or grim is not installed (scripts/install-deps installs them)";
    Sway sway(1000, 800, {"1.25"});
    Environment env = clientOf(sway);
    showEach(env, [&] { return fromPpm(sway.screenshotPpm("HEADLESS-1")); });
    EXPECT_TRUE(sway.running()) << "sway stopped";
}

// sway's IPC answers in JSON where json-c writes "/" as "\/".
std::string asJsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\' || c == '/') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Tests under sway: the viewer started on its socket, the window found in
// sway's tree by its title, the output's pixels taken with grim.
class SwayViewer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveProgram("sway") || !haveProgram("swaymsg") || !haveProgram("grim"))
            GTEST_SKIP() << "sway or grim is not installed (scripts/install-deps installs them)";
    }

    static Environment env(const Sway& sway) {
        Environment e = clientOf(sway);
        return e;
    }

    static bool windowListed(const Sway& sway, const std::string& title) {
        // Appended, not "..." + string: g++ 12 warns falsely (-Wrestrict) about the latter.
        std::string entry = "\"name\": ";
        entry += asJsonString(title);
        return sway.message({"-t", "get_tree"}).find(entry) != std::string::npos;
    }

    // Waits until the output shows the whole preview; where it lies, or
    // nothing (the test then fails).
    static std::optional<std::pair<int, int>> waitForPreview(const Sway& sway, ChildProcess& viewer,
                                                             const std::string& output, const Reference& preview,
                                                             Picture& screen) {
        std::optional<std::pair<int, int>> at;
        eventually([&] {
            screen = fromPpm(sway.screenshotPpm(output));
            at = find(screen, preview);
            return at || !viewer.running();
        });
        EXPECT_TRUE(at) << "the preview never appeared whole on " << output << "; the viewer wrote: " << viewer.err();
        return at;
    }
};

// The previews real drawings carry, at the fractional scales desktops set:
// every image pixel on one screen pixel, the content area the preview's
// size times the scale (to within one step of the scale's pixel grid: the
// picture wins over the exact size), white beyond the preview, the title,
// and a close from the compositor ending the run quietly.
TEST_F(SwayViewer, DrawsOddPreviewsOneToOneAtFractionalScales) {
    struct Scale {
        const char* text;
        double value;
        int gridStep; // pixels in one step of its pixel grid
    };
    const Scale scales[] = {{"1.25", 1.25, 5}, {"1.5", 1.5, 3}, {"1.75", 1.75, 7}};
    const Drawing wide(pngOfPattern(333, 177, false)), tall(pngOfPattern(179, 360, true));

    for (const Scale& scale : scales) {
        // sway 1.7 maps the layout to the output by its logical size in
        // whole units: only an output of whole grid steps is scaled by
        // exactly the scale set (1920 x 1080 at 1.25 or 1.5, not at 1.75).
        Sway sway(1000 - 1000 % scale.gridStep, 800 - 800 % scale.gridStep, {scale.text});
        for (const Drawing* drawing : {&wide, &tall}) {
            const Reference& preview = drawing->onScreen;
            SCOPED_TRACE(std::string("scale ") + scale.text + ", preview " + std::to_string(preview.width) + "x" +
                         std::to_string(preview.height));
            const auto started = std::chrono::steady_clock::now();
            ChildProcess viewer({kViewer, drawing->file.path()}, env(sway));
            Picture screen;
            const auto at = waitForPreview(sway, viewer, "HEADLESS-1", preview, screen);
            if (!at) continue;
            std::printf("[ measure  ] sway scale %s: preview whole on screen after %lld ms\n", scale.text,
                        millisecondsSince(started));

            // The white content area's extent, along the middle of the
            // preview's rows and columns. sway 1.7 rounds the position of a
            // window standing between pixels apart from its subsurfaces',
            // so the white may begin a pixel right of or below the preview's
            // top-left corner.
            const auto [x, y] = *at;
            const int midX = x + preview.width / 2, midY = y + preview.height / 2;
            int right = x + preview.width, bottom = y + preview.height;
            while (right < screen.width && screen.at(right, midY) == kWhite) ++right;
            while (bottom < screen.height && screen.at(midX, bottom) == kWhite) ++bottom;
            EXPECT_NEAR(right - x, preview.width * scale.value, scale.gridStep) << "content width";
            EXPECT_NEAR(bottom - y, preview.height * scale.value, scale.gridStep) << "content height";
            EXPECT_EQ(notWhite(screen, x + preview.width, y + 1, right, bottom), "") << "right of the preview";
            EXPECT_EQ(notWhite(screen, x + 1, y + preview.height, right, bottom), "") << "below the preview";

            EXPECT_TRUE(windowListed(sway, titleFor(drawing->file.path())));
            sway.message({"[app_id=velquor]", "kill"});
            EXPECT_EQ(viewer.wait(kPatience), exitedWith(0));
            EXPECT_EQ(viewer.out(), "");
            EXPECT_EQ(viewer.err(), "");
        }
    }
}

// A wide preview on an output of whole grid steps: the white content area
// reaches size x scale, where a renderer working in fixed point (pixman's,
// sway's headless one) draws a buffer stretched by a factor in the
// thousands some pixels short.
TEST_F(SwayViewer, FillsTheWholeContentAreaOfAWidePreviewWithWhite) {
    struct Scale {
        const char* text;
        double value;
        int gridStep;
    };
    const Drawing wider(pngOfPattern(1180, 256, false));
    const Reference& preview = wider.onScreen;
    for (const Scale scale : {Scale{"1.75", 1.75, 7}, Scale{"2", 2.0, 2}}) {
        SCOPED_TRACE(std::string("scale ") + scale.text);
        Sway sway(3780, 2100, {scale.text});
        ChildProcess viewer({kViewer, wider.file.path()}, env(sway));
        Picture screen;
        const auto at = waitForPreview(sway, viewer, "HEADLESS-1", preview, screen);
        if (!at) continue;
        const auto [width, height] = whiteExtent(screen, *at, preview);
        std::printf("[ measure  ] sway scale %s: white content area %d x %d\n", scale.text, width, height);
        EXPECT_NEAR(width, preview.width * scale.value, scale.gridStep) << "content width";
        EXPECT_NEAR(height, preview.height * scale.value, scale.gridStep) << "content height";
        sway.message({"[app_id=velquor]", "kill"});
        EXPECT_EQ(viewer.wait(kPatience), exitedWith(0));
    }
}

// wl_surface.enter and leave: moved to an output of another scale, and back,
// the preview stays one image pixel per screen pixel. At scale 1 the opaque
// picture covers the whole content area; sway 1.9 and later tell a surface
// only where it is seen, so the move from there is told to the picture's
// surface alone.
TEST_F(SwayViewer, KeepsThePreviewOneToOneOnEachOutputItMovesTo) {
    Sway sway(798, 600, {"1", "1.5"}); // whole steps of 3 pixels
    const Drawing drawing(pngOfPattern(179, 97, false));
    ChildProcess viewer({kViewer, drawing.file.path()}, env(sway));
    // The window is there to be moved: a move sent before it maps matches
    // nothing, and the window stays on the output it opened on (the first
    // under sway 1.7, the last one made under sway 1.10).
    ASSERT_TRUE(eventually([&] { return windowListed(sway, titleFor(drawing.file.path())) || !viewer.running(); }))
        << viewer.err();
    Picture screen;
    for (const char* output : {"HEADLESS-1", "HEADLESS-2", "HEADLESS-1"}) {
        SCOPED_TRACE(output);
        const std::string moved = sway.message({"[app_id=velquor]", "move", "container", "to", "output", output});
        EXPECT_NE(moved.find("\"success\": true"), std::string::npos) << moved;
        if (!waitForPreview(sway, viewer, output, drawing.onScreen, screen)) return;
    }
    sway.message({"[app_id=velquor]", "kill"});
    EXPECT_EQ(viewer.wait(kPatience), exitedWith(0));
    EXPECT_EQ(viewer.err(), "");
}

// A preview larger than its window, the window shrunk and enlarged by
// hand (a floating window resized): each time the content area shows the
// preview's top-left corner exactly, as far as the content area reaches
// (the part shown is a buffer of its own each time), at a whole and at a
// fractional scale.
TEST_F(SwayViewer, ShowsAsMuchOfTheCornerAsTheResizedWindowHolds) {
    const Drawing drawing(pngOfPattern(1000, 800, false));
    const Reference& preview = drawing.onScreen;
    const Reference corner = cropped(preview, 64, 64);
    for (const auto& [scaleText, scale] : {std::pair{"1", 1.0}, std::pair{"1.5", 1.5}}) {
        SCOPED_TRACE(std::string("scale ") + scaleText);
        Sway sway(798, 600, {scaleText});
        ChildProcess viewer({kViewer, drawing.file.path()}, env(sway));
        ASSERT_TRUE(eventually([&] { return windowListed(sway, titleFor(drawing.file.path())) || !viewer.running(); }))
            << viewer.err();
        sway.message({"[app_id=velquor]", "floating", "enable"});
        for (const auto& [width, height] : {std::pair{300, 200}, std::pair{460, 360}, std::pair{160, 100}}) {
            SCOPED_TRACE("resized to " + std::to_string(width) + "x" + std::to_string(height) + " units");
            const std::string resized =
                sway.message({"[app_id=velquor]", "resize", "set", std::to_string(width), std::to_string(height)});
            EXPECT_NE(resized.find("\"success\": true"), std::string::npos) << resized;
            // The content area is the size asked for, or a little less where
            // sway counts its border in; its pixels are the picture's.
            const int most = static_cast<int>(width * scale), mostHeight = static_cast<int>(height * scale);
            const int least = most - static_cast<int>(20 * scale),
                      leastHeight = mostHeight - static_cast<int>(20 * scale);
            std::string problem;
            eventually([&] {
                const Picture screen = fromPpm(sway.screenshotPpm("HEADLESS-1"));
                const auto at = find(screen, corner);
                if (!at) {
                    problem = "the preview's corner is not on screen";
                    return !viewer.running();
                }
                const auto [x, y] = *at;
                int shown = 0, shownHeight = 0;
                while (x + shown < screen.width && screen.at(x + shown, y) == preview.at(shown, 0)) ++shown;
                while (y + shownHeight < screen.height && screen.at(x, y + shownHeight) == preview.at(0, shownHeight))
                    ++shownHeight;
                if (shown < least || shown > most || shownHeight < leastHeight || shownHeight > mostHeight)
                    problem = "the picture shown over " + std::to_string(shown) + "x" + std::to_string(shownHeight);
                else problem = mismatch(screen, cropped(preview, shown, shownHeight), x, y);
                return problem.empty() || !viewer.running();
            });
            EXPECT_EQ(problem, "");
        }
        sway.message({"[app_id=velquor]", "kill"});
        EXPECT_EQ(viewer.wait(kPatience), exitedWith(0));
        EXPECT_EQ(viewer.err(), "");
    }
}

// The compositor gone mid-run: one report line naming it, status 1.
TEST_F(SwayViewer, ReportsOneLineWhenTheCompositorGoesAway) {
    Sway sway(798, 600, {"1.5"});
    const Drawing drawing(pngOfPattern(20, 10, false));
    ChildProcess viewer({kViewer, drawing.file.path()}, env(sway));
    ASSERT_TRUE(eventually([&] { return windowListed(sway, titleFor(drawing.file.path())) || !viewer.running(); }))
        << viewer.err();
    sway.stop();
    EXPECT_EQ(viewer.wait(kPatience), exitedWith(1));
    EXPECT_EQ(reportMessage(viewer.err()), "соединение с Wayland-композитором " + sway.socket() + " разорвано")
        << viewer.err();
    EXPECT_EQ(viewer.out(), "");
}

// Which display server the window goes to: the Wayland compositor that
// WAYLAND_DISPLAY names (XWayland's DISPLAY beside it notwithstanding), the
// X server that DISPLAY names when WAYLAND_DISPLAY is unset or empty (a
// compositor's socket in the runtime directory notwithstanding: ssh -X), a
// compositor found there only when neither is named; X11 when the named
// compositor does not answer; neither is one report line.
TEST_F(SwayViewer, PicksWaylandWhereACompositorAnswersAndX11Otherwise) {
    if (!haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    Sway sway(800, 600, {"1"});
    Xvfb server;
    X11Probe probe(server.display());
    TempDir emptyRuntime;
    const Drawing drawing(pngOfPattern(20, 10, false));
    const std::string title = titleFor(drawing.file.path());

    enum class Shown { onWayland, onX11, nowhere };
    struct Case {
        const char* what;
        Environment env;
        Shown shown;
    };
    const Environment none = environmentWithoutDisplay();
    Environment both = env(sway);
    both["DISPLAY"] = server.display();
    Environment found = none; // no WAYLAND_DISPLAY, a compositor's socket in the runtime directory
    found["XDG_RUNTIME_DIR"] = sway.runtimeDir().string();
    Environment displayAndSocket = found;
    displayAndSocket["DISPLAY"] = server.display();
    Environment emptyWaylandDisplay = displayAndSocket;
    emptyWaylandDisplay["WAYLAND_DISPLAY"] = "";
    Environment deadSocket = both;
    deadSocket["WAYLAND_DISPLAY"] = "no-such-compositor";
    Environment neither = none;
    neither["WAYLAND_DISPLAY"] = "no-such-compositor";
    neither["XDG_RUNTIME_DIR"] = emptyRuntime.path().string();
    const Case cases[] = {
        {"WAYLAND_DISPLAY and DISPLAY", both, Shown::onWayland},
        {"a compositor's socket in XDG_RUNTIME_DIR", found, Shown::onWayland},
        {"DISPLAY and a compositor's socket in XDG_RUNTIME_DIR", displayAndSocket, Shown::onX11},
        {"WAYLAND_DISPLAY empty, DISPLAY and a compositor's socket", emptyWaylandDisplay, Shown::onX11},
        {"WAYLAND_DISPLAY naming no compositor, and DISPLAY", deadSocket, Shown::onX11},
        {"WAYLAND_DISPLAY naming no compositor, no DISPLAY", neither, Shown::nowhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess viewer({kViewer, drawing.file.path()}, c.env);
        switch (c.shown) {
        case Shown::onWayland:
            EXPECT_TRUE(eventually([&] { return windowListed(sway, title) || !viewer.running(); })) << viewer.err();
            EXPECT_TRUE(viewer.running()) << viewer.err();
            break;
        case Shown::onX11: EXPECT_TRUE(probe.waitForWindow(title, kPatience)) << viewer.err(); break;
        case Shown::nowhere: {
            // One line naming why neither could be reached: Wayland's reason, then X11's.
            EXPECT_EQ(viewer.wait(kPatience), exitedWith(1));
            const auto message = reportMessage(viewer.err());
            ASSERT_TRUE(message) << viewer.err();
            EXPECT_TRUE(message->starts_with("нет соединения с Wayland-композитором no-such-compositor: no such file "
                                             "or directory; "))
                << *message;
            EXPECT_GT(message->size(), message->find("; ") + 2) << "no reason for X11: " << *message;
            break;
        }
        }
        viewer.stop();
    }
}

} // namespace
