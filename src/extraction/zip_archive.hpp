#pragma once

#include "extraction/byte_reader.hpp"
#include "extraction/drawing_file.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <zip.h>

namespace velquor {

// An entry of an open archive, read sequentially (inflated when deflated).
class ZipEntryReader final : public ByteReader {
public:
    std::expected<std::size_t, std::string> read(std::span<unsigned char> buf) override;

private:
    friend class ZipArchive;
    struct Close {
        void operator()(zip_file_t* f) const { zip_fclose(f); }
    };
    explicit ZipEntryReader(zip_file_t* file) : file_(file) {}
    std::unique_ptr<zip_file_t, Close> file_;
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

    std::uint64_t entryCount() const;

    // The entry's name exactly as stored, undecoded.
    std::string_view rawName(std::uint64_t index) const;

    // Opens an entry for reading; only stored and deflated, unencrypted
    // entries are accepted.
    std::expected<ZipEntryReader, std::string> openEntry(std::uint64_t index) const;

private:
    struct Discard {
        void operator()(zip_t* z) const { zip_discard(z); }
    };
    explicit ZipArchive(zip_t* archive) : archive_(archive) {}
    std::unique_ptr<zip_t, Discard> archive_;
};

} // namespace velquor
