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
using Share = AreaShrinker::Share;

// Where one old pixel (or row) goes along an axis shrunk from `from` to
// `to` pixels. In units of 1/to of an old pixel and 1/from of a new one,
// old pixel k spans [k*to, k*to + to) and new pixel n spans [n*from,
// n*from + from); with to <= from an old pixel overlaps one new pixel or
// two neighbours. Weights are whole numbers: the sums stay exact.
std::vector<Share> shares(std::uint32_t from, std::uint32_t to) {
    std::vector<Share> result(from);
    for (std::uint64_t k = 0; k < from; ++k) {
        const std::uint64_t start = k * to;
        const std::uint64_t first = start / from;
        const std::uint64_t boundary = (first + 1) * from;
        result[k] = {static_cast<std::uint32_t>(first),
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(to, boundary - start))};
    }
    return result;
}

// The sums of one old row, spread over the new row's pixels.
void shrinkRow(const std::uint8_t* row, const std::vector<Share>& columns, std::uint32_t to, std::vector<Sums>& line) {
    std::fill(line.begin(), line.end(), Sums{});
    for (std::size_t x = 0; x < columns.size(); ++x) {
        const std::uint8_t* p = row + x * 4;
        const std::uint64_t a = p[3];
        const Sums pixel{p[0] * a, p[1] * a, p[2] * a, a};
        const Share share = columns[x];
        Sums& first = line[share.first];
        for (int c = 0; c < 4; ++c) first[c] += pixel[c] * share.weight;
        if (share.weight < to) {
            Sums& next = line[share.first + 1];
            for (int c = 0; c < 4; ++c) next[c] += pixel[c] * (to - share.weight);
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
    columns_ = shares(from.width, to.width);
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
