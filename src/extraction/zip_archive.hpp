#pragma once
// The drawing's ZIP archive, read with nothing but zlib: the central
// directory at the archive's end, then one entry, stored or deflated. Every
// byte comes from the descriptor the archive was opened on, by position
// (pread): it is never opened again by name, so a program may confine itself
// between opening the drawing and reading it.

#include "extraction/byte_reader.hpp"
#include "extraction/drawing_file.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace velquor {

// An entry of an open archive, read sequentially (inflated when deflated),
// which must be closed before its archive. It ends at the size the archive
// declares for it: data going on past that size, or ending before it, or a
// CRC-32 that does not match once the whole entry was read, is a damaged
// entry, reported instead of the entry's last bytes.
class ZipEntryReader final : public ByteReader {
public:
    ZipEntryReader(ZipEntryReader&&) noexcept;
    ~ZipEntryReader() override;

    std::expected<std::size_t, std::string> read(std::span<unsigned char> buf) override;

private:
    friend class ZipArchive;
    struct Inflater;
    struct Location {
        std::uint64_t offset;     // of the entry's data in the file
        std::uint64_t compressed; // bytes of it
        std::uint64_t size;       // inflated
        std::uint32_t crc;
    };
    ZipEntryReader(int fd, const Location& where);

    std::expected<std::size_t, std::string> readOn(std::span<unsigned char> buf);
    // Exactly out.size() bytes of the entry's content, no more than are left.
    std::expected<void, std::string> fill(std::span<unsigned char> out);
    std::expected<void, std::string> inflateInto(std::span<unsigned char> out);
    // That the entry ends where the archive says it does, with its CRC-32.
    std::expected<void, std::string> checkEnd();
    std::expected<std::size_t, std::string> readAt(std::uint64_t offset, std::span<unsigned char> buf) const;

    int fd_;
    std::uint64_t next_;           // file offset of the next compressed byte
    std::uint64_t compressedLeft_; // compressed bytes not yet read from the file
    std::uint64_t left_;           // content bytes not yet delivered
    std::uint32_t expectedCrc_;
    std::uint32_t crc_ = 0;
    bool checked_ = false;
    std::string error_;                  // the first error, returned by every read after it
    std::unique_ptr<Inflater> inflater_; // null for a stored entry
};

// A ZIP archive opened read-only, located through its central directory.
class ZipArchive {
public:
    // Opens the file at path. Errors: those of DrawingFile::open, and
    // "zip: not a valid zip file" when it is no archive.
    static std::expected<ZipArchive, std::string> open(const std::string& path);

    // The archive in a file already open; reading starts here, with the
    // central directory.
    static std::expected<ZipArchive, std::string> open(DrawingFile file);

    ZipArchive(ZipArchive&&) noexcept;
    ~ZipArchive();

    std::uint64_t entryCount() const { return records_.size(); }

    // The entry's name exactly as stored, undecoded; empty past the last entry.
    std::string_view rawName(std::uint64_t index) const;

    // Opens an entry for reading; only stored and deflated, unencrypted
    // entries are accepted.
    std::expected<ZipEntryReader, std::string> openEntry(std::uint64_t index) const;

private:
    ZipArchive(int fd, std::uint64_t fileSize, std::vector<unsigned char> directory,
               std::vector<std::uint32_t> records);

    int fd_;
    std::uint64_t fileSize_;
    std::vector<unsigned char> directory_; // the central directory, whole
    std::vector<std::uint32_t> records_;   // where each entry's record starts in it
};

} // namespace velquor
