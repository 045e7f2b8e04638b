// The thumbnail race: what a file manager waits for, per drawing, to get a
// 256-pixel thumbnail from velquor-thumbnailer, against what it waits for with
// a bare PNG, which it gives to gdk-pixbuf-thumbnailer: that one is run on
// the very picture the drawing carries, taken out of it beforehand: the
// preview entry's PNG, the BMP entry of an X4 to X6 drawing, or a RIFF
// drawing's DISP DIB given the 14-byte header that makes it a BMP file (what
// a file manager meets as a bare BMP). Each run
// is a fresh process, timed from spawn to exit. Peak resident memory is
// taken in runs of their own: the program is traced only to be stopped at
// its exit, where VmHWM in /proc is its own high-water mark (wait4's
// ru_maxrss would also count the memory of the process it was spawned from).
// The two alternate, run by run, for every real drawing of the shared corpus.
//
// Then the same race on hostile previews: 4096 x 4096 white pictures, the
// largest the thumbnailer takes (RGBA PNG, baseline JPEG, deflated TIFF in
// one-row strips, a 24-bit BMP entry) that a few kilobytes declare, made by
// the test fixtures (the bare BMP, 48 MiB, is written to the scratch folder), --bomb-runs times each
// (0: none). --before PATH adds another build's velquor-thumbnailer to both
// races, alternating with the others: a change's before and after in one
// sitting; and then races the two builds on a drawing with a small preview
// of each form (PNG, JPEG, TIFF).
//
//   thumbnail_race [--runs N] [--size PIXELS] [--bomb-runs N] [--before PATH]
#include "bmp_encoder.hpp"
#include "child_process.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"
#include "extraction/preview.hpp"
#include "extraction/zip_archive.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
    double ms = 0;
};

// Runs argv to its end; nothing when it cannot be started or does not exit
// with `expected`.
std::optional<Run> timeRun(const std::vector<std::string>& argv, int expected) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return std::nullopt;
    const auto end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) return std::nullopt;
    return Run{std::chrono::duration<double, std::milli>(end - start).count()};
}

// VmHWM of a process, in KiB; 0 when it cannot be read.
long peakKiBOf(pid_t pid) {
    const std::string status = fixtures::readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// Runs argv to its end, stopped once at its exit to read its peak resident
// memory; nothing when it cannot be run or does not exit 0.
std::optional<long> peakRun(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    long peak = 0;
    int status = 0;
    bool started = false;
    while (waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        int deliver = 0;
        if (!started) { // the stop at exec
            started = true;
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            peak = peakKiBOf(pid);
        } else {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, deliver);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return peak;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
    return v;
}

// A RIFF drawing's DISP DIB as a BMP file: the file header says where its
// rows begin, right after its header and colour table.
std::string dispAsBmp(const std::string& file) {
    for (std::size_t at = 12; at + 8 <= file.size(); at += 8 + le32(file, at + 4) + (le32(file, at + 4) & 1)) {
        if (file.compare(at, 4, "DISP") != 0) continue;
        const std::string dib = file.substr(at + 12, le32(file, at + 4) - 4);
        const std::uint32_t bits = le32(dib, 14) & 0xFFFF, used = le32(dib, 32);
        const std::uint32_t colours = bits > 8 ? used : used != 0 ? used : 1u << bits;
        std::string header = "BM";
        for (const std::uint32_t v : {std::uint32_t(14 + dib.size()), 0u, 14 + le32(dib, 0) + 4 * colours})
            for (int i = 0; i < 4; ++i) header += static_cast<char>(v >> (8 * i));
        return header + dib;
    }
    return {};
}

// The picture a drawing carries, as a file manager would meet it bare: the
// preview entry's PNG, else the BMP entry, else a RIFF drawing's DISP as a
// BMP; and its suffix.
std::pair<std::string, std::string> carriedPicture(const fs::path& drawing) {
    const std::string file = fixtures::readFile(drawing);
    if (file.starts_with("RIFF")) return {dispAsBmp(file), ".bmp"};
    auto archive = velquor::ZipArchive::open(drawing);
    if (!archive) return {};
    const auto named = [&](std::string_view name) {
        for (std::uint64_t i = 0; i < archive->entryCount(); ++i)
            if (archive->rawName(i) == name) return std::optional(i);
        return std::optional<std::uint64_t>();
    };
    const auto png = named(velquor::kPreviewEntryName);
    const auto index = png ? png : named("metadata/thumbnails/thumbnail.bmp");
    if (!index) return {};
    auto entry = archive->openEntry(*index);
    if (!entry) return {};
    std::string bytes;
    unsigned char buf[65536];
    for (;;) {
        auto n = entry->read(buf);
        if (!n || *n == 0) break;
        bytes.append(reinterpret_cast<char*>(buf), *n);
    }
    return {bytes, png ? ".png" : ".bmp"};
}

// The size a bare PNG or BMP states.
std::string statedSize(const std::string& picture) {
    if (picture.starts_with("BM") && picture.size() >= 26)
        return std::to_string(le32(picture, 18)) + "x" + std::to_string(std::abs(std::int32_t(le32(picture, 22))));
    if (picture.size() < 24) return "?";
    const auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(picture[at + i]);
        return v;
    };
    return std::to_string(be32(16)) + "x" + std::to_string(be32(20));
}

// Peak memory hardly varies from run to run: a few traced runs suffice.
constexpr int kMemoryRuns = 3;

struct Contender {
    std::string name;
    std::vector<std::string> argv;
    int status = 0; // how it is to end
    std::vector<Run> runs;
    long peakKiB = 0; // the largest of its traced runs
};

int usage() {
    std::fprintf(stderr, "usage: thumbnail_race [--runs N] [--size PIXELS] [--bomb-runs N] [--before PATH]\n");
    return 2;
}

double medianMs(const Contender& c) {
    std::vector<double> ms;
    for (const auto& r : c.runs) ms.push_back(r.ms);
    return ms.empty() ? 0.0 : median(ms);
}

// Times each contender `runs` times after a warm-up, alternating who goes
// first, then takes the peak memory of kMemoryRuns more runs; false when a
// run failed.
bool race(std::vector<Contender>& contenders, int runs, const std::string& what) {
    bool failed = false;
    for (int round = -1; round < runs; ++round)
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            // Alternate who goes first, so that drift hits both alike.
            Contender& c = contenders[round % 2 == 0 ? k : contenders.size() - 1 - k];
            const auto run = timeRun(c.argv, c.status);
            if (!run) {
                std::fprintf(stderr, "%s failed on %s\n", c.name.c_str(), what.c_str());
                failed = true;
                continue;
            }
            if (round >= 0) c.runs.push_back(*run);
        }
    for (int round = 0; round < kMemoryRuns; ++round)
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            Contender& c = contenders[round % 2 == 0 ? k : contenders.size() - 1 - k];
            if (c.status != 0) continue;
            if (const auto kib = peakRun(c.argv)) c.peakKiB = std::max(c.peakKiB, *kib);
            else failed = true;
        }
    return !failed;
}

// This build against the one before on a 512 x 384 preview of each form;
// false when a run failed.
bool raceForms(int runs, const std::string& size, const std::string& before, const fs::path& scratch) {
    constexpr std::uint32_t kWidth = 512, kHeight = 384;
    const auto rgba = fixtures::patternRgba(kWidth, kHeight, false);
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < rgba.size(); ++i)
        if (i % 4 != 3) rgb.push_back(rgba[i]);
    const std::vector<std::uint16_t> samples(rgb.begin(), rgb.end());
    const std::vector<std::pair<const char*, std::string>> forms = {
        {"PNG", fixtures::encodeRgbaPng(kWidth, kHeight, rgba)},
        {"JPEG", fixtures::encodeJpeg({.width = kWidth, .height = kHeight, .quality = 90, .samples = rgb})},
        {"TIFF",
         fixtures::encodeTiff(
             {.width = kWidth, .height = kHeight, .compression = COMPRESSION_ADOBE_DEFLATE, .samples = samples})},
    };
    std::printf("\n%-36s %12s %12s %7s\n", "preview of each form (512x384)", "velquor ms", "before ms", "ratio");
    bool ok = true;
    for (const auto& [form, picture] : forms) {
        const fs::path drawing = scratch / (std::string("form-") + form + ".cdr");
        fixtures::writeFile(drawing, fixtures::drawingWith(picture));
        std::vector<Contender> contenders{
            {"velquor", {VELQUOR_THUMBNAILER, "-s", size, drawing.string(), (scratch / "v.png").string()}},
            {"before", {before, "-s", size, drawing.string(), (scratch / "b.png").string()}}};
        ok = race(contenders, runs, drawing.string()) && ok;
        const double v = medianMs(contenders[0]), b = medianMs(contenders[1]);
        std::printf("%-36s %12.2f %12.2f %7.2f\n", form, v, b, v / b);
        std::fflush(stdout);
    }
    return ok;
}

// The hostile previews' race; false when a run failed.
bool raceBombs(int runs, const std::string& size, const std::string& pixbufThumbnailer, const std::string& before,
               const fs::path& scratch) {
    struct Bomb {
        const char* name;
        const char* suffix;
        std::string (*make)();
        double goal; // the most velquor may take of pixbuf's time
        // A picture too large to hold: its drawing made, and the bare
        // picture written, a row at a time (`make` is then not used).
        std::string (*drawing)() = nullptr;
        void (*writeBare)(const fs::path&) = nullptr;
    };
    const std::vector<Bomb> bombs{
        {"PNG RGBA 4096x4096", ".png", [] { return fixtures::flatPng(4096, 4096, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8); },
         0.5},
        {"TIFF deflate 1-row strips 4096x4096", ".tif",
         [] { return fixtures::flatTiff(4096, 4096, 1, COMPRESSION_ADOBE_DEFLATE); }, 0.5},
        {"TIFF deflate 256-row strips 4096x4096", ".tif",
         [] { return fixtures::flatTiff(4096, 4096, 256, COMPRESSION_ADOBE_DEFLATE); }, 0.5},
        {"TIFF deflate one strip 4096x4096", ".tif",
         [] { return fixtures::flatTiff(4096, 4096, 4096, COMPRESSION_ADOBE_DEFLATE); }, 0.5},
        {"TIFF deflate 256x256 tiles 4096x4096", ".tif",
         [] { return fixtures::flatTiledTiff(4096, 4096, 256, COMPRESSION_ADOBE_DEFLATE); }, 0.5},
        {"JPEG baseline 4096x4096", ".jpg", [] { return fixtures::flatJpeg(4096, 4096, JCS_RGB); }, 1.0},
        {"BMP 24-bit 4096x4096 (entry)", ".bmp", nullptr, 0.5, [] { return fixtures::flatBmpDrawing(4096, 4096); },
         [](const fs::path& bare) { fixtures::writeFlatBmp(bare, 4096, 4096); }},
    };
    std::printf("\nhostile previews, %s pixels, %d runs each after one warm-up, alternating; peak RSS the largest "
                "of %d more runs each (goal: velquor's <= 16384 KiB)\n\n",
                size.c_str(), runs, kMemoryRuns);
    std::printf("%-40s %12s %12s %7s %6s %12s %12s\n", "preview", "velquor ms", "pixbuf ms", "ratio", "goal",
                "velquor KiB", "pixbuf KiB");
    bool ok = true;
    for (const Bomb& bomb : bombs) {
        const fs::path bare = scratch / (std::string("bomb") + bomb.suffix);
        const fs::path drawing = scratch / "bomb.cdr";
        if (bomb.drawing) {
            bomb.writeBare(bare);
            fixtures::writeFile(drawing, bomb.drawing());
        } else {
            const std::string preview = bomb.make();
            fixtures::writeFile(bare, preview);
            fixtures::writeFile(drawing, fixtures::drawingWith(preview));
        }
        std::vector<Contender> contenders{
            {"velquor", {VELQUOR_THUMBNAILER, "-s", size, drawing.string(), (scratch / "v.png").string()}}};
        if (!pixbufThumbnailer.empty())
            contenders.push_back(
                {"pixbuf", {pixbufThumbnailer, "-s", size, bare.string(), (scratch / "p.png").string()}});
        if (!before.empty())
            contenders.push_back({"before", {before, "-s", size, drawing.string(), (scratch / "b.png").string()}});
        ok = race(contenders, runs, bomb.name) && ok;
        if (!before.empty()) {
            const Contender& b = contenders.back();
            std::printf("%-40s %12.1f %12s %7.2f %6s %12ld   (the build before; ratio: now / before)\n", bomb.name,
                        medianMs(b), "", medianMs(contenders[0]) / medianMs(b), "", b.peakKiB);
        }
        const double v = medianMs(contenders[0]);
        if (contenders.size() > 1 && contenders[1].name == "pixbuf") {
            const double p = medianMs(contenders[1]);
            std::printf("%-40s %12.1f %12.1f %7.2f %6.2f %12ld %12ld\n", bomb.name, v, p, v / p, bomb.goal,
                        contenders[0].peakKiB, contenders[1].peakKiB);
        } else {
            std::printf("%-40s %12.1f %12s %7s %6.2f %12ld %12s\n", bomb.name, v, "n/a", "", bomb.goal,
                        contenders[0].peakKiB, "n/a");
        }
        std::fflush(stdout);
        fs::remove(bare);
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 21;
    int bombRuns = 5;
    std::string size = "256";
    std::string before;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--runs") runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--size") size = argv[++i];
        else if (arg == "--bomb-runs") bombRuns = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--before") before = argv[++i];
        else return usage();
    }

    const std::string pixbufThumbnailer = fixtures::programPath("gdk-pixbuf-thumbnailer");
    if (pixbufThumbnailer.empty())
        std::printf("gdk-pixbuf-thumbnailer: n/a, not installed (scripts/install-deps bench)\n");

    const fixtures::TempDir scratch;
    const fs::path corpus = fixtures::corpusDir();
    if (corpus.empty()) std::printf("no shared corpus beside the project: no drawings to race\n");
    std::vector<fs::path> drawings;
    if (!corpus.empty())
        for (const auto& entry : fs::directory_iterator(corpus / "cdr"))
            if (entry.path().extension() == ".cdr") drawings.push_back(entry.path());
    std::sort(drawings.begin(), drawings.end());

    std::printf("thumbnails of %s pixels, %d runs each after one warm-up, alternating; wall ms from spawn to exit, "
                "peak RSS (VmHWM at exit) the largest of %d more runs each\n\n",
                size.c_str(), runs, kMemoryRuns);
    std::printf("%-36s %12s %12s %7s %12s %12s %12s\n", "drawing (picture size)", "velquor ms", "pixbuf ms", "ratio",
                "start-up ms", "velquor KiB", "pixbuf KiB");
    std::vector<double> ratios, beforeRatios;
    double velquorTotal = 0, pixbufTotal = 0, floorTotal = 0, beforeTotal = 0;
    long velquorPeak = 0, pixbufPeak = 0;
    bool failed = false;
    for (const auto& drawing : drawings) {
        const auto [picture, suffix] = carriedPicture(drawing);
        const fs::path png = scratch.path() / (drawing.stem().string() + suffix);
        fixtures::writeFile(png, picture);

        // The third: the thumbnailer started with nothing to do (no
        // arguments, status 1), loading the same libraries: its floor.
        std::vector<Contender> contenders{
            {"velquor", {VELQUOR_THUMBNAILER, "-s", size, drawing.string(), (scratch.path() / "v.png").string()}},
            {"start-up", {VELQUOR_THUMBNAILER}, 1}};
        if (!pixbufThumbnailer.empty())
            contenders.push_back(
                {"pixbuf", {pixbufThumbnailer, "-s", size, png.string(), (scratch.path() / "p.png").string()}});
        // Another build's thumbnailer (--before), last, so the indices
        // above stay.
        if (!before.empty())
            contenders.push_back(
                {"before", {before, "-s", size, drawing.string(), (scratch.path() / "b.png").string()}});
        failed = !race(contenders, runs, drawing.string()) || failed;
        if (!before.empty()) {
            const double b = medianMs(contenders.back());
            beforeTotal += b;
            beforeRatios.push_back(medianMs(contenders[0]) / b);
        }

        auto peak = [](const Contender& c) { return c.peakKiB; };
        const double v = medianMs(contenders[0]);
        const double floor = medianMs(contenders[1]);
        const double p = pixbufThumbnailer.empty() ? 0 : medianMs(contenders[2]);
        floorTotal += floor;
        const std::string label = drawing.stem().string() + " (" + statedSize(picture) + ")";
        velquorTotal += v;
        velquorPeak = std::max(velquorPeak, peak(contenders[0]));
        if (p > 0) {
            ratios.push_back(v / p);
            pixbufTotal += p;
            pixbufPeak = std::max(pixbufPeak, peak(contenders[2]));
            std::printf("%-36s %12.2f %12.2f %7.2f %12.2f %12ld %12ld\n", label.c_str(), v, p, v / p, floor,
                        peak(contenders[0]), peak(contenders[2]));
        } else {
            std::printf("%-36s %12.2f %12s %7s %12.2f %12ld %12s\n", label.c_str(), v, "n/a", "", floor,
                        peak(contenders[0]), "n/a");
        }
        if (!before.empty())
            std::printf("%-36s %12.2f   (the build before; now / before %.2f)\n", "", medianMs(contenders.back()),
                        v / medianMs(contenders.back()));
    }
    if (!ratios.empty()) {
        std::printf("\nall %zu drawings: velquor %.2f ms, pixbuf %.2f ms per thumbnail (mean of the medians), "
                    "velquor's start-up alone %.2f ms; median ratio %.2f (goal <= 0.5); peak RSS velquor %ld KiB, "
                    "pixbuf %ld KiB (goal: velquor's <= pixbuf's)\n",
                    ratios.size(), velquorTotal / drawings.size(), pixbufTotal / ratios.size(),
                    floorTotal / drawings.size(), median(ratios), velquorPeak, pixbufPeak);
    }
    if (!beforeRatios.empty())
        std::printf(
            "the build before (%s): %.2f ms per thumbnail (mean of the medians); median ratio now / before %.2f\n",
            before.c_str(), beforeTotal / beforeRatios.size(), median(beforeRatios));
    if (!before.empty()) failed = !raceForms(runs, size, before, scratch.path()) || failed;
    if (bombRuns > 0) failed = !raceBombs(bombRuns, size, pixbufThumbnailer, before, scratch.path()) || failed;
    return failed ? 1 : 0;
}
