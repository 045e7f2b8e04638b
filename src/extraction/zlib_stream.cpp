/*
 * Inflates a zlib stream into the caller's buffers, asking the input callback for another
 * compressed piece only when zlib has used up the last. took() follows each inflate call, so the
 * stored checksum is at hand once the stream ends. read() accumulates the checksum of the output
 * and endsWell() compares the two; it comes last, since it may inflate one further byte and drop
 * it.
 */
#include "extraction/zlib_stream.hpp"

#include <algorithm>

#include <libdeflate.h>

namespace velquor {

void ZlibStream::End::operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
}

ZlibStream::ZlibStream(Input input) : input_(std::move(input)) {
    auto* z = new z_stream{};
    // On failure z_ stays null, which read() and endsWell() test before touching the stream.
    if (inflateInit(z) != Z_OK) {
        delete z;
        return;
    }
    z_.reset(z);
    inflateValidate(z, 0); // the checksum is computed in read()
}

bool ZlibStream::more() {
    const std::span<const unsigned char> next = input_();
    if (next.empty()) return false;
    z_->next_in = const_cast<unsigned char*>(next.data());
    z_->avail_in = static_cast<uInt>(std::min<std::size_t>(next.size(), 1u << 30));
    return true;
}

void ZlibStream::took(const unsigned char* before) {
    const auto count = static_cast<std::size_t>(z_->next_in - before);
    // Only the newest four bytes matter: with count 6, i runs from 2 to 5; with count 1, three
    // older bytes stay, so a checksum split across pieces is still gathered whole.
    for (std::size_t i = count - std::min<std::size_t>(count, 4); i < count; ++i) {
        last_[0] = last_[1];
        last_[1] = last_[2];
        last_[2] = last_[3];
        last_[3] = before[i];
    }
    taken_ += count;
}

bool ZlibStream::read(std::span<unsigned char> out) {
    if (!z_ || ended_) return out.empty();
    z_->next_out = out.data();
    z_->avail_out = static_cast<uInt>(out.size());
    while (z_->avail_out > 0) {
        if (z_->avail_in == 0 && !more()) return false;
        const unsigned char* before = z_->next_in;
        const int status = inflate(z_.get(), Z_NO_FLUSH);
        took(before);
        if (status == Z_STREAM_END) {
            ended_ = true;
            break;
        }
        // Z_BUF_ERROR only means no progress was possible yet; the loop then fetches more input.
        if (status != Z_OK && status != Z_BUF_ERROR) return false;
    }
    adler_ = libdeflate_adler32(adler_, out.data(), out.size() - z_->avail_out);
    return z_->avail_out == 0;
}

bool ZlibStream::endsWell() {
    if (!z_) return false;
    if (!ended_) {
        // The stream's end and checksum may still lie ahead of the last byte
        // read out: take them, expecting no more data.
        unsigned char spare;
        z_->next_out = &spare;
        z_->avail_out = 1;
        for (;;) {
            if (z_->avail_in == 0 && !more()) return false;
            const unsigned char* before = z_->next_in;
            const int status = inflate(z_.get(), Z_NO_FLUSH);
            took(before);
            if (z_->avail_out == 0) return true; // more data: not read, as above
            if (status == Z_STREAM_END) break;
            if (status != Z_OK && status != Z_BUF_ERROR) return false;
        }
        ended_ = true;
    }
    if (taken_ < 4) return false;
    // The stored value is big-endian: bytes 0, 0, 0, 1 give 1, the checksum of empty data.
    const std::uint32_t stored =
        std::uint32_t{last_[0]} << 24 | std::uint32_t{last_[1]} << 16 | std::uint32_t{last_[2]} << 8 | last_[3];
    return stored == adler_;
}

} // namespace velquor
