#pragma once
// A reader that serves the first bytes of a picture and then fails, as an
// archive entry with a damaged deflate stream or checksum would.

#include <algorithm>
#include <string>

#include "extraction/byte_reader.hpp"

namespace fixtures {

class FailingReader final : public velquor::ByteReader {
public:
    static constexpr const char* kError = "zip: checksum error";

    FailingReader(std::string data, std::size_t good) : data_(std::move(data)), good_(std::min(good, data_.size())) {}

    std::expected<std::size_t, std::string> read(std::span<unsigned char> buf) override {
        if (at_ >= good_) return std::unexpected(kError);
        const std::size_t n = std::min(buf.size(), good_ - at_);
        std::copy_n(data_.data() + at_, n, buf.data());
        at_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t good_;
    std::size_t at_ = 0;
};

} // namespace fixtures
