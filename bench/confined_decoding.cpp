// What reading a drawing in a confined child costs the viewer, alone: the
// preview of DRAWING decoded in this process (loadCdrPreview) against the
// same decoded by a confined child into memory shared with this process and
// settled here (PreviewDecoding), and a confined child that does
// nothing, alternating, ROUNDS times each: wall time, and CPU time of this
// process and its children (which a busy machine inflates far less).
//
//   confined_decoding DRAWING [ROUNDS]
#include "startup/preview_decoding.hpp"
#include "extraction/preview.hpp"
#include "common/confined_child.hpp"
#include "whole_picture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Cost {
    double wallMs;
    double cpuMs;
};

// CPU time of this process and of its children that have been waited for.
double cpuMsSoFar() {
    double ms = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        for (const timeval& t : {usage.ru_utime, usage.ru_stime}) ms += t.tv_sec * 1e3 + t.tv_usec / 1e3;
    }
    return ms;
}

// Wall time of one load, the picture's pages brought in where the window
// would touch them first: the conversion into the server's form reads and
// writes every pixel.
template <typename Load>
Cost costOf(Load load) {
    const double cpuStart = cpuMsSoFar();
    const auto start = Clock::now();
    auto image = load();
    if (!image) {
        std::fprintf(stderr, "confined_decoding: %s\n", image.error().c_str());
        std::exit(1);
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) sum += image->rgba[i] ^= 1;
    const auto end = Clock::now();
    if (sum == 1) std::printf(" ");
    return {std::chrono::duration<double, std::milli>(end - start).count(), cpuMsSoFar() - cpuStart};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: confined_decoding DRAWING [ROUNDS]\n");
        return 2;
    }
    const std::string drawing = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 201;
    std::vector<double> here, confined, empty, hereCpu, confinedCpu, emptyCpu;
    for (int round = -1; round < rounds; ++round) { // one warm-up round
        const Cost a = costOf([&] { return velquor::loadCdrPreview(drawing); });
        const Cost b = costOf([&] {
            auto decoding = velquor::PreviewDecoding::start(drawing);
            return decoding ? (*decoding)->finish() : velquor::ImageResult(std::unexpected(decoding.error()));
        });
        const double cpuStart = cpuMsSoFar();
        const auto start = Clock::now();
        const auto report = velquor::runConfined({}, [] {
            return velquor::ChildReport{velquor::ChildReport::Outcome::done, 1, 1, {}};
        });
        const double e = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const double eCpu = cpuMsSoFar() - cpuStart;
        if (!report) return 1;
        if (round < 0) continue;
        here.push_back(a.wallMs);
        confined.push_back(b.wallMs);
        empty.push_back(e);
        hereCpu.push_back(a.cpuMs);
        confinedCpu.push_back(b.cpuMs);
        emptyCpu.push_back(eCpu);
    }
    std::printf("%s, %d rounds alternating, medians:      wall ms    CPU ms\n", drawing.c_str(), rounds);
    std::printf("  decoded in this process          %8.3f  %8.3f\n", median(here), median(hereCpu));
    std::printf("  decoded in a confined child      %8.3f  %8.3f\n", median(confined), median(confinedCpu));
    std::printf("  a confined child doing nothing   %8.3f  %8.3f\n", median(empty), median(emptyCpu));
    return 0;
}
