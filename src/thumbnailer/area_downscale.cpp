#include "thumbnailer/area_downscale.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

namespace velquor {

PictureSize fittedSize(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
    if (width <= limit && height <= limit) return {width, height};
    const std::uint64_t longer = std::max(width, height);
    const std::uint64_t shorter = std::min(width, height);
    const auto scaled =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (shorter * limit * 2 + longer) / (longer * 2)));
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
        const std::uint64_t end = right / to;       // old pixels before it end inside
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

// The same for the few pixels a new pixel holds when a picture shrinks by
// a small factor, where the call through the processor's dispatch costs
// more than the sums.
inline void addFewPixels(const std::uint8_t* p, std::uint32_t count, Sums& into) {
    if (count > 8) return addPixels(p, count, into);
    for (std::uint32_t i = 0; i < count; ++i, p += 4) {
        const std::uint32_t alpha = p[3];
        into[0] += p[0] * alpha;
        into[1] += p[1] * alpha;
        into[2] += p[2] * alpha;
        into[3] += alpha;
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
        addFewPixels(row + std::size_t{run.begin} * 4, run.end - run.begin, inside);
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

// n / d rounded down, exactly, through the reciprocal of d: four 64-bit
// divisions a pixel took a third of a thumbnail's time. The sums stay far
// below 2^53, so the floating quotient is off by at most one either way.
inline std::uint64_t divided(std::uint64_t n, std::uint64_t d, double reciprocal) {
    auto q = static_cast<std::uint64_t>(static_cast<double>(n) * reciprocal);
    if (q * d > n) --q;
    else if ((q + 1) * d <= n) ++q;
    return q;
}

// One finished new row: alpha is the mean over the area (`area` = the sum of
// all weights of a pixel), each colour its alpha-weighted mean; each rounded
// to the nearest.
void emitRow(std::span<const Sums> sums, std::uint64_t area, std::uint8_t* out) {
    const double perArea = 1.0 / static_cast<double>(area);
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const Sums& s = sums[i];
        std::uint8_t* p = out + i * 4;
        const std::uint64_t alpha = s[3];
        if (alpha == 0) {
            p[0] = p[1] = p[2] = 0;
        } else {
            const double perAlpha = 1.0 / static_cast<double>(alpha);
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(divided(s[c] + alpha / 2, alpha, perAlpha));
        }
        p[3] = static_cast<std::uint8_t>(divided(alpha + area / 2, area, perArea));
    }
}

// The sums of a piece of an old row, columns [left, right), added to the
// new pixels they lie in, as shrinkRow does for a whole row; returns the
// new pixels touched, [first, last].
std::pair<std::size_t, std::size_t> shrinkPiece(const std::uint8_t* piece, std::uint32_t left, std::uint32_t right,
                                                const std::vector<Run>& columns, std::uint32_t from, std::uint32_t to,
                                                std::vector<Sums>& line) {
    // The new pixel whose area the piece's first old pixel starts in.
    const std::size_t first = static_cast<std::size_t>(std::uint64_t{left} * to / from);
    std::size_t n = first;
    for (; n < columns.size() && columns[n].begin < right; ++n) {
        const Run run = columns[n];
        const std::uint32_t begin = std::max(run.begin, left), end = std::min(run.end, right);
        if (begin < end) {
            Sums inside{};
            addFewPixels(piece + std::size_t{begin - left} * 4, end - begin, inside);
            for (int c = 0; c < 4; ++c) line[n][c] += inside[c] * to;
        }
        if (run.weight == 0 || run.end < left || run.end >= right) continue;
        const std::uint8_t* p = piece + std::size_t{run.end - left} * 4;
        const std::uint64_t a = p[3];
        const Sums pixel{p[0] * a, p[1] * a, p[2] * a, a};
        for (int c = 0; c < 4; ++c) {
            line[n][c] += pixel[c] * run.weight;
            line[n + 1][c] += pixel[c] * (to - run.weight);
        }
    }
    return {first, std::min(n, columns.size() - 1)};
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

std::expected<void, std::string> AreaShrinker::addPiece(std::uint32_t y, std::uint32_t left, std::uint32_t width,
                                                        const std::uint8_t* pixels) {
    if (y < y_ || y >= from_.height || left >= from_.width || width == 0) return {};
    width = std::min(width, from_.width - left);
    const std::size_t stride = std::size_t{from_.width} * 4;
    if (from_ == to_) {
        // Kept rows go out whole: held until they are complete.
        const std::size_t at = static_cast<std::size_t>(y - y_) * stride;
        if (unfinished_.size() < at + stride) unfinished_.resize(at + stride);
        std::copy(pixels, pixels + std::size_t{width} * 4, unfinished_.begin() + at + std::size_t{left} * 4);
        return {};
    }
    const auto [firstColumn, lastColumn] =
        shrinkPiece(pixels, left, left + width, columns_, from_.width, to_.width, line_);
    // The old row's share of the new row it lies in and of the next, as in addRow.
    const std::uint64_t from = from_.height, to = to_.height;
    const std::uint64_t start = std::uint64_t{y} * to, end = start + to;
    const std::uint64_t row = start / from, boundary = (row + 1) * from;
    const std::size_t rows = static_cast<std::size_t>(row - emitted_) + (end > boundary ? 2 : 1);
    if (pending_.size() < rows * to_.width) pending_.resize(rows * to_.width);
    const auto addTo = [&](std::uint64_t newRow, std::uint64_t weight) {
        Sums* into = pending_.data() + static_cast<std::size_t>(newRow - emitted_) * to_.width;
        for (std::size_t i = firstColumn; i <= lastColumn; ++i)
            for (int c = 0; c < 4; ++c) into[i][c] += line_[i][c] * weight;
    };
    addTo(row, std::min(end, boundary) - start);
    if (end > boundary) addTo(row + 1, end - boundary);
    std::fill(line_.begin() + static_cast<std::ptrdiff_t>(firstColumn),
              line_.begin() + static_cast<std::ptrdiff_t>(lastColumn) + 1, Sums{});
    return {};
}

std::expected<void, std::string> AreaShrinker::rowsComplete(std::uint32_t rows) {
    rows = std::min(rows, from_.height);
    if (rows <= y_) return {};
    const std::size_t stride = std::size_t{from_.width} * 4;
    if (from_ == to_) {
        if (unfinished_.size() < (rows - y_) * stride) unfinished_.resize((rows - y_) * stride);
        for (std::uint64_t y = y_; y < rows; ++y) {
            ++emitted_;
            const auto at = unfinished_.begin() + static_cast<std::ptrdiff_t>((y - y_) * stride);
            if (auto sent = sink_({&*at, stride}); !sent) return sent;
        }
        unfinished_.erase(unfinished_.begin(), unfinished_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                         unfinished_.size(), (rows - y_) * stride)));
        y_ = rows;
        return {};
    }
    y_ = rows;
    // A new row is finished once every old row reaching into it is in.
    std::size_t done = 0;
    while (emitted_ < to_.height && (std::uint64_t{emitted_} + 1) * from_.height <= y_ * to_.height) {
        if (pending_.size() < (done + 1) * to_.width) pending_.resize((done + 1) * to_.width);
        emitRow({pending_.data() + done * to_.width, to_.width}, std::uint64_t{from_.width} * from_.height,
                finished_.data());
        ++emitted_;
        ++done;
        if (auto sent = sink_(finished_); !sent) return sent;
    }
    pending_.erase(pending_.begin(),
                   pending_.begin() + static_cast<std::ptrdiff_t>(std::min(pending_.size(), done * to_.width)));
    return {};
}

} // namespace velquor
