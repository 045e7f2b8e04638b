// The ZIP reader against libzip (zip_differential.hpp): the real drawings,
// archives of every shape a writer may use, and those same archives cut
// short, with bytes flipped and with their fields lying. Whatever libzip
// reads of the preview, ours reads the same; whatever it refuses, ours
// refuses, or the difference is one the comparison names.
#include "fixtures.hpp"
#include "zip_differential.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace fixtures;

namespace {

// The span only borrows the string's buffer, so the string must outlive it and stay unchanged
// while a reader uses it.
std::span<const unsigned char> bytesOf(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The preview's stand-in: bytes deflate shrinks, in a few blocks.
std::string previewBytes(std::size_t size) {
    // Each run of 61 bytes is 40 letters cycling through a to g, then 21 bytes from the top of a
    // generator's state. The letters give deflate something to shrink and the rest keeps it from
    // collapsing to almost nothing. The seed is fixed and the 32-bit arithmetic wraps, so each run
    // of the tests builds the same bytes.
    std::string s(size, '\0');
    std::uint32_t x = 7;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        s[i] = static_cast<char>(i % 61 < 40 ? 'a' + (i % 7) : x >> 24);
    }
    return s;
}

const std::string kPreview = previewBytes(3000);
const std::string kName{velquor::kPreviewEntryName};

// A drawing's entries as CorelDRAW lays them out: the stored MIME type, the
// document, the preview.
std::vector<ZipEntry> drawingEntries() {
    // The third value is the compression method: 0 stored, 8 deflated. The preview has to stay
    // last, because DamagedArchives finds its headers by searching backwards for the last
    // signature.
    return {
        {"mimetype", "application/x-vnd.corel.zcf.draw.document+zip", 0},
        {"content/root.dat", std::string(200, 'R'), 8},
        {kName, kPreview, 8},
    };
}

// Compares the two readers on one archive; counts the known differences met.
class Comparison {
public:
    // libzip reads the archive from memory and ours from a temporary file, which has to live until
    // both results are in. A failed expectation doesn't stop the test, so one run reports each
    // archive that differs, under its name.
    void check(const std::string& what, const std::string& archive) {
        SCOPED_TRACE(what);
        const TempFile file(archive);
        const auto libzip = zip_differential::readWithLibzip(bytesOf(archive));
        const auto ours = zip_differential::readWithOurs(file.path());
        std::string why;
        const bool agreed = zip_differential::agree(bytesOf(archive), libzip, ours, &why);
        EXPECT_TRUE(agreed) << why;
        // Agreement with a reason given is a known difference: it passes, but is tallied by its
        // reason so that it still shows in the summary.
        if (agreed && !why.empty()) ++differences_[why];
        ++archives_;
        if (libzip.read) ++readByLibzip_;
    }
    // Prints when the test's scope ends. The count of archives libzip read shows how much of the
    // agreement was on content and not merely on refusal.
    ~Comparison() {
        std::printf("%zu archives, %zu read by libzip\n", archives_, readByLibzip_);
        for (const auto& [why, count] : differences_) std::printf("  %5zu known difference: %s\n", count, why.c_str());
    }

private:
    std::size_t archives_ = 0, readByLibzip_ = 0;
    std::map<std::string, std::size_t> differences_;
};

} // namespace

TEST(ZipDifferential, RealDrawings) {
    if (corpusDir().empty()) GTEST_SKIP() << "no shared corpus";
    Comparison comparison;
    std::size_t read = 0;
    for (const auto& file : std::filesystem::directory_iterator(corpusDir() / "cdr")) {
        if (file.path().extension() != ".cdr") continue;
        const std::string bytes = readFile(file.path());
        comparison.check(file.path().filename().string(), bytes);
        // Comparison keeps its counts to itself, so libzip reads the drawing once more here.
        // Without this total, a corpus where both readers refuse everything would pass.
        read += zip_differential::readWithLibzip(bytesOf(bytes)).read;
    }
    EXPECT_GT(read, 0u) << "no drawing in the corpus has a preview libzip reads";
}

// What the fuzz target once found the two reading otherwise, among the
// other regression inputs.
TEST(ZipDifferential, FuzzRegressions) {
    Comparison comparison;
    for (const auto& file :
         std::filesystem::directory_iterator(std::filesystem::path(VELQUOR_SOURCE_DIR) / "tests" / "fuzz-regressions"))
        if (file.path().extension() == ".cdr") comparison.check(file.path().filename().string(), readFile(file.path()));
}

TEST(ZipDifferential, ArchivesOfEveryShape) {
    const std::vector<ZipEntry> drawing = drawingEntries();
    const std::string plain = makeZip(drawing);
    const std::string commented = fixtures::withEndComment(plain, "notes");
    const std::string described = fixtures::withDataDescriptors(plain);
    // The map runs the shapes sorted by name, and a repeated name would silently drop an archive.
    // Entries that compete for the preview's name hold different contents, so picking the wrong
    // one shows up as different bytes. The 5000 bytes in front of the last shape are added after
    // the archive is built, so its stored offsets are 5000 too low.
    const std::map<std::string, std::string> shapes = {
        {"plain", plain},
        {"stored", makeZip({{kName, kPreview, 0}})},
        {"deflated alone", makeZip({{kName, kPreview, 8}})},
        {"Zip64", makeZip(drawing, true)},
        {"a comment", commented},
        {"bytes after the end record", plain + "trailing"},
        {"data descriptors", described},
        {"empty preview", makeZip({{kName, "", 8}})},
        {"empty archive", makeZip({})},
        {"no preview", makeZip({{"previews/page1.png", kPreview}})},
        {"names alike, the exact one last", makeZip({{"previews/Thumbnail.png", "upper"},
                                                     {"previews/thumbnail.png ", "space"},
                                                     {"./previews/thumbnail.png", "dot"},
                                                     {"previews/thumbnail.pn", "short"},
                                                     {kName, kPreview}})},
        {"the name twice", makeZip({{kName, kPreview, 0}, {kName, "the second", 8}})},
        {"a name with a NUL byte after it", makeZip({{kName + std::string(1, '\0') + "x", "nul"}, {kName, kPreview}})},
        {"a drawing behind a program", std::string(5000, 'X') + plain},
    };
    Comparison comparison;
    for (const auto& [what, archive] : shapes) comparison.check(what, archive);
}

TEST(ZipDifferential, DamagedArchives) {
    const std::vector<ZipEntry> entries = drawingEntries();
    const std::string plain = makeZip(entries);
    // The first central signature starts the directory and the last one is the preview's record.
    // These searches rely on no entry's data containing the same four bytes.
    const std::size_t directory = plain.find("PK\x01\x02");
    const std::size_t end = plain.rfind("PK\x05\x06");
    const std::size_t previewRecord = plain.rfind("PK\x01\x02");
    const std::size_t previewLocal = plain.rfind("PK\x03\x04");
    Comparison comparison;

    // Cut at every length; every byte of the preview's local header, the
    // directory and the end records (Zip64's too), flipped whole and in its
    // lowest bit.
    for (const auto& [layout, archive] : {std::pair{"plain", plain}, {"Zip64", makeZip(entries, true)}}) {
        // Found anew for each layout, since the Zip64 records move the offsets.
        const std::size_t local = archive.rfind("PK\x03\x04");
        const std::size_t from = archive.find("PK\x01\x02");
        for (std::size_t size = 0; size < archive.size(); ++size)
            comparison.check(std::string(layout) + " cut to " + std::to_string(size), archive.substr(0, size));
        // A local header is 30 fixed bytes and then the name; the range stops there, leaving the
        // compressed data alone. The second range runs from the directory to the last byte.
        for (const auto& [first, last] : {std::pair{local, local + 30 + kName.size()}, {from, archive.size()}})
            for (std::size_t at = first; at < last; ++at)
                for (const unsigned char mask : {0xFF, 0x01}) {
                    // A fresh copy each time, so exactly one byte is wrong. A method byte of 8
                    // becomes 247 with the first mask and 9 with the second.
                    std::string a = archive;
                    a[at] = static_cast<char>(a[at] ^ mask);
                    comparison.check(std::string(layout) + " byte " + std::to_string(at) + " ^ " + std::to_string(mask),
                                     a);
                }
    }

    // Overwrites one field of the preview's directory record in a copy of the plain archive; the
    // offset counts from the record's signature.
    const auto central = [&](std::size_t field, std::uint64_t value, int bytes) {
        std::string a = plain;
        putAt(a, previewRecord + field, value, bytes);
        return a;
    };
    // The same for the preview's local header, where fields sit at other offsets: the CRC-32 is at
    // 14 here and at 16 in the directory.
    const auto local = [&](std::size_t field, std::uint64_t value, int bytes) {
        std::string a = plain;
        putAt(a, previewLocal + field, value, bytes);
        return a;
    };
    // The preview's data is the last thing before the directory, so its length is the gap less the
    // header and name. With a header at 500, a directory at 1000 and a 20-byte name, that is 450.
    const auto compressed = static_cast<std::uint32_t>(directory - previewLocal - 30 - kName.size());
    const std::string second = plain.substr(end); // the end record again
    // Each entry tells one lie and leaves the rest intact. The 4 GB size stops at 0xFFFFFFFE
    // because 0xFFFFFFFF would send a reader to the Zip64 fields instead.
    const std::map<std::string, std::string> lies = {
        {"size a byte more", withDeclaredSize(plain, kName, kPreview.size() + 1)},
        {"size a byte less", withDeclaredSize(plain, kName, kPreview.size() - 1)},
        {"size 4 GB", central(24, 0xFFFFFFFE, 4)},
        {"compressed size a byte less", central(20, compressed - 1, 4)},
        {"compressed size a byte more", central(20, compressed + 1, 4)},
        {"compressed size past the end", central(20, plain.size(), 4)},
        {"CRC-32 wrong", central(16, 0x12345678, 4)},
        {"CRC-32 wrong in the local header only", local(14, 0x12345678, 4)},
        {"method 12 (bzip2)", central(10, 12, 2)},
        {"method 99 (AES)", central(10, 99, 2)},
        {"encrypted", central(8, 1, 2)},
        {"local header's name a byte longer", local(26, kName.size() + 1, 2)},
        {"local header's extra field 4 bytes", local(28, 4, 2)},
        {"local header's signature broken", local(0, 0x04034b51, 4)},
        {"local header past the end", central(42, plain.size(), 4)},
        {"a second end record after the first", plain + second},
        {"a second end record in the comment",
         [&] {
             std::string a = plain;
             // Offset 20 holds the comment's length. Set to the appended record's size, it makes
             // the first record end exactly at the end of the file, while a backward search meets
             // the inner record first.
             putAt(a, end + 20, second.size(), 2);
             return a + second;
         }()},
        {"a broken end record in the comment",
         [&] {
             std::string a = plain;
             std::string broken = second;
             // Offset 16 holds where the directory starts. Byte 1 lies inside the first local
             // header, so the inner record leads to no directory while the outer one still does.
             putAt(broken, 16, 1, 4);
             putAt(a, end + 20, broken.size(), 2);
             return a + broken;
         }()},
        {"an empty end record in the comment",
         [&] {
             std::string a = plain;
             // Here the inner record is well formed but lists nothing: a reader that believes it
             // finds no preview, one that believes the outer record does.
             std::string empty = makeZip({});
             putAt(a, end + 20, empty.size(), 2);
             return a + empty;
         }()},
    };
    for (const auto& [what, archive] : lies) comparison.check(what, archive);
    // The directory really has three entries. With 0, 1 or 2 the preview falls outside the count,
    // 4 promises one too many, and 65534 is the largest count that isn't the Zip64 marker.
    for (const std::uint64_t count : {0, 1, 2, 4, 65535 - 1})
        comparison.check("count " + std::to_string(count), [&] {
            std::string a = plain;
            // Both counts, this disk's and the total, get the same value, so they contradict the
            // directory but not each other.
            putAt(a, end + 8, count, 2);
            putAt(a, end + 10, count, 2);
            return a;
        }());
}
