// The archive reader on its own: the layouts it reads, what is no archive,
// and an entry held to the size and CRC-32 its archive declares.
#include "fixtures.hpp"
#include "extraction/zip_archive.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <expected>
#include <random>

using namespace fixtures;
using velquor::ZipArchive;

namespace {

constexpr const char* kDamaged = "zip: checksum error";
constexpr const char* kNotAnArchive = "zip: not a valid zip file";

// Bytes that deflate hardly shrinks, so an entry of them spans several of
// the reader's reads from the file.
std::string noise(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// The whole entry of that index, or the first error reading it gave; `got`
// receives what was delivered before the error.
std::expected<std::string, std::string> readEntry(const ZipArchive& archive, std::uint64_t index,
                                                  std::string* got = nullptr) {
    auto entry = archive.openEntry(index);
    if (!entry) return std::unexpected(entry.error());
    std::string bytes;
    unsigned char buf[4096];
    for (;;) {
        auto n = entry->read(buf);
        if (!n) {
            if (got) *got = bytes;
            // A damaged entry stays damaged.
            EXPECT_EQ(entry->read(buf).error(), n.error());
            return std::unexpected(n.error());
        }
        if (*n == 0) return bytes;
        bytes.append(reinterpret_cast<const char*>(buf), *n);
    }
}

// The rows of a small BMP-like picture of that seed (a few colours in runs,
// each row padded to 4 bytes), as a drawing's BMP entry holds them; its row
// size is what the BMP decoder reads at a time.
struct Rows {
    std::string bytes;
    std::size_t rowBytes;
};
Rows bmpLikeRows(std::uint32_t seed) {
    std::mt19937 rng(seed);
    const std::size_t width = 1 + rng() % 40, height = 1 + rng() % 64;
    Rows rows{{}, (width * 3 + 3) / 4 * 4};
    std::vector<std::array<char, 3>> colours(1 + rng() % 6);
    for (auto& colour : colours)
        for (char& c : colour) c = static_cast<char>(rng());
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width;) {
            const auto& colour = colours[rng() % colours.size()];
            for (std::size_t run = 1 + rng() % 12; run-- > 0 && x < width; ++x) rows.bytes.append(colour.data(), 3);
        }
        rows.bytes.append(rows.rowBytes - width * 3, '\0');
    }
    return rows;
}

std::expected<ZipArchive, std::string> openBytes(const std::string& bytes) {
    TempFile file(bytes);
    return ZipArchive::open(file.path()); // the file's name goes; the archive reads on
}

const std::vector<ZipEntry> kEntries = {
    {"mimetype", "application/x-vnd.corel.zcf.draw.document+zip", 0},
    {"empty, stored", "", 0},
    {"empty, deflated", "", 8},
    {"previews/thumbnail.png", noise(300'000), 8},
    {"content/riffData.cdr", noise(70'000), 0},
    {"previews/thumbnail.png", "the second of that name", 8},
};

} // namespace

TEST(ZipArchive, ReadsEveryLayoutAWriterMayUse) {
    const std::string plain = makeZip(kEntries);
    const std::string commented = fixtures::withEndComment(plain, "notes");
    const std::string described = fixtures::withDataDescriptors(plain);
    const struct {
        const char* name;
        std::string archive;
    } layouts[] = {
        {"plain", plain},
        {"Zip64", makeZip(kEntries, true)},
        {"a comment", commented},
        {"bytes after the end record", plain + "trailing"},
        {"data descriptors", described},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        auto archive = openBytes(layout.archive);
        ASSERT_TRUE(archive) << archive.error();
        ASSERT_EQ(archive->entryCount(), kEntries.size());
        for (std::uint64_t i = 0; i < kEntries.size(); ++i) {
            EXPECT_EQ(archive->rawName(i), kEntries[i].name);
            const auto content = readEntry(*archive, i);
            ASSERT_TRUE(content) << kEntries[i].name << ": " << content.error();
            EXPECT_TRUE(*content == kEntries[i].data) << kEntries[i].name;
        }
        EXPECT_EQ(archive->rawName(kEntries.size()), "");
    }
}

TEST(ZipArchive, AnEntryIsWhatTheArchiveDeclaresOrItIsDamaged) {
    const std::string content = noise(100'000);
    const std::string name = "previews/thumbnail.png";
    const auto archiveOf = [&](std::uint16_t method) { return makeZip({{name, content, method}}); };
    const auto patched = [&](std::uint16_t method, std::size_t centralField, std::size_t localField,
                             std::uint32_t value) {
        std::string a = archiveOf(method);
        putAt(a, a.find("PK\x01\x02") + centralField, value, 4);
        putAt(a, localField, value, 4);
        return a;
    };
    const auto flippedByte = [&](std::size_t at) {
        std::string a = archiveOf(8);
        a[30 + name.size() + at] ^= 0x55;
        return a;
    };
    const std::uint32_t compressed = static_cast<std::uint32_t>(archiveOf(8).find("PK\x01\x02") - 30 - name.size());
    const struct {
        const char* name;
        std::string archive;
        std::size_t delivered; // at most this many bytes go out, the content's own unless damaged in the file
    } cases[] = {
        {"declaring 1000 bytes, deflated", withDeclaredSize(archiveOf(8), name, 1000), 1000},
        {"declaring 1000 bytes, stored", withDeclaredSize(archiveOf(0), name, 1000), 0},
        {"declaring a byte more, deflated", withDeclaredSize(archiveOf(8), name, 100'001), 100'000},
        {"declaring a byte more, stored", withDeclaredSize(archiveOf(0), name, 100'001), 0},
        {"CRC-32 of other content, deflated", patched(8, 16, 14, 0x12345678), 100'000},
        {"CRC-32 of other content, stored", patched(0, 16, 14, 0x12345678), 100'000},
        {"compressed size cut short", patched(8, 20, 18, compressed - 10), 100'000},
        {"deflate stream damaged", flippedByte(compressed / 2), 100'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto archive = openBytes(c.archive);
        ASSERT_TRUE(archive) << archive.error();
        std::string got;
        const auto read = readEntry(*archive, 0, &got);
        ASSERT_FALSE(read) << "read whole";
        EXPECT_EQ(read.error(), kDamaged);
        EXPECT_LE(got.size(), c.delivered);
        if (std::string_view(c.name).starts_with("deflate stream damaged")) continue;
        EXPECT_EQ(got, content.substr(0, got.size()));
    }
}

TEST(ZipArchive, NoArchiveOrOneThatCannotBeRead) {
    const std::string good = makeZip(kEntries);
    const std::size_t end = good.rfind("PK\x05\x06");
    const auto at = [&](std::size_t where, std::uint64_t value, int bytes) {
        std::string a = good;
        putAt(a, where, value, bytes);
        return a;
    };
    const auto counting = [&](std::uint64_t entries) {
        std::string a = at(end + 8, entries, 2);
        putAt(a, end + 10, entries, 2);
        return a;
    };
    // 2 MiB declared as the directory, ahead of its end record.
    std::string huge(std::size_t{2} << 20, '\0');
    huge += good.substr(end);
    putAt(huge, (std::size_t{2} << 20) + 12, std::uint64_t{2} << 20, 4);
    putAt(huge, (std::size_t{2} << 20) + 16, 0, 4);

    const struct {
        const char* name;
        std::string archive;
        std::string error; // of opening, or else of opening the first entry
    } cases[] = {
        {"one entry more than the directory holds", counting(kEntries.size() + 1), kNotAnArchive},
        {"one entry fewer than the directory holds", counting(kEntries.size() - 1), kNotAnArchive},
        {"directory a byte later", at(end + 16, good.rfind("PK\x01\x02") + 1, 4), kNotAnArchive},
        {"comment past the file's end", at(end + 20, 1, 2), kNotAnArchive},
        {"on a second disk", at(end + 4, 1, 2), kNotAnArchive},
        {"the last byte cut", good.substr(0, good.size() - 1), kNotAnArchive},
        {"the directory cut", good.substr(0, good.find("PK\x01\x02")), kNotAnArchive},
        {"local header's signature broken", at(0, 0x04034b51, 4), kNotAnArchive},
        {"local header past the end", at(good.find("PK\x01\x02") + 42, good.size(), 4), kNotAnArchive},
        {"compressed size past the end", at(good.find("PK\x01\x02") + 20, good.size(), 4), kNotAnArchive},
        {"directory of 2 MiB", huge, "zip: the archive's directory is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto archive = openBytes(c.archive);
        const std::string error = !archive                ? archive.error()
                                  : archive->openEntry(0) ? "(opened)"
                                                          : archive->openEntry(0).error();
        EXPECT_EQ(error, c.error);
    }
}

// zlib may take an entry's last compressed byte while it still holds output
// or the stream's end: the reader must ask it once more before calling the
// entry short. Small deflated entries read a row at a time meet that in one
// of twenty; the seeds first are some that met it with Debian 12's zlib.
TEST(ZipArchive, SmallDeflatedEntriesReadARowAtATime) {
    std::vector<std::uint32_t> seeds = {992, 1692, 519, 1534, 1820, 1880};
    for (std::uint32_t seed = 0; seed < 300; ++seed) seeds.push_back(seed);
    for (const std::uint32_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Rows rows = bmpLikeRows(seed);
        auto archive = openBytes(makeZip({{"metadata/thumbnails/thumbnail.bmp", rows.bytes, 8}}));
        ASSERT_TRUE(archive) << archive.error();
        auto entry = archive->openEntry(0);
        ASSERT_TRUE(entry) << entry.error();
        std::string got;
        std::vector<unsigned char> row(rows.rowBytes);
        for (;;) {
            auto n = entry->read(row);
            ASSERT_TRUE(n) << n.error() << " after " << got.size() << " of " << rows.bytes.size() << " bytes";
            if (*n == 0) break;
            got.append(reinterpret_cast<const char*>(row.data()), *n);
        }
        EXPECT_TRUE(got == rows.bytes);
    }
}
