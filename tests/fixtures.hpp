#pragma once
// Test fixtures: drawings and pictures made on the fly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <spng.h>

#include "extraction/byte_reader.hpp"

namespace fixtures {

// One entry of a hand-made ZIP archive. Names are written byte for byte, so
// archives with duplicate, odd or non-UTF-8 names can be made.
struct ZipEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 8; // 0 stored, 8 deflated, anything else written as stored bytes
    std::uint16_t flags = 0;  // general-purpose bits (bit 0: encrypted)
};

// A complete ZIP archive (local headers, central directory, end record), in
// the Zip64 layout when asked (sizes and offsets in the records' extra
// fields, a Zip64 end record and its locator before the end record).
std::string makeZip(const std::vector<ZipEntry>& entries, bool zip64 = false);

// The archive with the first entry of that name declaring `size` bytes
// uncompressed, in its local header and its central record alike (the
// archive must not be Zip64).
std::string withDeclaredSize(std::string archive, const std::string& name, std::uint32_t size);

// Writes `value` as `bytes` little-endian bytes at `at` (past 8, zeros).
void putAt(std::string& s, std::size_t at, std::uint64_t value, int bytes);
// `value` as 4 little-endian bytes.
std::string le32Bytes(std::uint32_t value);
// The header velquor-thumbnailer's pixel stream starts with, for a
// picture of width x height.
std::string pixelStreamHeader(std::uint32_t width, std::uint32_t height);

// The archive with `comment` after its end record, as its comment.
std::string withEndComment(std::string archive, const std::string& comment);

// The archive with every local header announcing a data descriptor (bit 3)
// and its sizes and CRC-32 left zero: they are then the central records'.
std::string withDataDescriptors(std::string archive);

// A PNG of the given IHDR and raw (filtered-free) scanline samples as
// libspng's SPNG_FMT_PNG layout expects them.
struct PngParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    std::uint8_t bitDepth = 8;
    bool interlaced = false;
    std::vector<std::uint8_t> pixels;      // packed rows, big-endian 16-bit samples
    std::vector<std::uint8_t> paletteRgba; // for indexed: 4 bytes per entry; alpha < 255 makes tRNS
};
std::string encodePng(const PngParams& params);

// A PNG of width x height white pixels in the given form, deflated, made a
// row at a time: a few megabytes at most, however large the picture it
// declares (hostile previews, benchmarks).
std::string flatPng(std::uint32_t width, std::uint32_t height, std::uint8_t colorType, std::uint8_t bitDepth,
                    bool interlaced = false);

// A 4 x 4 PNG with `count` unknown ancillary chunks of `size` zero bytes
// after its header, which a decoder steps over.
std::string pngWithChunks(int count, std::uint32_t size);

// Shorthand: an 8-bit RGBA PNG of the given straight-alpha pixels.
std::string encodeRgbaPng(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba);

// A deterministic RGBA test pattern where neighbouring pixels differ.
std::vector<std::uint8_t> patternRgba(std::uint32_t width, std::uint32_t height, bool withAlpha);

// Serves a byte string, at most `step` bytes per read, as the archive's
// entry reader would.
class MemoryReader final : public velquor::ByteReader {
public:
    explicit MemoryReader(std::string data, std::size_t step = 4096) : data_(std::move(data)), step_(step) {}
    std::expected<std::size_t, std::string> read(std::span<unsigned char> buf) override;

private:
    std::string data_;
    std::size_t step_;
    std::size_t at_ = 0;
};

// A file that exists for the fixture's lifetime.
class TempFile {
public:
    explicit TempFile(const std::string& contents, const std::string& suffix = ".cdr");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The drawing archive with one preview entry holding `picture`.
std::string drawingWith(const std::string& picture, std::uint16_t method = 8);

// Where the shared corpus of real files lives, or empty when absent.
std::filesystem::path corpusDir();

// The number of open file descriptors of this process.
int openDescriptorCount();

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// The message of the one dated report line standard error should hold
// ("YYYY/MM/DD HH:MM:SS message\n"), or nothing when it holds anything else.
std::optional<std::string> reportMessage(const std::string& err);
// The same, or a text saying what standard error held instead.
std::string reportedMessage(const std::string& err);

} // namespace fixtures
