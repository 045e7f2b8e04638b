// The first-frame race: how long a program takes from exec until the
// drawing's preview is fully visible on screen, measured from outside on a
// private Xvfb, for Velquor, the floor (an Xlib program with the pixels
// ready) and the viewers a user would reach for instead. Also the CPU each
// one burns in the seconds after its first frame, with nothing to do, and its
// peak resident memory.
//
//   first_frame [--runs N] [--idle SECONDS] [--timeout SECONDS] [--poll-ms MS]
//               [--only NAME,...] [--sizes SIDE,...] [--wayland [mutter|kwin]] [--verbose]
//               [--before PATH]
//
// --before PATH adds another build's velquor, as "before", alternating with
// the rest: a change's before and after in one sitting.
//
// With --wayland the race runs under a Weston nested in the private Xvfb
// (its output fills the X screen, so the X screen shows what Weston shows),
// against the Wayland viewers; with --wayland mutter under GNOME's mutter,
// with --wayland kwin under KDE's KWin, each nested the same way, at scale 1.
#include "child_process.hpp"
#include "display_servers.hpp"
#include "fixtures.hpp"
#include "position_picture.hpp"
#include "screen_watch.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;
using namespace std::chrono_literals;

// Every program the benchmark starts. Should the benchmark itself die, its
// programs go with it, asked to end.
const fixtures::ChildOptions kChildOptions{.deathSignal = SIGTERM};

volatile std::sig_atomic_t interrupted = 0;
extern "C" void onSignal(int) { interrupted = 1; }

struct Options {
    int runs = 7;
    double idleSeconds = 5;
    double timeoutSeconds = 60;
    double pollMs = 2;
    std::vector<std::string> only;
    std::string before; // another build's velquor, or none
    std::vector<std::uint32_t> sides{256, 4096};
    bool verbose = false;
    bool wayland = false;
    bool mutter = false; // under mutter instead of Weston
    bool kwin = false;   // under KWin instead of Weston
};

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) items.push_back(item);
    return items;
}

template <typename Number>
bool parseNumber(const std::string& text, Number& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

std::optional<Options> parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        bool ok = hasValue;
        if (arg == "--verbose") {
            o.verbose = true;
            continue;
        } else if (arg == "--wayland") {
            o.wayland = true;
            if (value == "mutter" || value == "kwin") {
                (value == "mutter" ? o.mutter : o.kwin) = true;
                ++i;
            }
            continue;
        } else if (arg == "--runs") {
            ok = ok && parseNumber(value, o.runs) && o.runs >= 1;
        } else if (arg == "--idle") {
            ok = ok && parseNumber(value, o.idleSeconds) && o.idleSeconds >= 0;
        } else if (arg == "--timeout") {
            ok = ok && parseNumber(value, o.timeoutSeconds) && o.timeoutSeconds > 0;
        } else if (arg == "--poll-ms") {
            ok = ok && parseNumber(value, o.pollMs) && o.pollMs >= 0;
        } else if (arg == "--before") {
            o.before = value;
        } else if (arg == "--only") {
            o.only = splitList(value);
        } else if (arg == "--sizes") {
            o.sides.clear();
            for (const std::string& s : splitList(value)) {
                std::uint32_t side = 0;
                ok = ok && parseNumber(s, side) && side >= 2 && side <= bench::kLargestSide;
                o.sides.push_back(side);
            }
            ok = ok && !o.sides.empty();
        } else {
            ok = false;
        }
        if (!ok) return std::nullopt;
        ++i;
    }
    return o;
}

// A directory of the run's own files, removed at the end.

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The machine's one-minute load average, as the kernel prints it.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string oneMinute;
    in >> oneMinute;
    return oneMinute.empty() ? "unknown" : oneMinute;
}

// One program in the race: the command that shows the drawing, or why it cannot run here.
struct Contender {
    std::string name;
    std::function<std::vector<std::string>(const std::string& drawing, std::uint32_t side,
                                           const std::string& scratchPng)>
        command;
    std::string unavailable; // empty when it can run
};

// The peers get the preview the way a user without Velquor would: unzip
// writes it to a file, then the viewer (exec'd, so the measured process is the
// viewer) shows that file. Each is told to show the picture unscaled.
std::vector<std::string> unzipThen(const std::string& viewer, const std::string& drawing, const std::string& png) {
    return {"sh", "-c",    "unzip -p \"$1\" previews/thumbnail.png > \"$2\" && exec " + viewer + " \"$2\"",
            "sh", drawing, png};
}

// Whether the Python peer's modules import here.
std::string pythonProblem(const fixtures::Environment& environment) {
    if (::access("/usr/bin/python3", X_OK) != 0) return "no /usr/bin/python3";
    auto check = fixtures::ChildProcess::start({"/usr/bin/python3", "-c", "import tkinter, PIL.ImageTk"}, environment,
                                               kChildOptions);
    if (!check) return check.error();
    const auto ending = check->wait(20s);
    if (!ending) return "importing tkinter and PIL.ImageTk hangs";
    if (*ending == fixtures::exitedWith(0)) return "";
    const std::string why = firstLine(check->err());
    return why.empty() ? "tkinter or PIL.ImageTk missing" : why;
}

std::vector<Contender> contenders(const fixtures::Environment& environment, bool wayland, const std::string& before) {
    std::vector<Contender> all;
    if (!before.empty())
        all.push_back({"before",
                       [before](const std::string& drawing, std::uint32_t, const std::string&) {
                           return std::vector<std::string>{before, drawing};
                       },
                       ""});
    const bool haveUnzip = fixtures::haveProgram("unzip");
    const auto peer = [&](const std::string& name, const std::string& binary, const std::string& viewer) {
        std::string unavailable = !haveUnzip                       ? "unzip not installed"
                                  : !fixtures::haveProgram(binary) ? binary + " not installed"
                                                                   : "";
        all.push_back({name,
                       [viewer](const std::string& drawing, std::uint32_t, const std::string& png) {
                           return unzipThen(viewer, drawing, png);
                       },
                       unavailable});
    };
    if (wayland) {
        all.push_back({"velquor",
                       [](const std::string& drawing, std::uint32_t, const std::string&) {
                           return std::vector<std::string>{VELQUOR_BINARY, drawing};
                       },
                       ""});
        peer("imv", "imv-wayland", "imv-wayland -s none");
        peer("swayimg", "swayimg", "swayimg --scale=real");
        return all;
    }
    all.push_back(
        {"floor",
         [](const std::string&, std::uint32_t side, const std::string&) {
             // The floor makes its own pixels; it only needs the size.
             return std::vector<std::string>{VELQUOR_FLOOR_BINARY, std::to_string(side), std::to_string(side)};
         },
         ""});
    all.push_back({"decoding-floor",
                   [](const std::string& drawing, std::uint32_t, const std::string&) {
                       return std::vector<std::string>{VELQUOR_DECODING_FLOOR_BINARY, drawing};
                   },
                   ""});
    all.push_back({"velquor",
                   [](const std::string& drawing, std::uint32_t, const std::string&) {
                       return std::vector<std::string>{VELQUOR_BINARY, drawing};
                   },
                   ""});
    peer("feh", "feh", "feh");
    peer("imv", "imv-x11", "imv-x11 -s none");
    peer("nsxiv", "nsxiv", "nsxiv -b -z 100");
    all.push_back({"python-tk",
                   [](const std::string& drawing, std::uint32_t, const std::string&) {
                       return std::vector<std::string>{"/usr/bin/python3", VELQUOR_PEER_TK_SCRIPT, drawing};
                   },
                   pythonProblem(environment)});
    return all;
}

struct Run {
    double ms = 0;
    std::optional<double> idleCpuMs;
    std::optional<double> peakMiB;
    bool mapsGl = false; // a GL or EGL library in its address space after the idle time
    bench::Rectangle checked;
};

std::string describeEnd(const fixtures::Ending& ending) {
    return (ending.exited ? "exited with status " : "killed by signal ") + std::to_string(ending.code);
}

// Under a compositor only a block of the picture is checked (a compositor
// shows whole frames); this much of it has to be right.
constexpr int kWaylandBlock = 256;

// Waits (bounded) until nothing of an earlier run is on the screen. Under
// Weston its own window is always there.
bool waitForEmptyScreen(bench::ScreenWatch& screen, std::uint32_t side, const Options& options) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && !interrupted) {
        if ((options.wayland || !screen.anyWindowShown()) && screen.grab() &&
            !screen.findPicture(side, side, options.wayland ? kWaylandBlock : 0))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::expected<Run, std::string> measureOnce(bench::ScreenWatch& screen, const std::vector<std::string>& command,
                                            const fixtures::Environment& environment, std::uint32_t side,
                                            double idleSeconds, const Options& options) {
    if (!waitForEmptyScreen(screen, side, options))
        return std::unexpected("the screen did not clear after the last run");

    const auto start = Clock::now();
    auto child = fixtures::ChildProcess::start(command, environment, kChildOptions);
    if (!child) return std::unexpected(child.error());

    Run run;
    const auto timeout =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeoutSeconds));
    const auto pause = std::chrono::duration<double, std::milli>(options.pollMs);
    for (;;) {
        if (interrupted) return std::unexpected("interrupted");
        if (!screen.grab()) return std::unexpected("the X server refused a screen copy");
        // The copy shows the screen as it was at some moment before this one.
        const auto seen = Clock::now();
        if (const auto sighting = screen.findPicture(side, side, options.wayland ? kWaylandBlock : 0)) {
            run.ms = Milliseconds(seen - start).count();
            run.checked = sighting->checked;
            break;
        }
        if (!child->running()) {
            const std::string said = firstLine(child->err());
            return std::unexpected(describeEnd(*child->wait(0ms)) + " before its first frame" +
                                   (said.empty() ? "" : ": " + said));
        }
        if (seen > timeout) return std::unexpected("no complete frame within the time limit");
        std::this_thread::sleep_for(pause);
    }

    // Left alone after its first frame, a program with nothing to draw should use no CPU.
    const long ticksBefore = child->cpuTicks();
    const auto idleEnd =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idleSeconds));
    while (Clock::now() < idleEnd && !interrupted && child->running())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (interrupted) return std::unexpected("interrupted");
    if (!child->running())
        return std::unexpected(describeEnd(*child->wait(0ms)) + " while its window should have stayed open");
    const long ticksAfter = child->cpuTicks();
    run.idleCpuMs =
        static_cast<double>(ticksAfter - ticksBefore) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (const long kib = child->peakRssKiB(); kib > 0) run.peakMiB = static_cast<double>(kib) / 1024.0;
    {
        std::ifstream maps("/proc/" + std::to_string(child->pid()) + "/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("/libEGL") != std::string::npos || line.find("/libGL") != std::string::npos)
                run.mapsGl = true;
    }
    child->stop(2s);
    return run;
}

struct Summary {
    std::vector<Run> runs;
    std::string failure; // why it has no figures, when it has none
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename Get>
std::vector<double> collect(const std::vector<Run>& runs, Get get) {
    std::vector<double> values;
    for (const Run& r : runs)
        if (const std::optional<double> v = get(r)) values.push_back(*v);
    return values;
}

std::optional<double> medianMs(const Summary& s) {
    if (s.runs.empty()) return std::nullopt;
    return median(collect(s.runs, [](const Run& r) { return std::optional(r.ms); }));
}

std::optional<double> medianRss(const Summary& s) {
    const auto values = collect(s.runs, [](const Run& r) { return r.peakMiB; });
    if (values.empty()) return std::nullopt;
    return median(values);
}

std::string sizeName(std::uint32_t side) { return std::to_string(side) + "x" + std::to_string(side); }

std::string figure(std::optional<double> value, int decimals = 1) {
    if (!value) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

void printTable(const std::vector<Contender>& programs, const std::vector<std::uint32_t>& sides,
                const std::map<std::pair<std::string, std::uint32_t>, Summary>& results, const Options& options) {
    std::printf("\n%-10s %-10s %9s %9s %9s %12s %10s %6s   %s\n", "program", "size", "median", "min", "max", "idle CPU",
                "peak RSS", "GL", "checked on screen");
    std::printf("%-10s %-10s %9s %9s %9s %12s %10s\n", "", "", "ms", "ms", "ms",
                ("ms / " + figure(options.idleSeconds, 0) + " s").c_str(), "MiB");
    for (const std::uint32_t side : sides)
        for (const Contender& c : programs) {
            const auto found = results.find({c.name, side});
            if (found == results.end()) continue;
            const Summary& s = found->second;
            if (s.runs.empty()) {
                std::printf("%-10s %-10s %9s %9s %9s %12s %10s %6s   %s\n", c.name.c_str(), sizeName(side).c_str(),
                            "n/a", "n/a", "n/a", "n/a", "n/a", "n/a", s.failure.c_str());
                continue;
            }
            const auto ms = collect(s.runs, [](const Run& r) { return std::optional(r.ms); });
            const auto idle = collect(s.runs, [](const Run& r) { return r.idleCpuMs; });
            const auto& area = s.runs.back().checked;
            const bool gl = std::ranges::any_of(s.runs, [](const Run& r) { return r.mapsGl; });
            std::printf("%-10s %-10s %9s %9s %9s %12s %10s %6s   %dx%d at %d,%d%s\n", c.name.c_str(),
                        sizeName(side).c_str(), figure(median(ms)).c_str(),
                        figure(*std::min_element(ms.begin(), ms.end())).c_str(),
                        figure(*std::max_element(ms.begin(), ms.end())).c_str(),
                        idle.empty() ? "n/a" : figure(median(idle), 0).c_str(), figure(medianRss(s)).c_str(),
                        gl ? "yes" : "no", area.width, area.height, area.x, area.y,
                        s.failure.empty() ? ""
                                          : ("; " + std::to_string(options.runs - static_cast<int>(s.runs.size())) +
                                             " runs failed: " + s.failure)
                                                .c_str());
        }
}

void printRatio(const std::string& what, std::optional<double> a, std::optional<double> b, std::optional<double> goal) {
    std::optional<double> ratio;
    if (a && b && *b > 0) ratio = *a / *b;
    std::printf("  %-34s %7s", what.c_str(), figure(ratio, 2).c_str());
    if (goal) std::printf("   goal <= %.2f: %s", *goal, !ratio ? "n/a" : *ratio <= *goal ? "met" : "missed");
    std::printf("\n");
}

void printRatios(const std::vector<Contender>& programs, const std::vector<std::uint32_t>& sides,
                 const std::map<std::pair<std::string, std::uint32_t>, Summary>& results, bool wayland) {
    const auto summaryOf = [&](const std::string& name, std::uint32_t side) -> const Summary* {
        const auto found = results.find({name, side});
        return found == results.end() ? nullptr : &found->second;
    };
    const auto ms = [&](const std::string& name, std::uint32_t side) -> std::optional<double> {
        const Summary* s = summaryOf(name, side);
        return s ? medianMs(*s) : std::nullopt;
    };
    const auto rss = [&](const std::string& name, std::uint32_t side) -> std::optional<double> {
        const Summary* s = summaryOf(name, side);
        return s ? medianRss(*s) : std::nullopt;
    };
    std::printf("\nRatios of medians from this run (only ratios within one run compare):\n");
    for (const std::uint32_t side : sides) {
        std::string fastest, leanest;
        std::optional<double> fastestMs, leanestRss;
        for (const Contender& c : programs) {
            if (c.name == "floor" || c.name == "decoding-floor" || c.name == "velquor") continue;
            const auto m = ms(c.name, side);
            if (m && (!fastestMs || *m < *fastestMs)) fastest = c.name, fastestMs = m;
            const auto r = rss(c.name, side);
            if (r && (!leanestRss || *r < *leanestRss)) leanest = c.name, leanestRss = r;
        }
        const bool small = side <= 256;
        std::printf("%s:\n", sizeName(side).c_str());
        if (wayland) {
            printRatio("velquor / fastest peer (" + (fastest.empty() ? std::string("none") : fastest) + ")",
                       ms("velquor", side), fastestMs, small ? 0.5 : 0.7);
            printRatio("velquor peak RSS / leanest (" + (leanest.empty() ? std::string("none") : leanest) + ")",
                       rss("velquor", side), leanestRss, 1.0);
            continue;
        }
        printRatio("velquor / floor", ms("velquor", side), ms("floor", side), std::nullopt);
        printRatio("velquor / decoding-floor", ms("velquor", side), ms("decoding-floor", side),
                   small ? std::optional(1.15) : std::nullopt);
        printRatio("velquor / fastest peer (" + (fastest.empty() ? std::string("none") : fastest) + ")",
                   ms("velquor", side), fastestMs, small ? 0.5 : 0.7);
        printRatio("velquor / imv", ms("velquor", side), ms("imv", side), std::nullopt);
        printRatio("velquor peak RSS / leanest peer's (" + (leanest.empty() ? std::string("none") : leanest) + ")",
                   rss("velquor", side), leanestRss, small ? 1.0 : 1.2);
    }
}

int fail(const std::string& message) {
    std::fprintf(stderr, "first_frame: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const auto parsed = parseOptions(argc, argv);
    if (!parsed)
        return fail("usage: first_frame [--runs N] [--idle SECONDS] [--timeout SECONDS] [--poll-ms MS] "
                    "[--only NAME,...] [--sizes SIDE,...] [--wayland [mutter|kwin]] [--verbose] [--before PATH]");
    const Options& options = *parsed;
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, onSignal);

    const fixtures::TempDir scratch;

    // The drawings: the position-coded picture as a deflated PNG entry.
    std::map<std::uint32_t, std::string> drawings;
    for (const std::uint32_t side : options.sides) {
        const fs::path path = scratch.path() / ("drawing-" + std::to_string(side) + ".cdr");
        fixtures::writeFile(
            path, fixtures::drawingWith(fixtures::encodeRgbaPng(side, side, bench::positionRgba(side, side)), 8));
        drawings[side] = path.string();
    }
    std::string drawingSizes;
    for (const auto& [side, path] : drawings)
        drawingSizes += (drawingSizes.empty() ? "" : ", ") + sizeName(side) + " in " +
                        figure(static_cast<double>(fs::file_size(path)) / 1024.0) + " KiB";

    auto server = fixtures::Xvfb::start();
    if (!server) return fail(server.error());
    auto screen = bench::ScreenWatch::open(server->display());
    if (!screen) return fail(screen.error());
    const fs::path configHome = scratch.path() / "config"; // empty: every program on its defaults
    fs::create_directory(configHome);
    // Every program on the same display server, and no user's settings changing how it starts.
    fixtures::Environment environment = fixtures::environmentWithoutDisplay();
    environment["XDG_CONFIG_HOME"] = configHome.string();
    std::unique_ptr<fixtures::Weston> weston;
    std::unique_ptr<fixtures::Mutter> mutter;
    std::unique_ptr<fixtures::KWin> kwin;
    if (options.kwin) {
        if (!fixtures::haveProgram("kwin_wayland")) return fail("kwin_wayland is not installed");
        try {
            // Its X window nearly fills the screen, with room for nothing else.
            kwin = std::make_unique<fixtures::KWin>(server->display(), fixtures::Xvfb::kWidth,
                                                    fixtures::Xvfb::kHeight - 64, "1");
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        environment["XDG_RUNTIME_DIR"] = kwin->runtimeDir().string();
        environment["WAYLAND_DISPLAY"] = kwin->socket();
    } else if (options.mutter) {
        try {
            // Its X window nearly fills the screen, with room for nothing else.
            mutter = std::make_unique<fixtures::Mutter>(
                server->display(),
                std::to_string(fixtures::Xvfb::kWidth) + "x" + std::to_string(fixtures::Xvfb::kHeight - 64), 1);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        environment["XDG_RUNTIME_DIR"] = mutter->runtimeDir().string();
        environment["WAYLAND_DISPLAY"] = mutter->socket();
    } else if (options.wayland) {
        if (!fixtures::haveProgram("weston")) return fail("weston is not installed");
        try {
            // Its X window nearly fills the screen, with room for nothing else.
            weston = std::make_unique<fixtures::Weston>(server->display(), 1, fixtures::Xvfb::kWidth,
                                                        fixtures::Xvfb::kHeight - 64);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        environment["XDG_RUNTIME_DIR"] = weston->runtimeDir().string();
        environment["WAYLAND_DISPLAY"] = weston->socket();
    } else {
        environment["DISPLAY"] = server->display();
    }

    std::vector<Contender> programs;
    for (Contender& c : contenders(environment, options.wayland, options.before))
        if (options.only.empty() || std::ranges::find(options.only, c.name) != options.only.end())
            programs.push_back(std::move(c));

    std::printf("First frame: from exec to the whole preview visible, on a private Xvfb %s (%dx%dx24, %s)%s,\n"
                "median of %d runs after one uncounted warm-up; idle CPU is what the process used in the\n"
                "%g s after its first frame; peak RSS is its VmHWM then. Drawings: %s.\n",
                server->display().c_str(), fixtures::Xvfb::kWidth, fixtures::Xvfb::kHeight,
                screen->usesSharedMemory() ? "polled with XShmGetImage" : "polled with XGetImage",
                options.kwin      ? " showing a nested KWin (scale 1; a 256x256 block checked)"
                : options.mutter  ? " showing a nested mutter (scale 1, no window animations; a 256x256 block checked)"
                : options.wayland ? " showing a nested Weston (pixman, scale 1; a 256x256 block checked)"
                                  : "",
                options.runs, options.idleSeconds, drawingSizes.c_str());
    std::fflush(stdout);

    const std::string loadStart = loadAverage();
    std::map<std::pair<std::string, std::uint32_t>, Summary> results;
    const std::string png = (scratch.path() / "preview.png").string();
    for (const std::uint32_t side : options.sides) {
        for (const Contender& c : programs)
            if (!c.unavailable.empty()) results[{c.name, side}].failure = c.unavailable;
        // Round 0 warms the page cache and the programs' own caches; the
        // rounds after it alternate the programs so drift hits them alike.
        for (int round = 0; round <= options.runs && !interrupted; ++round)
            for (const Contender& c : programs) {
                Summary& s = results[{c.name, side}];
                if (!c.unavailable.empty()) continue;
                // A program that failed its warm-up and its first run is not tried again.
                if (round > 1 && s.runs.empty() && !s.failure.empty()) continue;
                const auto run = measureOnce(*screen, c.command(drawings[side], side, png), environment, side,
                                             round == 0 ? 0 : options.idleSeconds, options);
                if (interrupted) break;
                if (!run) {
                    s.failure = run.error();
                    std::fprintf(stderr, "%s %s round %d: %s\n", c.name.c_str(), sizeName(side).c_str(), round,
                                 run.error().c_str());
                    continue;
                }
                if (options.verbose)
                    std::fprintf(stderr, "%s %s round %d: %.1f ms, idle CPU %s ms, peak RSS %s MiB\n", c.name.c_str(),
                                 sizeName(side).c_str(), round, run->ms, figure(run->idleCpuMs, 0).c_str(),
                                 figure(run->peakMiB).c_str());
                if (round > 0) s.runs.push_back(*run);
            }
    }
    if (interrupted) return fail("interrupted");

    std::printf("\nLoad average (1 min) at the start %s, at the end %s: on a busy machine only the ratios hold.\n",
                loadStart.c_str(), loadAverage().c_str());
    printTable(programs, options.sides, results, options);
    printRatios(programs, options.sides, results, options.wayland);

    // The floor cannot fail for want of a package: if it has no figures, the
    // measuring is what is broken.
    for (const std::uint32_t side : options.sides) {
        const auto floor = results.find({"floor", side});
        if (floor != results.end() && floor->second.runs.empty())
            return fail("the floor was never seen on screen at " + sizeName(side) + ": " + floor->second.failure);
    }
    return 0;
}
