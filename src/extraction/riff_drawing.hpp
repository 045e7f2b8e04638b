#pragma once
// The drawings CorelDRAW wrote up to X3: RIFF files (form "CDRB", "CDRC",
// "CDRD", ...), whose top-level chunk DISP holds the picture shown for the
// drawing as a packed DIB, after a 4-byte clipboard format.

#include "extraction/byte_reader.hpp"
#include "extraction/drawing_file.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace velquor {

// The DIB of a DISP chunk, read at its offsets in the drawing (which must
// stay open while this is read), and never past the chunk's end.
class DispPicture final : public ByteReader {
public:
    DispPicture(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), left_(size) {}
    std::expected<std::size_t, std::string> read(std::span<unsigned char> buf) override;

private:
    int fd_;
    std::uint64_t offset_;
    std::uint64_t left_;
};

// The DISP chunk's DIB when `drawing` is a RIFF drawing that has one;
// nothing when it is not a RIFF drawing or has none (the caller goes on as
// for any other file); the error text ("riff: invalid format: ...") when
// the chunk lies about its size or form. Reads at offsets only.
std::expected<std::optional<DispPicture>, std::string> findDispPicture(const DrawingFile& drawing);

} // namespace velquor
