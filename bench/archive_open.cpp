// What a program start costs that only reads a drawing's archive: it opens
// the drawing, finds the preview entry in the central directory and reads
// it whole, nothing decoded. Run alone it is that program; with --race it
// times itself against another build of this same file (--before, e.g. one
// built against an older ZipArchive) and against /bin/true (a program that
// links only the C library), each a fresh process timed from spawn to exit,
// alternating run by run in one sitting.
//
//   archive_open DRAWING
//   archive_open --race RUNS [--before PATH] DRAWING...
#include "extraction/preview.hpp"
#include "extraction/zip_archive.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

int readPreview(const char* path) {
    auto archive = velquor::ZipArchive::open(path);
    if (!archive) return 1;
    for (std::uint64_t i = 0; i < archive->entryCount(); ++i) {
        if (archive->rawName(i) != velquor::kPreviewEntryName) continue;
        auto entry = archive->openEntry(i);
        if (!entry) return 1;
        unsigned char buf[65536];
        for (;;) {
            auto n = entry->read(buf);
            if (!n) return 1;
            if (*n == 0) return 0;
        }
    }
    return 1;
}

// Wall milliseconds from spawn to exit, or a negative number when the run
// failed.
double timeRun(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) return -1;
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int race(int runs, const std::string& before, const std::vector<std::string>& drawings) {
    struct Contender {
        std::string name;
        std::string program;
        bool takesDrawing;
        std::vector<double> ms;
    };
    std::vector<Contender> contenders{{"this build", "/proc/self/exe", true, {}}};
    if (!before.empty()) contenders.push_back({"before", before, true, {}});
    contenders.push_back({"/bin/true", "/bin/true", false, {}});
    // /proc/self/exe would name the child itself once spawned: resolve it.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    contenders[0].program.assign(self, static_cast<std::size_t>(n));

    for (int round = -1; round < runs; ++round)
        for (const auto& drawing : drawings)
            for (std::size_t k = 0; k < contenders.size(); ++k) {
                Contender& c = contenders[round % 2 == 0 ? k : contenders.size() - 1 - k];
                std::vector<std::string> argv{c.program};
                if (c.takesDrawing) argv.push_back(drawing);
                const double ms = timeRun(argv);
                if (ms < 0) {
                    std::fprintf(stderr, "%s failed on %s\n", c.name.c_str(), drawing.c_str());
                    return 1;
                }
                if (round >= 0) c.ms.push_back(ms);
            }
    std::printf("%zu drawings, %d runs each after one warm-up, alternating; wall ms from spawn to exit\n",
                drawings.size(), runs);
    const double own = median(contenders[0].ms);
    for (const auto& c : contenders)
        std::printf("%-12s median %.2f ms (ratio to this build %.2f)\n", c.name.c_str(), median(c.ms),
                    median(c.ms) / own);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2) return readPreview(argv[1]);
    if (argc >= 4 && std::string(argv[1]) == "--race") {
        const int runs = std::atoi(argv[2]);
        int at = 3;
        std::string before;
        if (std::string(argv[at]) == "--before" && at + 1 < argc) {
            before = argv[at + 1];
            at += 2;
        }
        const std::vector<std::string> drawings(argv + at, argv + argc);
        if (runs > 0 && !drawings.empty()) return race(runs, before, drawings);
    }
    std::fprintf(stderr, "usage: archive_open DRAWING | archive_open --race RUNS [--before PATH] DRAWING...\n");
    return 2;
}
