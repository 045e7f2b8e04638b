// The loaders' side of velquor-thumbnailer's --pixels answer, against
// stand-in thumbnailers that answer well, fail, or misbehave as a damaged
// thumbnailer or a hostile drawing could make them: the host gets the
// picture or one line of error, promptly, and holds no more than the
// picture it was told of.

#include "thumbnailer/thumbnailer_pixels.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using fixtures::pixelStreamHeader;
using velquor::pixels::PictureSize;
using velquor::pixels::readPicture;

// printf's escapes for bytes.
std::string escaped(const std::string& bytes) {
    std::string out;
    // Bytes are taken as unsigned: a plain char above 0x7f may be negative, and 0x89 would then
    // print as \37777777611 instead of \211.
    for (unsigned char c : bytes) {
        char octal[8];
        // Three digits for every byte, so a digit that follows cannot join the escape: byte 1 and
        // then the character 2 give \001\062. A quote becomes \047 and cannot end the script's
        // quoted string, and the zero bytes of a header stay plain text in the script.
        std::snprintf(octal, sizeof octal, "\\%03o", c);
        out += octal;
    }
    return out;
}

// Scripts and drawings live in dir_. A test passes destination() to readPicture, then looks in
// pixels_ for what arrived and in asked_ for the sizes requested. fd_ keeps the latest drawing's
// descriptor for TearDown.
class ThumbnailerPixels : public ::testing::Test {
protected:
    // A stand-in thumbnailer: a shell script with this body.
    std::string standIn(const std::string& body) {
        // The counter gives each script of a test its own path, so a later one never overwrites an
        // earlier one.
        const fs::path path = dir_.path() / ("thumbnailer-" + std::to_string(++count_));
        fixtures::writeFile(path, "#!/bin/sh\n" + body + "\n");
        // The script is started as a program, so it needs the execute bit.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    int drawing() {
        const fs::path path = dir_.path() / "drawing.cdr";
        fixtures::writeFile(path, "DRAWING");
        // Close-on-exec keeps this descriptor from reaching the script by mere inheritance; the
        // script sees the drawing only if readPicture passes it on.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_;
    }

    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // Memory for the picture, and what it was asked for.
    std::vector<std::byte> pixels_;
    // Stays empty when readPicture turns an answer down before asking for memory.
    std::vector<PictureSize> asked_;
    // The span points into pixels_, so it holds only until the callback runs again, and the
    // callback must not outlive the fixture.
    velquor::pixels::PixelDestination destination() {
        return [this](PictureSize size) -> std::span<std::byte> {
            asked_.push_back(size);
            // Widening the width first keeps the product out of 32 bits, where 100000 x 100000
            // would wrap. Zeroing leaves no bytes of an earlier picture to pass for new ones.
            pixels_.assign(std::size_t{size.width} * size.height * 4, std::byte{0});
            return pixels_;
        };
    }

    fixtures::TempDir dir_;
    int count_ = 0;
    int fd_ = -1;
};

TEST_F(ThumbnailerPixels, ThePictureLandsWhereTheHostWantsIt) {
    // Two pixels of four bytes. None of them is zero, since a zero byte would end the literal
    // early.
    const std::string answer = pixelStreamHeader(2, 1) + "\x01\x02\x03\x04\x05\x06\x07\x08";
    const auto got = readPicture(standIn("printf '" + escaped(answer) + "'"), drawing(), std::nullopt, destination());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, 2u);
    EXPECT_EQ(got->height, 1u);
    ASSERT_EQ(pixels_.size(), 8u);
    // The pixels start after 16 bytes of header: eight of mark, four of width, four of height.
    EXPECT_EQ(std::memcmp(pixels_.data(), answer.data() + 16, 8), 0);
}

// Wrong arguments or a terminal as standard input end the script before it prints, so no picture
// comes back. Otherwise the 1 x 2 picture's eight bytes are the seven read through the fourth
// argument and the closing X.
TEST_F(ThumbnailerPixels, TheDrawingIsDescriptorThreeAndTheArgumentsAreTheContract) {
    // The stand-in answers a 1 x 2 picture of its arguments' check and the
    // drawing's first bytes, read where the argument points.
    const std::string script = "[ \"$1 $2 $3 $4\" = \"--pixels -s 64 /proc/self/fd/3\" ] || exit 3\n"
                               "[ -t 0 ] && exit 4\n"
                               "printf '" +
                               escaped(pixelStreamHeader(1, 2)) +
                               "'\n"
                               "head -c 7 \"$4\"; printf 'X'";
    // A descriptor the host holds as 3 already, and one it holds elsewhere.
    for (const bool asThree : {false, true}) {
        int fd = drawing();
        if (asThree) {
            // The host's descriptor now has the very number the script must find the drawing
            // under.
            ASSERT_NE(::dup2(fd, 3), -1);
            fd = 3;
        }
        const auto got = readPicture(standIn(script), fd, 64, destination());
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels_.data()), 8), "DRAWINGX");
        if (asThree) ::close(3);
    }
    // A memory file holding the bytes.
    const int memory = velquor::pixels::makeMemoryFile();
    ASSERT_GE(memory, 0);
    // The write leaves the file offset at 7 and nothing here rewinds it; the script opens
    // /proc/self/fd/3 afresh and so reads from byte 0.
    ASSERT_EQ(::write(memory, "DRAWING", 7), 7);
    const auto got = readPicture(standIn(script), memory, 64, destination());
    ::close(memory);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels_.data()), 8), "DRAWINGX");
}

TEST_F(ThumbnailerPixels, FailuresAreOneLineAndNoPicture) {
    struct Case {
        const char* what;
        std::string script;
        std::string error;
        // True where the header is acceptable, so memory is requested before the failure shows.
        bool asksForMemory;
    };
    // The sizes sit at the edges: 4097 x 4096 is one column too wide, 2 x 2 needs 16 bytes and
    // gets 4, 1 x 1 needs 4 and gets 8. In the last case all four bytes arrive, yet exit status 1
    // still discards the picture.
    const std::vector<Case> cases{
        {"its own reason, undated", "echo '2026/12/19 10:00:00 Ошибка: png: invalid format: bad CRC' >&2; exit 1",
         "Ошибка: png: invalid format: bad CRC", false},
        {"its reason of several lines", "printf '2026/12/19 10:00:00 Ошибка: a\\nb\\n' >&2; exit 1", "Ошибка: a",
         false},
        {"no reason", "exit 1", "velquor-thumbnailer failed without saying why", false},
        {"a crash", "kill -SEGV $$", "velquor-thumbnailer ended by a signal", false},
        {"no answer", "exit 0", "velquor-thumbnailer: no picture in its answer", false},
        {"another answer", "printf 'PNG\\211 and more bytes'", "velquor-thumbnailer: its answer is not a picture",
         false},
        {"no pixels", "printf '" + escaped(pixelStreamHeader(0, 5)) + "'",
         "velquor-thumbnailer: its answer is not a picture", false},
        {"more pixels than any picture", "printf '" + escaped(pixelStreamHeader(100000, 100000)) + "'; cat /dev/zero",
         "velquor-thumbnailer: a picture larger than 4096 x 4096 pixels", false},
        {"one pixel more than the thumbnailer's largest picture",
         "printf '" + escaped(pixelStreamHeader(4097, 4096)) + "'",
         "velquor-thumbnailer: a picture larger than 4096 x 4096 pixels", false},
        {"fewer bytes than it said", "printf '" + escaped(pixelStreamHeader(2, 2)) + "abcd'",
         "velquor-thumbnailer: its answer is not a picture", true},
        {"more bytes than it said", "printf '" + escaped(pixelStreamHeader(1, 1)) + "abcdefgh'",
         "velquor-thumbnailer: its answer is not a picture", true},
        {"a picture, then status 1", "printf '" + escaped(pixelStreamHeader(1, 1)) + "abcd'; exit 1",
         "velquor-thumbnailer failed without saying why", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture lives through the whole loop, so an earlier round's request would otherwise
        // count for this one.
        asked_.clear();
        const auto got = readPicture(standIn(c.script), drawing(), std::nullopt, destination());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
        EXPECT_EQ(!asked_.empty(), c.asksForMemory);
        ::close(fd_);
        // Tells TearDown that nothing is left to close; the old number may by then belong to
        // another file.
        fd_ = -1;
    }
}

TEST_F(ThumbnailerPixels, AHostWithoutMemoryForThePictureSaysSo) {
    // An empty span is the host's refusal. The script never stops writing, so waiting for its end
    // would hang.
    const auto got = readPicture(standIn("printf '" + escaped(pixelStreamHeader(4, 4)) + "'; cat /dev/zero"), drawing(),
                                 std::nullopt, [](PictureSize) { return std::span<std::byte>(); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no memory for the picture");
}

TEST_F(ThumbnailerPixels, AThumbnailerThatKeepsBusyIsStoppedAtTheTimeout) {
    // Silent, and spilling bytes without end: neither holds the host.
    for (const std::string& script :
         {std::string("exec sleep 60"), "printf '" + escaped(pixelStreamHeader(4096, 4096)) + "'; exec sleep 60"}) {
        // The second script sends a header for the largest accepted picture and then no pixels.
        // With exec, sleep takes the shell's place, so no separate child outlives the stopped
        // process. Five seconds leaves room for a slow machine, yet is far below the 60 slept.
        const auto start = std::chrono::steady_clock::now();
        const auto got =
            readPicture(standIn(script), drawing(), std::nullopt, destination(), std::chrono::milliseconds(300));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "velquor-thumbnailer: no picture within the time allowed, ms: 300");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ::close(fd_);
        fd_ = -1;
    }
}

TEST_F(ThumbnailerPixels, NoThumbnailerIsAnError) {
    EXPECT_EQ(readPicture("", drawing(), std::nullopt, destination()).error(), "velquor-thumbnailer is not installed");
    const auto missing = readPicture((dir_.path() / "none").string(), drawing(), std::nullopt, destination());
    ASSERT_FALSE(missing);
    // Only the system's own words for a missing file are looked for, not the whole message.
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

// Bytes the host hands over are kept up to the bound, not a byte past it.
TEST(MemoryFile, KeepsBytesUpToTheBound) {
    const int memory = velquor::pixels::makeMemoryFile();
    ASSERT_GE(memory, 0);
    std::uint64_t held = 0;
    ASSERT_TRUE(velquor::pixels::appendToMemoryFile(memory, held, "DRAW", 4));
    EXPECT_EQ(held, 4u);
    // Sets the running count by hand, so the bound is reached without writing a gigabyte. Three
    // bytes of room remain: four are refused, three fit exactly.
    held = velquor::kMaxLoaderCopyBytes - 3;
    EXPECT_EQ(velquor::pixels::appendToMemoryFile(memory, held, "ING!", 4).error(),
              "a drawing of more than 1 GiB handed over as bytes");
    // Succeeds only if the refused call left the count as it was.
    EXPECT_TRUE(velquor::pixels::appendToMemoryFile(memory, held, "ING", 3));
    EXPECT_EQ(held, velquor::kMaxLoaderCopyBytes);
    char back[8] = {};
    // Eight bytes are requested and seven come back, 4 + 3, so the refused append left nothing in
    // the file. The eighth byte of the buffer stays zero and ends the string.
    EXPECT_EQ(::pread(memory, back, sizeof back, 0), 7);
    EXPECT_STREQ(back, "DRAWING");
    ::close(memory);
}

} // namespace
