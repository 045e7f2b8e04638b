#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace velquor {

// A sequential source of bytes, such as an archive entry being inflated.
class ByteReader {
public:
    virtual ~ByteReader() = default;

    // Reads up to buf.size() bytes. Returns how many were read (0 only at the
    // end of the data) or the error text.
    virtual std::expected<std::size_t, std::string> read(std::span<unsigned char> buf) = 0;
};

// Reads until buf is full or the data ends; returns how many bytes were read.
std::expected<std::size_t, std::string> readFull(ByteReader& reader, std::span<unsigned char> buf);

// Replays bytes already taken from a reader, then continues with the reader.
class PrefixedReader final : public ByteReader {
public:
    PrefixedReader(std::span<const unsigned char> prefix, ByteReader& rest) : prefix_(prefix), rest_(rest) {}

    std::expected<std::size_t, std::string> read(std::span<unsigned char> buf) override;

private:
    std::span<const unsigned char> prefix_;
    ByteReader& rest_;
};

} // namespace velquor
