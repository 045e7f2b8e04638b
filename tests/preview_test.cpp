// The archive side of preview extraction: finding the entry, telling the
// picture's form, the error texts, and what stays open afterwards.
#include "fixtures.hpp"
#include "extraction/preview.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

using namespace fixtures;
using velquor::loadCdrPreview;

namespace {

// Must stay above kPng, which is encoded from it: globals of one file are initialised in the order
// they are written.
const std::vector<std::uint8_t> kPixels = patternRgba(5, 3, true);
const std::string kPng = encodeRgbaPng(5, 3, kPixels);

// A success comes back as "(decoded)", so a picture that decodes against expectation shows up as a
// plain text mismatch rather than as access to a missing error.
std::string errorOf(const std::string& archiveBytes) {
    TempFile file(archiveBytes);
    auto result = loadCdrPreview(file.path());
    return result ? "(decoded)" : result.error();
}

} // namespace

TEST(Preview, DecodesStoredAndDeflatedEntriesAlike) {
    // The zip method numbers: 0 is stored, 8 is deflated.
    for (std::uint16_t method : {0, 8}) {
        TempFile file(drawingWith(kPng, method));
        auto image = loadCdrPreview(file.path());
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, 5u);
        EXPECT_EQ(image->height, 3u);
        EXPECT_EQ(image->rgba, kPixels) << "method " << method;
    }
}

// An archive's bytes and the exact message that loading them must give.
struct ErrorCase {
    const char* what;
    std::string archive;
    std::string error;
};

TEST(Preview, ErrorTexts) {
    const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
    // The entry's name has to match byte for byte: another case, a backslash, a leading "./" or a
    // trailing space all count as no preview. The content cases show that the picture's form is
    // told from its bytes, since the entry is called .png throughout. The third and fourth values
    // of an entry are its method and its flags, where flag 1 marks encryption. The BigTIFF strings
    // are given a length of 16 because they contain zero bytes, at which a plain literal would
    // end.
    const std::vector<ErrorCase> cases = {
        {"empty archive", makeZip({}), "превью не найдено"},
        {"only other entries", makeZip({{"previews/page1.png", kPng}, {"metadata/thumbnails/thumbnail.bmp", "BM"}}),
         "превью не найдено"},
        {"upper-case name", makeZip({{"previews/Thumbnail.png", kPng}}), "превью не найдено"},
        {"backslash", makeZip({{"previews\\thumbnail.png", kPng}}), "превью не найдено"},
        {"leading ./", makeZip({{"./previews/thumbnail.png", kPng}}), "превью не найдено"},
        {"leading /", makeZip({{"/previews/thumbnail.png", kPng}}), "превью не найдено"},
        {"trailing space", makeZip({{"previews/thumbnail.png ", kPng}}), "превью не найдено"},
        {"GIF content", drawingWith(gif), "image: unknown format"},
        {"empty entry", drawingWith(""), "image: unknown format"},
        {"one byte", drawingWith("\x89"), "image: unknown format"},
        {"BMP content", drawingWith("BM\x3e\x00\x00\x00"), "image: unknown format"},
        {"BigTIFF, little-endian", drawingWith(std::string("II+\0\x08\0\0\0\x10\0\0\0\0\0\0\0", 16)),
         "image: unknown format"},
        {"BigTIFF, big-endian", drawingWith(std::string("MM\0+\0\x08\0\0\0\0\0\0\0\0\0\x10", 16)),
         "image: unknown format"},
        {"bzip2 method", makeZip({{"previews/thumbnail.png", kPng, 12}}), "zip: unsupported compression algorithm"},
        {"implode method", makeZip({{"previews/thumbnail.png", kPng, 6}}), "zip: unsupported compression algorithm"},
        {"encrypted", makeZip({{"previews/thumbnail.png", kPng, 0, 1}}), "zip: the preview is encrypted"},
        {"truncated PNG", drawingWith(kPng.substr(0, kPng.size() / 2)), "unexpected EOF"},
        {"signature only", drawingWith(kPng.substr(0, 8)), "unexpected EOF"},
        {"not a zip", "just some text, no archive here", "zip: not a valid zip file"},
        {"empty file", "", "zip: not a valid zip file"},
        {"RIFF drawing",
         "RIFF\x10\x00\x00\x00"
         "CDRDvrsn",
         "zip: not a valid zip file"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.archive), c.error) << c.what;
}

TEST(Preview, OpenErrorsNameThePath) {
    EXPECT_EQ(loadCdrPreview("/nonexistent/x.cdr").error(), "open /nonexistent/x.cdr: no such file or directory");
    // An empty path is reported like any other, which leaves nothing between "open " and the
    // colon.
    EXPECT_EQ(loadCdrPreview("").error(), "open : no such file or directory");
    // A name that looks like an option is still taken as a path.
    EXPECT_EQ(loadCdrPreview("-h").error(), "open -h: no such file or directory");
    // Root may read a file whatever its mode, so the refusal can only be provoked as another user.
    if (geteuid() != 0) {
        TempFile file(drawingWith(kPng));
        chmod(file.path().c_str(), 0);
        EXPECT_EQ(loadCdrPreview(file.path()).error(), "open " + file.path() + ": permission denied");
    }
}

TEST(Preview, FirstEntryOfTheNameWins) {
    // Differs in size from kPng, so the decoded width, 5 or 2, tells which of the two entries was
    // taken.
    const std::string other = encodeRgbaPng(2, 2, patternRgba(2, 2, false));
    {
        TempFile file(makeZip({{"previews/thumbnail.png", kPng}, {"previews/thumbnail.png", other}}));
        auto image = loadCdrPreview(file.path());
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, 5u);
    }
    {
        // A damaged first entry fails even though the second is sound.
        TempFile file(makeZip({{"previews/thumbnail.png", kPng.substr(0, 20)}, {"previews/thumbnail.png", other}}));
        EXPECT_EQ(loadCdrPreview(file.path()).error(), "unexpected EOF");
    }
}

TEST(Preview, JpegSignatureGoesToTheJpegDecoder) {
    // Not a picture, but the leading bytes say JPEG: the JPEG decoder's
    // error comes back, not "image: unknown format".
    const std::string error = errorOf(drawingWith("\xFF\xD8\xFF\xE0garbage"));
    // Only the two wrong outcomes are ruled out; the JPEG decoder's own wording is not pinned
    // here.
    EXPECT_NE(error, "image: unknown format");
    EXPECT_NE(error, "(decoded)");
}

TEST(Preview, LeavesNoDescriptorOpen) {
    const int before = openDescriptorCount();
    // One archive for each way out: a decoded picture, an unknown form, no entry, a cut picture,
    // no zip at all and an unsupported method. Each has to close what it opened.
    const std::vector<std::string> archives = {drawingWith(kPng),  drawingWith("GIF89a"),
                                               makeZip({}),        drawingWith(kPng.substr(0, 30)),
                                               "not a zip at all", makeZip({{"previews/thumbnail.png", kPng, 12}})};
    for (const auto& bytes : archives) {
        TempFile file(bytes);
        (void)loadCdrPreview(file.path());
        // Counted while the temporary file still exists, so this also relies on TempFile holding
        // no descriptor of its own.
        EXPECT_EQ(openDescriptorCount(), before);
    }
}

namespace {

// Runs the extraction in a child process, so its peak memory can be read
// apart from the test's own.
struct ChildRun {
    // The message of the failed load, or "(decoded)".
    std::string error;
    long peakKiB = 0;
    long long bytesRead = 0; // by read(2) and its kin, as /proc/self/io counts them
};

long long bytesReadSoFar() {
    const std::string io = readFile("/proc/self/io");
    // The 7 added below is the length of "rchar: ". Without that line the result is -1.
    const auto at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// The child sends its byte count and the outcome through a pipe as one text, and the parent takes
// the peak memory from the kernel when it collects the child.
ChildRun loadInChild(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return {"pipe failed", 0};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const long long before = bytesReadSoFar();
        auto result = loadCdrPreview(path);
        // The counter is read from a file too, so the difference includes the bytes of the first
        // reading, little beside the limit it is checked against.
        const long long read = bytesReadSoFar() - before;
        const std::string text = std::to_string(read) + " " + (result ? "(decoded)" : result.error());
        (void)!write(fds[1], text.data(), text.size());
        // Not exit(): the child is a copy of the test program, and must not run its exit handlers
        // or write out buffered output a second time.
        _exit(0);
    }
    // The parent's copy of the write end has to go, or the loop below would never see the end of
    // the pipe and would wait for ever.
    close(fds[1]);
    ChildRun run;
    char buf[512];
    // Reads to the end before waiting for the child, so a child with much to write can't block on
    // a full pipe while the parent waits for it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) run.error.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child. The total over all children would keep the highest
    // peak of earlier runs and spoil the comparison with a baseline.
    wait4(pid, &status, 0, &usage);
    run.peakKiB = usage.ru_maxrss;
    // Splits at the first space only, as the message has spaces of its own: "1234 unexpected EOF"
    // gives 1234 and "unexpected EOF".
    const auto space = run.error.find(' ');
    run.bytesRead = std::stoll(run.error.substr(0, space));
    run.error.erase(0, space + 1);
    return run;
}

void putBigEndian(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A PNG whose header declares the given size, with a valid header checksum.
std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
    // The picture data stays that of a single pixel, so the file remains tiny whatever size it
    // declares.
    std::string png = encodeRgbaPng(1, 1, {1, 2, 3, 4});
    const auto at = png.find("IHDR") + 4;
    putBigEndian(png, at, width);
    putBigEndian(png, at + 4, height);
    // Comes after both sizes are in place, as the checksum covers them: 17 bytes, the type's 4 and
    // the header's 13, starting at the type. With the old checksum the file would be refused as
    // damaged before its size was looked at.
    putBigEndian(png, at + 13,
                 static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + at - 4), 17)));
    return png;
}

} // namespace

TEST(Preview, BombsEndInAnErrorWithBoundedMemory) {
    // The child starts with what the test holds at the time, so the baseline
    // is taken just before each run.
    const auto extraKiB = [](const std::string& path, std::string& error) {
        // A load that fails at opening costs next to nothing, so its peak is what a child has
        // merely by being forked from this process.
        const long baseline = loadInChild("/nonexistent").peakKiB;
        const auto run = loadInChild(path);
        error = run.error;
        return run.peakKiB - baseline;
    };
    const long bound = 64 * 1024;
    std::string error;
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's shadow grows with every allocation, touched or not.
    const bool measured = false;
#else
    const bool measured = true;
#endif

    // 60000 x 60000 pixels declared in a few hundred bytes.
    {
        // At four bytes a pixel this would need 14.4 GB.
        TempFile file(drawingWith(pngDeclaring(60000, 60000)));
        const long extra = extraKiB(file.path(), error);
        if (measured) {
            EXPECT_LT(extra, bound);
        }
        EXPECT_TRUE(error.starts_with("png: unsupported feature: ")) << error;
        EXPECT_NE(error.find("too large"), std::string::npos) << error;
    }
    // A picture just within the bound whose data is missing: the failure
    // comes before a gigabyte of pixel memory is touched.
    {
        TempFile file(drawingWith(pngDeclaring(16384, 16384)));
        const long extra = extraKiB(file.path(), error);
        if (measured) {
            EXPECT_LT(extra, bound);
        }
        EXPECT_TRUE(error == "unexpected EOF" || error.starts_with("png: invalid format: ")) << error;
    }
    // A small deflated entry that inflates to 100 MiB: a valid picture
    // header followed by one gigantic text chunk.
    {
        std::string png = encodeRgbaPng(1, 1, {1, 2, 3, 4});
        const std::size_t chunkBytes = std::size_t{100} << 20;
        std::string bomb = png.substr(0, 33); // signature and IHDR
        // The length 8 is needed as the text starts with zero bytes. Those four hold the place of
        // the chunk's length, at offset 33, which the next line fills in.
        bomb += std::string("\0\0\0\0tEXt", 8);
        putBigEndian(bomb, 33, static_cast<std::uint32_t>(chunkBytes));
        // The chunk's data and four zero bytes in the place of its checksum.
        bomb.append(chunkBytes + 4, '\0');
        bomb += png.substr(33);
        const std::string archive = drawingWith(bomb);
        bomb.clear();
        // clear() alone keeps the memory. Given back here, the 100 MiB don't count in the
        // children, which start with whatever this process holds.
        bomb.shrink_to_fit();
        // Makes sure that the entry really was deflated; stored, it would be no test of a small
        // file that grows.
        ASSERT_LT(archive.size(), std::size_t{1} << 20);
        TempFile file(archive);
        const long extra = extraKiB(file.path(), error);
        if (measured) {
            EXPECT_LT(extra, bound) << error;
        }
        EXPECT_TRUE(error.starts_with("png: ")) << error;
    }
}

TEST(Preview, ReadsOnlyTheDirectoryAndTheEntry) {
    // 50 MB of other entries around a small preview.
    const std::string filler(std::size_t{10} << 20, 'x');
    std::vector<ZipEntry> entries;
    // Stored, not deflated, so that the archive really has this size. Three parts lie before the
    // preview and two after it, so reading through from either end would pass over at least 20
    // MiB.
    for (int i = 0; i < 3; ++i) entries.push_back({"content/part" + std::to_string(i), filler, 0});
    entries.push_back({"previews/thumbnail.png", kPng, 8});
    for (int i = 3; i < 5; ++i) entries.push_back({"content/part" + std::to_string(i), filler, 0});
    TempFile file(makeZip(entries));

    const auto run = loadInChild(file.path());
    EXPECT_EQ(run.error, "(decoded)");
    EXPECT_GT(run.bytesRead, 0);
    // A single part is 10 MiB, 40 times this limit, so not even one can have been read.
    EXPECT_LT(run.bytesRead, 256 * 1024) << "bytes read from a 50 MB drawing";
}

TEST(Preview, RealDrawings) {
    const auto corpus = corpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus";
    struct Expect {
        const char* file;
        std::uint32_t width, height; // 0: no preview entry
    };
    const Expect drawings[] = {
        {"x7-saniainf-SizeSort.cdr", 256, 256},   {"x8-shiva-droid-logo.cdr", 256, 256},
        {"2017-aspose-MultiPage2.cdr", 256, 256}, {"2018-davron-logo.cdr", 179, 360},
        {"2019-khusamov-design.cdr", 1180, 256},  {"2020-aspose-test2.cdr", 264, 256},
        {"2021-davron-Untitled-1.cdr", 256, 256}, {"2021-davron-XplusX.cdr", 511, 256},
        {"2022-sc5028505-3d-box.cdr", 256, 292},  {"x4-groupdocs-sample.cdr", 0, 0},
        {"x5-saniainf-colorbar-test3.cdr", 0, 0}, {"x5format-app2020-xapian-test2.cdr", 0, 0},
        {"x6-flipmouse-case-lasercut.cdr", 0, 0},
    };
    for (const auto& d : drawings) {
        auto image = loadCdrPreview((corpus / "cdr" / d.file).string());
        // A width of 0 marks the drawings that have no preview; they must say so rather than fail
        // in some other way.
        if (d.width == 0) {
            EXPECT_EQ(image.error(), "превью не найдено") << d.file;
            continue;
        }
        ASSERT_TRUE(image) << d.file << ": " << image.error();
        EXPECT_EQ(image->width, d.width) << d.file;
        EXPECT_EQ(image->height, d.height) << d.file;
        EXPECT_EQ(image->rgba.size(), std::size_t{d.width} * d.height * 4);
    }
    // These drawings are RIFF files rather than zip archives, so they are refused at the
    // container, before any entry is looked for.
    for (const char* riff :
         {"riff-x3-xapian-test1.cdr", "riff-v12-flipmouse-acrylic-case.cdr", "riff-v11-saniainf-targetMark.cdr"})
        EXPECT_EQ(loadCdrPreview((corpus / "cdr" / riff).string()).error(), "zip: not a valid zip file") << riff;
}
