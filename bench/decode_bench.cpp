// Decoding a large preview out of a drawing, against decoding the same PNG
// from memory with libspng alone: what the archive and the streaming cost.
#include "fixtures.hpp"
#include "extraction/preview.hpp"
#include "whole_picture.hpp"

#include <benchmark/benchmark.h>

#include <memory>

#include <spng.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kSide = 4096;

// A picture with smooth areas and detail, compressing roughly like a drawing.
const std::string& previewPng() {
    static const std::string png = fixtures::encodeRgbaPng(kSide, kSide, fixtures::patternRgba(kSide, kSide, true));
    return png;
}

const fixtures::TempFile& drawing() {
    static const fixtures::TempFile file(fixtures::drawingWith(previewPng(), 8));
    return file;
}

// Peak resident memory of a child process that runs `work` once, in KiB.
template <typename F>
long childPeakKiB(F work) {
    const pid_t pid = fork();
    if (pid == 0) {
        work();
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return usage.ru_maxrss;
}

void reportMemory(benchmark::State& state, long peakKiB, long baselineKiB) {
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    state.counters["over_baseline_MiB"] = static_cast<double>(peakKiB - baselineKiB) / 1024.0;
    state.counters["picture_MiB"] = static_cast<double>(std::size_t{kSide} * kSide * 4) / (1 << 20);
}

long baselineKiB() {
    static const long kib = childPeakKiB([] {});
    return kib;
}

void BM_LoadCdrPreviewDeflated(benchmark::State& state) {
    const std::string& path = drawing().path();
    for (auto _ : state) {
        auto image = velquor::loadCdrPreview(path);
        if (!image) state.SkipWithError(image.error().c_str());
        benchmark::DoNotOptimize(image);
    }
    reportMemory(state, childPeakKiB([&] { (void)velquor::loadCdrPreview(path); }), baselineKiB());
}

std::vector<std::uint8_t> spngFromMemory(const std::string& png) {
    struct Free {
        void operator()(spng_ctx* c) const { spng_ctx_free(c); }
    };
    std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(0));
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    std::size_t size = 0;
    spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
    std::vector<std::uint8_t> out(size);
    spng_decode_image(ctx.get(), out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    return out;
}

void BM_LibspngFromMemory(benchmark::State& state) {
    const std::string& png = previewPng();
    for (auto _ : state) benchmark::DoNotOptimize(spngFromMemory(png));
    // The PNG itself is in memory here already, as the reference pays for it.
    reportMemory(state, childPeakKiB([&] { (void)spngFromMemory(png); }), baselineKiB());
}

} // namespace

BENCHMARK(BM_LoadCdrPreviewDeflated)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibspngFromMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
