// What reading a drawing in a confined child costs the viewer, alone: the
// preview of DRAWING decoded in this process (loadCdrPreview) against the
// same decoded by a confined child into memory shared with this process and
// settled here (loadConfinedPreview), and a confined child that does
// nothing, alternating, ROUNDS times each.
//
//   confined_decoding DRAWING [ROUNDS]
#include "extraction/confined_preview.hpp"
#include "extraction/preview.hpp"
#include "common/confined_child.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Wall time of one load, the picture's pages brought in where the window
// would touch them first: the conversion into the server's form reads and
// writes every pixel.
template <typename Load>
double millisecondsOf(Load load) {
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
    return std::chrono::duration<double, std::milli>(end - start).count();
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
    std::vector<double> here, confined, empty;
    for (int round = -1; round < rounds; ++round) { // one warm-up round
        const double a = millisecondsOf([&] { return velquor::loadCdrPreview(drawing); });
        const double b = millisecondsOf([&] { return velquor::loadConfinedPreview(drawing); });
        const auto start = Clock::now();
        const auto report = velquor::runConfined({}, {}, [] { return velquor::ChildReport{velquor::ChildReport::Outcome::done, 1, 1, {}}; });
        const double e = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!report) return 1;
        if (round < 0) continue;
        here.push_back(a);
        confined.push_back(b);
        empty.push_back(e);
    }
    const double h = median(here), c = median(confined);
    std::printf("%s, %d rounds alternating, median wall ms:\n", drawing.c_str(), rounds);
    std::printf("  decoded in this process       %8.3f\n", h);
    std::printf("  decoded in a confined child   %8.3f\n", c);
    std::printf("  the difference                %8.3f\n", c - h);
    std::printf("  a confined child doing nothing %7.3f\n", median(empty));
    return 0;
}
