#include "thumbnailer/area_downscale.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace velquor {

PictureSize fittedSize(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
    if (width <= limit && height <= limit) return {width, height};
    const std::uint64_t longer = std::max(width, height);
    const std::uint64_t shorter = std::min(width, height);
    const auto scaled = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(1, (shorter * limit * 2 + longer) / (longer * 2)));
    return width >= height ? PictureSize{limit, scaled} : PictureSize{scaled, limit};
}

namespace {

using Sums = AreaShrinker::Sums;
using Run = AreaShrinker::Run;

// Where the old pixels (or rows) go along an axis shrunk from `from` to
// `to` pixels. In units of 1/to of an old pixel and 1/from of a new one,
// old pixel k spans [k*to, k*to + to) and new pixel n spans [n*from,
// n*from + from); with to <= from an old pixel lies wholly in one new pixel
// or straddles two neighbours. Weights are whole numbers: the sums stay
// exact.
std::vector<Run> runs(std::uint32_t from, std::uint32_t to) {
    std::vector<Run> result(to);
    std::uint64_t begin = 0;
    for (std::uint64_t n = 0; n < to; ++n) {
        const std::uint64_t right = (n + 1) * from; // the new pixel's right edge
        const std::uint64_t end = right / to;        // old pixels before it end inside
        const auto weight = static_cast<std::uint32_t>(right - end * to);
        result[n] = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), weight};
        begin = end + (weight != 0 ? 1 : 0);
    }
    return result;
}

// Adds the alpha-weighted sums of `count` pixels. Sums of up to 65536
// pixels fit 32 bits (65536 x 255 x 255 < 2^32), which the compiler adds
// in vector registers: with AVX2 where the processor has it.
[[gnu::target_clones("avx2", "default")]] void addPixels(const std::uint8_t* p, std::uint32_t count, Sums& into) {
    while (count > 0) {
        const std::uint32_t n = std::min<std::uint32_t>(count, 65536);
        std::uint32_t r = 0, g = 0, b = 0, a = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t alpha = p[4 * i + 3];
            r += p[4 * i] * alpha;
            g += p[4 * i + 1] * alpha;
            b += p[4 * i + 2] * alpha;
            a += alpha;
        }
        into[0] += r;
        into[1] += g;
        into[2] += b;
        into[3] += a;
        p += std::size_t{n} * 4;
        count -= n;
    }
}

// The sums of one old row, spread over the new row's pixels: the old pixels
// wholly inside a new one summed as they are and weighed once, the one
// straddling two new pixels weighed for each.
void shrinkRow(const std::uint8_t* row, const std::vector<Run>& columns, std::uint32_t to, std::vector<Sums>& line) {
    std::fill(line.begin(), line.end(), Sums{});
    for (std::size_t n = 0; n < columns.size(); ++n) {
        const Run run = columns[n];
        Sums inside{};
        addPixels(row + std::size_t{run.begin} * 4, run.end - run.begin, inside);
        for (int c = 0; c < 4; ++c) line[n][c] += inside[c] * to;
        if (run.weight == 0) continue;
        const std::uint8_t* p = row + std::size_t{run.end} * 4;
        const std::uint64_t a = p[3];
        const Sums pixel{p[0] * a, p[1] * a, p[2] * a, a};
        for (int c = 0; c < 4; ++c) {
            line[n][c] += pixel[c] * run.weight;
            line[n + 1][c] += pixel[c] * (to - run.weight);
        }
    }
}

void addWeighted(std::vector<Sums>& into, const std::vector<Sums>& line, std::uint64_t weight) {
    for (std::size_t i = 0; i < into.size(); ++i)
        for (int c = 0; c < 4; ++c) into[i][c] += line[i][c] * weight;
}

// One finished new row: alpha is the mean over the area (`area` = the sum of
// all weights of a pixel), each colour its alpha-weighted mean.
void emitRow(const std::vector<Sums>& sums, std::uint64_t area, std::uint8_t* out) {
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const Sums& s = sums[i];
        std::uint8_t* p = out + i * 4;
        const std::uint64_t alpha = s[3];
        for (int c = 0; c < 3; ++c) p[c] = alpha == 0 ? 0 : static_cast<std::uint8_t>((s[c] + alpha / 2) / alpha);
        p[3] = static_cast<std::uint8_t>((alpha + area / 2) / area);
    }
}

} // namespace

AreaShrinker::AreaShrinker(PictureSize from, PictureSize to, RowSink sink)
    : from_(from), to_(to), sink_(std::move(sink)) {
    if (from_ == to_) return;
    columns_ = runs(from.width, to.width);
    line_.resize(to.width);
    current_.resize(to.width);
    finished_.resize(std::size_t{to.width} * 4);
}

std::expected<void, std::string> AreaShrinker::addRow(const std::uint8_t* row) {
    if (y_ >= from_.height) return {};
    const std::uint64_t y = y_++;
    if (from_ == to_) {
        ++emitted_;
        return sink_({row, std::size_t{from_.width} * 4});
    }
    // Each old row adds to the new row it lies in, and to the next one when
    // it straddles their boundary.
    shrinkRow(row, columns_, to_.width, line_);
    const std::uint64_t from = from_.height, to = to_.height;
    const std::uint64_t start = y * to, end = start + to, boundary = (emitted_ + std::uint64_t{1}) * from;
    addWeighted(current_, line_, std::min(end, boundary) - start);
    if (end < boundary) return {};
    emitRow(current_, std::uint64_t{from_.width} * from_.height, finished_.data());
    ++emitted_;
    if (auto sent = sink_(finished_); !sent) return sent;
    std::fill(current_.begin(), current_.end(), Sums{});
    if (end > boundary) addWeighted(current_, line_, end - boundary);
    return {};
}

} // namespace velquor
