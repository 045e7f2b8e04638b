// Each program's worst case: the CPU time (user + system, the program's and
// its confined children's, from wait4) that one run of velquor-thumbnailer
// (a 256-pixel thumbnail) and of velquor (its preview decoded; with no
// display reachable it then ends with one line) costs on a drawing whose
// preview is a flat picture of the given size in the slowest form of each
// decoder: PNG in 1-bit grey, 16-bit RGBA and interlaced RGBA, JPEG
// progressive and CMYK, TIFF in 16 x 16 tiles and in one-row strips, a
// 24-bit BMP entry; also a PNG one pixel wide, whose every row costs the
// same steps, and three drawings of bytes that make no pixels. Made by the
// test fixtures, so a few megabytes each.
//
// Every run is a fresh process; runs alternate between the forms, sides,
// programs and builds, so the machine's drift hits them alike. --before DIR
// adds another build (DIR holding its velquor, velquor-thumbnailer and
// modules) to every round: a change's before and after in one sitting.
//
//   worst_case [--runs N] [--sides 1024,8192x4096] [--forms png-grey1,tiff-tiles16]
//              [--programs thumbnailer,viewer] [--before DIR]
#include "bmp_encoder.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <zlib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Form {
    const char* name;
    std::function<std::string(std::uint32_t, std::uint32_t)> drawing; // the whole drawing at that size
};

std::string preview(const std::string& picture) { return fixtures::drawingWith(picture); }

const std::vector<Form>& forms() {
    static const std::vector<Form> all{
        {"png-grey1", [](std::uint32_t w,
                         std::uint32_t h) { return preview(fixtures::flatPng(w, h, SPNG_COLOR_TYPE_GRAYSCALE, 1)); }},
        {"png-rgba8",
         [](std::uint32_t w, std::uint32_t h) {
             return preview(fixtures::flatPng(w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8));
         }},
        {"png-rgba16",
         [](std::uint32_t w, std::uint32_t h) {
             return preview(fixtures::flatPng(w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16));
         }},
        {"png-interlaced",
         [](std::uint32_t w, std::uint32_t h) {
             return preview(fixtures::flatPng(w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, true));
         }},
        // One pixel by as many rows as the size has pixels.
        {"png-1-wide",
         [](std::uint32_t w, std::uint32_t h) {
             return preview(fixtures::flatPng(1, w * h, SPNG_COLOR_TYPE_GRAYSCALE, 1));
         }},
        {"jpeg-progressive",
         [](std::uint32_t w, std::uint32_t h) { return preview(fixtures::flatJpeg(w, h, JCS_RGB, true)); }},
        {"jpeg-cmyk", [](std::uint32_t w, std::uint32_t h) { return preview(fixtures::flatJpeg(w, h, JCS_CMYK)); }},
        {"tiff-tiles16",
         [](std::uint32_t w, std::uint32_t h) {
             return preview(fixtures::flatTiledTiff(w, h, 16, COMPRESSION_ADOBE_DEFLATE));
         }},
        {"tiff-strips1",
         [](std::uint32_t w, std::uint32_t h) {
             return preview(fixtures::flatTiff(w, h, 1, COMPRESSION_ADOBE_DEFLATE));
         }},
        {"bmp-24", [](std::uint32_t w, std::uint32_t h) { return fixtures::flatBmpDrawing(w, h); }},
        // Bytes that make no pixels, whatever the size: 64 unknown PNG
        // chunks of 8 MiB of zeros before a 4 x 4 picture, a BMP's rows
        // past 1 GiB of zeros, a 64 x 64 TIFF's strip past 63 MiB of them.
        {"png-chunk-flood",
         [](std::uint32_t, std::uint32_t) { return preview(fixtures::pngWithChunks(64, 8u << 20)); }},
        {"bmp-gap", [](std::uint32_t, std::uint32_t) { return fixtures::flatBmpDrawing(1, 1, 1u << 30); }},
        {"tiff-padded",
         [](std::uint32_t, std::uint32_t) {
             return preview(
                 fixtures::paddedTiff(fixtures::flatTiff(64, 64, 64, COMPRESSION_ADOBE_DEFLATE), 63u << 20, true));
         }},
    };
    return all;
}

struct Run {
    double cpuMs = 0;
    int status = 0;
    std::string line; // what it printed, its first line
};

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// Runs argv to its end with `env`; its CPU time and those of the children
// it waited for.
std::optional<Run> cpuRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const fs::path& errFile) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
    Run run;
    run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string err = fixtures::readFile(errFile);
    run.line = err.substr(0, err.find('\n'));
    // The date and time the line starts with say nothing here.
    if (run.line.size() > 20 && run.line[4] == '/') run.line = run.line.substr(20);
    return run;
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// The environment with no display: the viewer decodes, then finds none.
std::vector<std::string> environmentWithoutDisplay() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool drop = false;
        for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "WAYLAND_SOCKET=", "XDG_RUNTIME_DIR="})
            drop = drop || entry.starts_with(name);
        if (!drop) env.push_back(entry);
    }
    return env;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::vector<std::string> sides{"1024", "2048", "4096"};
    std::vector<std::string> formNames;
    std::vector<std::string> programs{"thumbnailer", "viewer"};
    std::vector<std::pair<std::string, fs::path>> builds{{"after", fs::path(VELQUOR_BINARY).parent_path()}};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) {
            std::fprintf(stderr, "worst_case: %s needs a value\n", a.c_str());
            return 2;
        }
        ++i;
        if (a == "--runs") runs = std::atoi(value);
        else if (a == "--sides") sides = split(value);
        else if (a == "--forms") formNames = split(value);
        else if (a == "--programs") programs = split(value);
        else if (a == "--before") builds.insert(builds.begin(), {"before", fs::path(value)});
        else {
            std::fprintf(stderr, "worst_case: unknown option %s\n", a.c_str());
            return 2;
        }
    }

    const fixtures::TempDir dir;
    struct Case {
        std::string form;
        std::string size;
        fs::path drawing;
    };
    std::vector<Case> cases;
    for (const Form& form : forms()) {
        if (!formNames.empty() && std::find(formNames.begin(), formNames.end(), form.name) == formNames.end()) continue;
        for (const std::string& side : sides) {
            // A side, or width x height.
            const auto w = static_cast<std::uint32_t>(std::stoul(side));
            const auto x = side.find('x');
            const auto h = x == std::string::npos ? w : static_cast<std::uint32_t>(std::stoul(side.substr(x + 1)));
            const fs::path path = dir.path() / (std::string(form.name) + "-" + side + ".cdr");
            fixtures::writeFile(path, form.drawing(w, h));
            cases.push_back({form.name, side, path});
        }
    }

    const auto env = environmentWithoutDisplay();
    const fs::path out = dir.path() / "out.png", err = dir.path() / "err.txt";
    // Results by case, program and build.
    std::map<std::tuple<std::size_t, std::string, std::string>, std::vector<Run>> results;
    for (int round = 0; round < runs; ++round)
        for (std::size_t c = 0; c < cases.size(); ++c)
            for (const std::string& program : programs)
                for (const auto& [build, folder] : builds) {
                    std::vector<std::string> argv;
                    if (program == "thumbnailer")
                        argv = {(folder / "velquor-thumbnailer").string(), "-s", "256", cases[c].drawing.string(),
                                out.string()};
                    else argv = {(folder / "velquor").string(), cases[c].drawing.string()};
                    auto run = cpuRun(argv, env, err);
                    if (!run) {
                        std::fprintf(stderr, "worst_case: %s could not be run\n", argv[0].c_str());
                        return 1;
                    }
                    results[{c, program, build}].push_back(std::move(*run));
                }

    std::printf("%-17s %10s  %-11s %-6s %8s %8s  %s\n", "form", "size", "program", "build", "min ms", "med ms",
                "status, line");
    for (std::size_t c = 0; c < cases.size(); ++c)
        for (const std::string& program : programs)
            for (const auto& [build, folder] : builds) {
                auto& r = results[{c, program, build}];
                std::vector<double> cpu;
                for (const Run& run : r) cpu.push_back(run.cpuMs);
                std::sort(cpu.begin(), cpu.end());
                std::printf("%-17s %10s  %-11s %-6s %8.0f %8.0f  %d %s\n", cases[c].form.c_str(), cases[c].size.c_str(),
                            program.c_str(), build.c_str(), cpu.front(), cpu[cpu.size() / 2], r.back().status,
                            r.back().line.c_str());
            }
    return 0;
}
