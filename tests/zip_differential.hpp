#pragma once
// The ZIP reader against libzip, a well-kept reader of the same archives:
// what each makes of the preview entry of one archive (the first entry in
// directory order named exactly "previews/thumbnail.png"), and where the
// two may differ on purpose. The suite (zip_differential_test.cpp) and the
// fuzz target (fuzz/zip_differential_fuzzer.cpp) both hold every archive to
// it: whatever libzip reads, the reader reads byte for byte the same, and
// whatever libzip refuses, the reader refuses too, unless the difference
// is one named in knownDifference.

#include "extraction/drawing_file.hpp"
#include "extraction/preview.hpp"
#include "extraction/zip_archive.hpp"

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <zip.h>
#include <zlib.h>

namespace zip_differential {

// Where a reader stopped.
enum class Stage { open, find, openEntry, read, done };

// What one reader made of an archive's preview entry.
struct PreviewRead {
    bool read = false;
    std::string bytes; // the preview, read whole
    std::string error; // why not, when not
    Stage stage = Stage::open;
    // libzip, having read the preview: whether its data holds to what its
    // central record declares, the content's size and, deflated, a stream
    // that ends within the compressed size (libzip checks only the CRC-32).
    bool declaredSizesHold = true;
};

// Whether the raw deflate stream ends within `compressed` and inflates to
// exactly `size` bytes.
inline bool deflatedToSize(const std::string& compressed, std::uint64_t size) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    std::uint64_t total = 0;
    int status = Z_OK;
    unsigned char buf[65536];
    while (status == Z_OK) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        status = inflate(&z, Z_NO_FLUSH);
        total += sizeof buf - z.avail_out;
    }
    inflateEnd(&z);
    return status == Z_STREAM_END && total == size;
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
struct SourceFreer {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

inline std::string libzipError(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

// An entry of an archive libzip opened, read whole (its compressed bytes
// with ZIP_FL_COMPRESSED).
inline std::expected<std::string, std::string> readLibzipEntry(zip_t* zip, zip_uint64_t index, zip_flags_t flags) {
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip, index, flags));
    if (!entry) return std::unexpected(zip_strerror(zip));
    std::string bytes;
    char buf[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
        if (n < 0) return std::unexpected(zip_file_strerror(entry.get()));
        if (n == 0) return bytes;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

// libzip's reading, from memory, with its default checks (no ZIP_CHECKCONS:
// as a program opening an archive would).
inline PreviewRead readWithLibzip(std::span<const unsigned char> archive) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFreer> source(
        zip_source_buffer_create(archive.data(), archive.size(), 0, &error));
    if (!source) return {.error = "libzip: " + libzipError(&error)};
    std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
    if (!zip) return {.error = "libzip: " + libzipError(&error)};
    (void)source.release(); // the archive owns it now
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr || velquor::kPreviewEntryName != name) continue;
        const auto index = static_cast<zip_uint64_t>(i);
        auto content = readLibzipEntry(zip.get(), index, 0);
        if (!content) return {.error = "libzip: " + content.error(), .stage = Stage::read};
        PreviewRead result{.read = true, .bytes = std::move(*content), .stage = Stage::done};
        zip_stat_t stat;
        if (zip_stat_index(zip.get(), index, 0, &stat) != 0) return {.error = "libzip: no stat", .stage = Stage::read};
        result.declaredSizesHold = stat.size == result.bytes.size();
        if (stat.comp_method == ZIP_CM_DEFLATE) {
            const auto compressed = readLibzipEntry(zip.get(), index, ZIP_FL_COMPRESSED);
            result.declaredSizesHold = result.declaredSizesHold && compressed && compressed->size() == stat.comp_size &&
                                       deflatedToSize(*compressed, stat.size);
        }
        return result;
    }
    return {.error = "libzip: no preview entry", .stage = Stage::find};
}

// The project's reader on the archive in the file at `path`, as the
// programs find and read the preview (preview.cpp).
inline PreviewRead readWithOurs(const std::string& path) {
    auto archive = velquor::ZipArchive::open(path);
    if (!archive) return {.error = archive.error(), .stage = Stage::open};
    std::uint64_t index = 0;
    while (index < archive->entryCount() && archive->rawName(index) != velquor::kPreviewEntryName) ++index;
    if (index == archive->entryCount()) return {.error = "no preview entry", .stage = Stage::find};
    auto entry = archive->openEntry(index);
    if (!entry) return {.error = entry.error(), .stage = Stage::openEntry};
    PreviewRead result{.read = true, .stage = Stage::done};
    unsigned char buf[65536];
    for (;;) {
        auto n = entry->read(buf);
        if (!n) return {.error = n.error(), .stage = Stage::read};
        if (*n == 0) return result;
        result.bytes.append(reinterpret_cast<const char*>(buf), *n);
    }
}

// Whether the bytes are UTF-8 as libzip takes a name flagged so:
// well-formed (no overlong forms, surrogates or code points past U+10FFFF)
// and without control characters but NUL, tab, line feed and return.
inline bool isUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 && c != '\0' && c != '\t' && c != '\n' && c != '\r') return false;
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || s.size() - i < n) return false;
        std::uint32_t code = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            code = code << 6 | (d & 0x3F);
        }
        if ((n == 2 && code < 0x80) || (n == 3 && code < 0x800) || (n == 4 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// Whether anything in the archive looks like a central record that flags
// its name or comment as UTF-8 (bit 11) when it is not.
inline bool hasFalseUtf8Record(std::span<const unsigned char> archive) {
    for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
        const unsigned char* p = archive.data() + at;
        if (std::memcmp(p, "PK\x01\x02", 4) != 0 || !(p[9] & 0x08)) continue;
        const std::size_t name = p[28] | p[29] << 8, extra = p[30] | p[31] << 8, comment = p[32] | p[33] << 8;
        const auto text = [&](std::size_t from, std::size_t bytes) {
            from = std::min(from, archive.size() - at);
            return std::string_view(reinterpret_cast<const char*>(p + from),
                                    std::min(bytes, archive.size() - at - from));
        };
        if (!isUtf8(text(46, name)) || !isUtf8(text(46 + name + extra, comment))) return true;
    }
    return false;
}

// Whether the end record nearest the file's end says its comment runs past
// the file's end.
inline bool commentRunsPastTheEnd(std::span<const unsigned char> archive) {
    if (archive.size() < 22) return false;
    for (std::size_t at = archive.size() - 22 + 1; at-- > 0 && archive.size() - at <= 22 + 0xFFFF;) {
        const unsigned char* p = archive.data() + at;
        if (std::memcmp(p, "PK\x05\x06", 4) != 0) continue;
        return at + 22 + (p[20] | p[21] << 8) > archive.size();
    }
    return false;
}

// Whether a central record other than the preview's has a size or offset
// saturated (0xFFFFFFFF) without a Zip64 field after its name.
inline bool otherRecordLacksItsZip64Field(std::span<const unsigned char> archive) {
    for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
        const unsigned char* p = archive.data() + at;
        if (std::memcmp(p, "PK\x01\x02", 4) != 0) continue;
        const std::size_t name = p[28] | p[29] << 8, extra = p[30] | p[31] << 8;
        if (at + 46 + name + extra > archive.size()) continue;
        if (std::string_view(reinterpret_cast<const char*>(p + 46), name) == velquor::kPreviewEntryName) continue;
        const auto saturated = [p](std::size_t field) { return std::memcmp(p + field, "\xFF\xFF\xFF\xFF", 4) == 0; };
        if (!saturated(20) && !saturated(24) && !saturated(42)) continue;
        bool zip64 = false;
        for (std::size_t e = 46 + name; e + 4 <= 46 + name + extra; e += 4 + (p[e + 2] | p[e + 3] << 8))
            zip64 = zip64 || (p[e] == 0x01 && p[e + 1] == 0x00);
        if (!zip64) return true;
    }
    return false;
}

// Why the reader may make something other than libzip of this archive,
// or nothing when the two must agree. Some of these are between libzip's
// releases too: Debian 12's libzip (1.7) and ours agree on them, Debian 13's
// (1.11) reads or refuses otherwise.
inline std::optional<std::string_view> knownDifference(std::span<const unsigned char> archive,
                                                       const PreviewRead& libzip, const PreviewRead& ours) {
    // The tail searched for end records: the last 22 bytes and the longest
    // comment.
    const std::size_t tail = std::min<std::size_t>(archive.size(), 22 + 0xFFFF);
    std::size_t endRecords = 0;
    for (std::size_t at = archive.size() - tail; at + 4 <= archive.size(); ++at)
        endRecords += std::memcmp(archive.data() + at, "PK\x05\x06", 4) == 0;
    if (endRecords > 1)
        return "several end records: ours reads the directory of the one nearest the file's end, libzip each "
               "one's and keeps the most consistent";
    if (!libzip.read) {
        if (ours.read && hasFalseUtf8Record(archive))
            return "a name or comment flagged UTF-8 that is not: ours compares names byte for byte, libzip refuses "
                   "the archive";
        const bool zip64 =
            std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()).find("PK\x06\x06") !=
            std::string_view::npos;
        if (ours.read && zip64 &&
            (libzip.error.find("EOCD64") != std::string::npos || libzip.error.find("Multi-disk") != std::string::npos))
            return "a Zip64 end record or locator whose disk and entry fields differ from the end record's: "
                   "libzip 1.11 refuses the archive, ours reads the Zip64 record's as libzip 1.7 does";
        return std::nullopt;
    }
    if (ours.stage == Stage::open && ours.error == velquor::kNotAnArchive && commentRunsPastTheEnd(archive))
        return "an end record whose comment runs past the file's end: ours takes it for none, as libzip 1.7 "
               "does; libzip 1.11 reads the directory it names";
    if (ours.stage == Stage::open && ours.error == velquor::kNotAnArchive && otherRecordLacksItsZip64Field(archive))
        return "another entry's record saturated without its Zip64 field: ours refuses the directory, as "
               "libzip 1.7 does; libzip 1.11 reads the preview's record alone";
    if (ours.stage == Stage::open && ours.error.starts_with("zip: the archive's directory is larger than"))
        return "a directory larger than ours reads into memory";
    if (ours.stage == Stage::openEntry && ours.error == "zip: not a valid zip file")
        return "ours finds the preview's local header at its place and its data inside the file, libzip reads "
               "where the central record points without looking";
    if (ours.stage == Stage::openEntry && ours.error == "zip: unsupported compression algorithm")
        return "a method other than stored and deflate, which no drawing uses";
    if ((ours.stage == Stage::openEntry || ours.stage == Stage::read) && ours.error == "zip: checksum error" &&
        !libzip.declaredSizesHold)
        return "the preview's data does not hold to its declared sizes: ours stops at them, libzip checks only "
               "the CRC-32";
    return std::nullopt;
}

// Whether the two agree on the archive, or differ only as knownDifference
// allows; `why` receives the difference's reason, or a description of one
// that is not allowed.
inline bool agree(std::span<const unsigned char> archive, const PreviewRead& libzip, const PreviewRead& ours,
                  std::string* why = nullptr) {
    if (libzip.read == ours.read && (!libzip.read || libzip.bytes == ours.bytes)) return true;
    if (const auto reason = knownDifference(archive, libzip, ours)) {
        if (why) *why = *reason;
        return true;
    }
    if (why) {
        if (libzip.read && ours.read)
            *why = "both read the preview, " + std::to_string(libzip.bytes.size()) + " and " +
                   std::to_string(ours.bytes.size()) + " bytes, not the same";
        else if (libzip.read)
            *why = "libzip reads the preview (" + std::to_string(libzip.bytes.size()) +
                   " bytes), ours refuses: " + ours.error;
        else
            *why = "ours reads the preview (" + std::to_string(ours.bytes.size()) +
                   " bytes), libzip refuses: " + libzip.error;
    }
    return false;
}

} // namespace zip_differential
