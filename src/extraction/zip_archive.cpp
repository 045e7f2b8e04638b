// The drawing's ZIP archive, read with zlib alone.
//
// Why not libzip, which the tests hold this reader to (zip_differential.hpp,
// fuzz/zip_differential_fuzzer.cpp)? Not because it could not read here:
// zip_fdopen takes the descriptor already open, and a source of our own
// (zip_source_function_create) could read it by position inside the
// confined child. But Debian's libzip brings libcrypto, libbz2, liblzma and
// libzstd into every start (3 to 4 times the start-up of an empty program,
// bench/README.md) and, inside the child, decoders for methods and
// encryption no drawing uses, all reachable by a stranger's file. And it
// does not bound what a hostile archive costs: it reads and parses the
// directory of every end record in the archive's tail to choose among them
// (minutes of CPU for a megabyte of directory named by 3,000 end records),
// takes a directory of any size, and checks an entry only by its CRC-32,
// reading a deflate stream past or short of its declared sizes.
// This reader reads one directory of at most kMaxZipDirectoryBytes, holds
// the preview to its declared sizes, and otherwise takes and refuses what
// libzip does; where the two differ, zip_differential.hpp says why.

#include "extraction/zip_archive.hpp"

#include "extraction/little_endian.hpp"

#include "common/descriptor.hpp"
#include "common/error_text.hpp"
#include "common/input_limits.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <unistd.h>

namespace velquor {
namespace {

// The texts the user reads.
constexpr const char* kUnsupportedMethod = "zip: unsupported compression algorithm";
constexpr const char* kEncrypted = "zip: the preview is encrypted";
// An entry whose data does not match what the archive says of it: a deflate
// stream that is broken, ends before the declared size or goes on past it,
// or content whose CRC-32 differs from the stored one.
constexpr const char* kDamagedEntry = "zip: checksum error";
constexpr const char* kNoMemory = "zip: malloc failure";

std::string directoryTooLarge() {
    return "zip: the archive's directory is larger than " + std::to_string(kMaxZipDirectoryBytes >> 20) + " MiB";
}

// Compressed bytes read from the file at once: a real preview of 10 to
// 200 KB in one to four reads.
constexpr std::size_t kInputChunk = 64 * 1024;

// The most one read delivers.
constexpr std::uint64_t kMaxPiece = std::uint64_t{1} << 30;

// The records' fixed parts (all little-endian).
constexpr std::uint32_t kLocalSignature = 0x04034b50;        // "PK\3\4"
constexpr std::uint32_t kCentralSignature = 0x02014b50;      // "PK\1\2"
constexpr std::uint32_t kEndSignature = 0x06054b50;          // "PK\5\6"
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;     // "PK\6\6"
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50; // "PK\6\7"
constexpr std::size_t kLocalBytes = 30;
constexpr std::size_t kCentralBytes = 46;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kMaxCommentBytes = 0xFFFF;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;
constexpr std::uint16_t kEncryptedFlag = 0x0001;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kAesEncrypted = 99; // WinZip's AES: the real method is in an extra field

// Reads buf.size() bytes at offset, or fewer where the file ends.
std::expected<std::size_t, std::string> preadFull(int fd, std::uint64_t offset, std::span<unsigned char> buf) {
    auto got = readAt(fd, offset, buf);
    if (!got) return std::unexpected("zip: read error: " + systemReason(got.error()));
    return *got;
}

// An entry's central record, its 64-bit fields taken from the Zip64 extra
// field where the 32-bit ones are saturated.
struct CentralRecord {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t localOffset = 0;
    std::string_view name;
    std::size_t length = 0; // of the whole record
};

// The record at `at` in the directory, or nothing when it does not fit in it
// or is malformed.
std::optional<CentralRecord> parseRecord(std::span<const unsigned char> directory, std::size_t at) {
    if (directory.size() - at < kCentralBytes) return std::nullopt;
    const unsigned char* p = directory.data() + at;
    if (le32(p) != kCentralSignature) return std::nullopt;
    const std::size_t nameBytes = le16(p + 28), extraBytes = le16(p + 30), commentBytes = le16(p + 32);
    const std::size_t length = kCentralBytes + nameBytes + extraBytes + commentBytes;
    if (directory.size() - at < length) return std::nullopt;

    CentralRecord r;
    r.flags = le16(p + 8);
    r.method = le16(p + 10);
    r.crc = le32(p + 16);
    r.compressed = le32(p + 20);
    r.size = le32(p + 24);
    r.localOffset = le32(p + 42);
    r.name = {reinterpret_cast<const char*>(p + kCentralBytes), nameBytes};
    r.length = length;

    // The extra fields fill their part of the record, each within it; what
    // is left, too short for another, is zeros (Android's alignment pads
    // so). A record that breaks this is malformed, as libzip holds it too.
    const unsigned char* zip64 = nullptr;
    const unsigned char* extra = p + kCentralBytes + nameBytes;
    const unsigned char* const extraEnd = extra + extraBytes;
    for (; extraEnd - extra >= 4; extra += 4 + le16(extra + 2)) {
        if (le16(extra + 2) > extraEnd - extra - 4) return std::nullopt;
        if (le16(extra) == kZip64ExtraTag && !zip64) zip64 = extra;
    }
    if (std::any_of(extra, extraEnd, [](unsigned char b) { return b != 0; })) return std::nullopt;

    constexpr std::uint32_t kSaturated = 0xFFFFFFFF;
    constexpr std::uint16_t kSaturatedDisk = 0xFFFF;
    std::uint64_t disk = le16(p + 34);
    if (r.size == kSaturated || r.compressed == kSaturated || r.localOffset == kSaturated) {
        // The Zip64 field holds, in this order, only the values saturated
        // here (the disk number too), or else all three in their places (24
        // bytes, 28 with the disk), which must then be the same values. As
        // libzip reads it: a disk number the field has no room for is 0.
        if (!zip64) return std::nullopt;
        const unsigned char* const fieldStart = zip64 + 4;
        const std::size_t fieldBytes = le16(zip64 + 2);
        std::size_t used = 0;
        bool exact = true;
        for (std::uint64_t* value : {&r.size, &r.compressed, &r.localOffset, &disk}) {
            const bool isDisk = value == &disk;
            if (*value != (isDisk ? kSaturatedDisk : kSaturated)) continue;
            const std::size_t width = isDisk ? 4 : 8;
            if (!exact || fieldBytes - used < width) {
                *value = 0;
                exact = false;
                continue;
            }
            *value = isDisk ? le32(fieldStart + used) : le64(fieldStart + used);
            used += width;
        }
        if (!exact || used != fieldBytes) {
            if (fieldBytes != 24 && fieldBytes != 28) return std::nullopt;
            if (le64(fieldStart) != r.size || le64(fieldStart + 8) != r.compressed ||
                le64(fieldStart + 16) != r.localOffset || (fieldBytes == 28 && le32(fieldStart + 24) != disk))
                return std::nullopt;
        }
    }
    // A place past 2^63 is in no file (libzip takes it for a broken
    // archive too; sizes are held to the file when the entry is opened).
    if (r.localOffset >= std::uint64_t{1} << 63) return std::nullopt;
    return r;
}

// Where the central directory lies and how many entries it holds, as an end
// record (and its Zip64 counterpart, where one is located before it) says.
struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
    std::uint64_t limit = 0; // the directory ends no later than here: where the end records begin
};

// The end record found at `at` in the file, whose last bytes `tail` holds
// from `tailStart` on; nothing when it describes no directory this file can
// hold.
std::expected<std::optional<DirectoryPlace>, std::string> readEndRecord(int fd, std::uint64_t fileSize,
                                                                        std::span<const unsigned char> tail,
                                                                        std::uint64_t tailStart, std::size_t at) {
    const unsigned char* p = tail.data() + at;
    const std::uint64_t position = tailStart + at;
    // The comment must end within the file; bytes after it are tolerated.
    if (position + kEndBytes + le16(p + 20) > fileSize) return std::nullopt;
    // One disk only: the archive spanning several is not read.
    DirectoryPlace place{le32(p + 16), le32(p + 12), le16(p + 10), position};
    if (at < kZip64LocatorBytes || le32(p - kZip64LocatorBytes) != kZip64LocatorSignature) {
        if (le16(p + 4) != 0 || le16(p + 6) != 0 || le16(p + 8) != place.entries) return std::nullopt;
    } else {
        // The Zip64 end record stands for this one, whose fields writers
        // leave as they please. Only the locator's disk of the Zip64 record
        // and the Zip64 record's count of entries on this disk are held to
        // one disk, as libzip holds them: a spanned archive says so there,
        // and its directory would not parse here anyway.
        const unsigned char* locator = p - kZip64LocatorBytes;
        if (le32(locator + 4) != 0) return std::nullopt;
        const std::uint64_t recordAt = le64(locator + 8);
        if (recordAt > position - kZip64LocatorBytes || position - kZip64LocatorBytes - recordAt < kZip64EndBytes)
            return std::nullopt;
        std::array<unsigned char, kZip64EndBytes> record{};
        auto got = preadFull(fd, recordAt, record);
        if (!got) return std::unexpected(std::move(got.error()));
        const unsigned char* z = record.data();
        if (*got != record.size() || le32(z) != kZip64EndSignature) return std::nullopt;
        if (le64(z + 24) != le64(z + 32)) return std::nullopt;
        place = {le64(z + 48), le64(z + 40), le64(z + 32), recordAt};
    }
    if (place.offset > place.limit || place.limit - place.offset < place.size) return std::nullopt;
    if (place.size / kCentralBytes < place.entries) return std::nullopt;
    return place;
}

} // namespace

// ---- the entry ----

struct ZipEntryReader::Inflater {
    z_stream z{};
    bool ended = false;
    std::unique_ptr<unsigned char[]> input;
    ~Inflater() { inflateEnd(&z); }
};

ZipEntryReader::ZipEntryReader(int fd, const Location& where)
    : fd_(fd), next_(where.offset), compressedLeft_(where.compressed), left_(where.size), expectedCrc_(where.crc) {}

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

std::expected<std::size_t, std::string> ZipEntryReader::readAt(std::uint64_t offset,
                                                               std::span<unsigned char> buf) const {
    return preadFull(fd_, offset, buf);
}

std::expected<std::size_t, std::string> ZipEntryReader::read(std::span<unsigned char> buf) {
    // A damaged entry stays damaged, however often it is read again.
    if (!error_.empty()) return std::unexpected(error_);
    auto n = readOn(buf);
    if (!n) error_ = n.error();
    return n;
}

std::expected<std::size_t, std::string> ZipEntryReader::readOn(std::span<unsigned char> buf) {
    if (left_ == 0) {
        // An empty entry, or a read after the last byte: the end was checked
        // with the last byte, or is checked now.
        if (auto end = checkEnd(); !end) return std::unexpected(std::move(end.error()));
        return 0;
    }
    // zlib counts a piece of output in 32 bits: a larger buffer gets less.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), left_, kMaxPiece}));
    const std::span<unsigned char> out = buf.first(n);
    if (auto filled = fill(out); !filled) return std::unexpected(std::move(filled.error()));
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, out.data(), out.size()));
    left_ -= n;
    // The whole entry is read: it is checked now, before its last bytes go
    // out, since a decoder may well stop after them and read no further.
    if (left_ == 0)
        if (auto end = checkEnd(); !end) return std::unexpected(std::move(end.error()));
    return n;
}

std::expected<void, std::string> ZipEntryReader::fill(std::span<unsigned char> out) {
    if (inflater_) return inflateInto(out);
    // Stored: the content is the compressed bytes themselves.
    auto got = readAt(next_, out);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got != out.size()) return std::unexpected(kDamagedEntry);
    next_ += *got;
    compressedLeft_ -= *got;
    return {};
}

std::expected<void, std::string> ZipEntryReader::inflateInto(std::span<unsigned char> out) {
    z_stream& z = inflater_->z;
    if (inflater_->ended) return std::unexpected(kDamagedEntry); // shorter than declared
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    while (z.avail_out > 0) {
        // Once every compressed byte is in, inflate is called on without
        // input: zlib may have taken the last byte while it still holds
        // output, or the stream's end, for the next call.
        if (z.avail_in == 0 && compressedLeft_ > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(compressedLeft_, kInputChunk));
            auto got = readAt(next_, {inflater_->input.get(), want});
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got != want) return std::unexpected(kDamagedEntry); // the file ends inside the entry
            next_ += want;
            compressedLeft_ -= want;
            z.next_in = inflater_->input.get();
            z.avail_in = static_cast<uInt>(want);
        }
        const int status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            inflater_->ended = true;
            if (z.avail_out > 0) return std::unexpected(kDamagedEntry); // shorter than declared
            break;
        }
        if (status == Z_MEM_ERROR) return std::unexpected(kNoMemory);
        // Z_BUF_ERROR: no progress with nothing left to feed, a stream that
        // would reach past the entry's compressed size.
        if (status != Z_OK) return std::unexpected(kDamagedEntry);
    }
    return {};
}

std::expected<void, std::string> ZipEntryReader::checkEnd() {
    if (checked_) return {};
    if (inflater_ && !inflater_->ended) {
        // The stream must end here, with no byte beyond the declared size.
        unsigned char beyond = 0;
        if (auto more = inflateInto({&beyond, 1}); more || !inflater_->ended) return std::unexpected(kDamagedEntry);
    }
    if (crc_ != expectedCrc_) return std::unexpected(kDamagedEntry);
    checked_ = true;
    return {};
}

// ---- the archive ----

ZipArchive::ZipArchive(int fd, std::uint64_t fileSize, std::vector<unsigned char> directory,
                       std::vector<std::uint32_t> records)
    : fd_(fd), fileSize_(fileSize), directory_(std::move(directory)), records_(std::move(records)) {}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), fileSize_(other.fileSize_), directory_(std::move(other.directory_)),
      records_(std::move(other.records_)) {}

ZipArchive::~ZipArchive() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<ZipArchive, std::string> ZipArchive::open(const std::string& path) {
    auto file = DrawingFile::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return open(std::move(*file));
}

std::expected<ZipArchive, std::string> ZipArchive::open(DrawingFile file) {
    Descriptor fd{file.release()};
    // The size by seeking to the end: reading goes by position (pread), so
    // where the offset stays does not matter, and no stat call is needed
    // after the thumbnailer has confined itself.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return std::unexpected("zip: read error: " + systemReason(errno));
    const auto fileSize = static_cast<std::uint64_t>(end);
    if (fileSize < kEndBytes) return std::unexpected(std::string(kNotAnArchive));

    // The end record lies within the last 22 bytes plus the longest comment.
    // The tail is searched once, from its end: the end record nearest the
    // file's end whose directory this file and kMaxZipDirectoryBytes can
    // hold is the archive's. Its directory is the one read: a tail of
    // thousands of end records costs thousands of 22-byte checks, never a
    // directory read each. Where that directory does not parse the archive
    // is refused, though an end record further from the end might name one
    // that does (libzip tries them all): a drawing costs one directory read.
    const std::uint64_t tailStart = fileSize - std::min<std::uint64_t>(fileSize, kEndBytes + kMaxCommentBytes);
    std::vector<unsigned char> tail(static_cast<std::size_t>(fileSize - tailStart));
    auto got = preadFull(fd.get(), tailStart, tail);
    if (!got) return std::unexpected(std::move(got.error()));
    tail.resize(*got);
    std::optional<DirectoryPlace> chosen;
    bool tooLarge = false;
    for (std::size_t at = tail.size() < kEndBytes ? 0 : tail.size() - kEndBytes + 1; at-- > 0 && !chosen;) {
        if (le32(tail.data() + at) != kEndSignature) continue;
        auto place = readEndRecord(fd.get(), fileSize, tail, tailStart, at);
        if (!place) return std::unexpected(std::move(place.error()));
        if (!*place) continue;
        if ((*place)->size > kMaxZipDirectoryBytes) {
            tooLarge = true;
            continue;
        }
        chosen = *place;
    }
    if (!chosen) return std::unexpected(tooLarge ? directoryTooLarge() : std::string(kNotAnArchive));
    tail = {};

    std::vector<unsigned char> directory(static_cast<std::size_t>(chosen->size));
    auto read = preadFull(fd.get(), chosen->offset, directory);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read != directory.size()) return std::unexpected(std::string(kNotAnArchive));
    std::vector<std::uint32_t> records;
    records.reserve(static_cast<std::size_t>(chosen->entries));
    std::size_t next = 0;
    for (std::uint64_t i = 0; i < chosen->entries; ++i) {
        const auto record = parseRecord(directory, next);
        if (!record) break;
        records.push_back(static_cast<std::uint32_t>(next));
        next += record->length;
    }
    // The records fill the directory exactly, as many as the end record counts.
    if (records.size() != chosen->entries || next != directory.size())
        return std::unexpected(std::string(kNotAnArchive));
    const int owned = fd.release();
    return ZipArchive(owned, fileSize, std::move(directory), std::move(records));
}

std::string_view ZipArchive::rawName(std::uint64_t index) const {
    if (index >= records_.size()) return {};
    return parseRecord(directory_, records_[index])->name;
}

std::expected<ZipEntryReader, std::string> ZipArchive::openEntry(std::uint64_t index) const {
    if (index >= records_.size()) return std::unexpected(std::string(kNotAnArchive));
    const CentralRecord entry = *parseRecord(directory_, records_[index]);
    if (entry.method == kAesEncrypted) return std::unexpected(kEncrypted);
    if (entry.method != kStored && entry.method != kDeflated) return std::unexpected(kUnsupportedMethod);
    if (entry.flags & kEncryptedFlag) return std::unexpected(kEncrypted);

    // The data follows the local header, whose name and extra field may
    // differ in length from the central record's.
    if (entry.localOffset > fileSize_) return std::unexpected(std::string(kNotAnArchive));
    std::array<unsigned char, kLocalBytes> local{};
    auto got = preadFull(fd_, entry.localOffset, local);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got != local.size() || le32(local.data()) != kLocalSignature)
        return std::unexpected(std::string(kNotAnArchive));
    const std::uint64_t data = entry.localOffset + kLocalBytes + le16(local.data() + 26) + le16(local.data() + 28);
    if (data > fileSize_ || fileSize_ - data < entry.compressed) return std::unexpected(std::string(kNotAnArchive));
    // Stored content is its compressed bytes: the two sizes are one.
    if (entry.method == kStored && entry.compressed != entry.size) return std::unexpected(kDamagedEntry);

    ZipEntryReader reader(fd_, {data, entry.compressed, entry.size, entry.crc});
    if (entry.method == kDeflated) {
        auto inflater = std::make_unique<ZipEntryReader::Inflater>();
        // Raw deflate: the archive keeps the checksum, not the stream.
        if (inflateInit2(&inflater->z, -MAX_WBITS) != Z_OK) return std::unexpected(kNoMemory);
        inflater->input = std::make_unique_for_overwrite<unsigned char[]>(kInputChunk);
        reader.inflater_ = std::move(inflater);
    }
    return reader;
}

} // namespace velquor
