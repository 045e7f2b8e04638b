// The plugin's bounds on the thumbnailer it runs, with stand-in thumbnailers
// (shell scripts) that hang, crash, fail or answer with the wrong pixels:
// each costs only its own thumbnail and leaves no process behind.
#include "fixtures.hpp"
#include "kde/thumbnailer_process.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velquor::kde::runThumbnailer;

// A descriptor the worker holds open without close-on-exec, which the
// thumbnailer must not get.
constexpr int kWorkersDescriptor = 7;

// A stand-in for velquor-thumbnailer: `body` runs with the same arguments
// (--pixels -s SIZE INPUT). It first notes, one a line in `notes`: its pid,
// its arguments, what its standard input is, and whether it holds the
// worker's descriptor.
fs::path standIn(const fs::path& dir, const std::string& body) {
    const fs::path script = dir / "velquor-thumbnailer";
    std::ofstream(script) << "#!/bin/sh\ncd '" << dir.string() << "'\n"
                          << "{ echo $$; echo \"$*\"; readlink /proc/$$/fd/0; "
                          << "[ -e /proc/$$/fd/" << kWorkersDescriptor
                          << " ] && echo inherited || echo closed; } > notes\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Its answer, as velquor-thumbnailer --pixels writes it.
std::string pixelStream(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
    std::string stream = "VQPIXEL1";
    for (const std::uint32_t n : {width, height})
        for (int i = 0; i < 4; ++i) stream += static_cast<char>(n >> (8 * i) & 0xff);
    return stream + std::string(rgba.begin(), rgba.end());
}

std::vector<std::string> notesIn(const fs::path& dir) {
    std::vector<std::string> lines;
    std::ifstream in(dir / "notes");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gone, or dead and waiting only for whoever adopted it to reap it.
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');
    return end == std::string::npos || line.substr(end + 2, 1) == "Z";
}

bool goneSoon(pid_t pid) {
    for (int i = 0; i < 500 && !processGone(pid); ++i) std::this_thread::sleep_for(10ms);
    return processGone(pid);
}

QString qt(const fs::path& path) { return QString::fromStdString(path.string()); }

class ThumbnailerProcess : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "thumbnailer_process_test";
        static char* argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static QGuiApplication app(argc, argv);
    }
    fixtures::TempDir dir;
};

// Larger than a pipe holds at once, with alpha: the image has the pixels
// as they came, straight. The thumbnailer got the pixel mode's arguments,
// nothing to read and none of the worker's descriptors, and what it left
// running went with it.
TEST_F(ThumbnailerProcess, TakesThePixelsItAnswersWith) {
    const auto rgba = fixtures::patternRgba(256, 100, true);
    fixtures::writeFile(dir.path() / "answer", pixelStream(256, 100, rgba));
    const int held = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(held, kWorkersDescriptor), kWorkersDescriptor);
    const auto image =
        runThumbnailer(qt(standIn(dir.path(), "sleep 60 >/dev/null 2>&1 &\necho $! >> notes\ncat answer")),
                       QStringLiteral("drawing.cdr"), 256);
    ::close(kWorkersDescriptor);
    ::close(held);
    ASSERT_TRUE(image) << image.error().reason.toStdString();
    EXPECT_EQ(image->size(), QSize(256, 100));
    EXPECT_EQ(image->format(), QImage::Format_RGBA8888);
    EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), image->constBits()));

    const auto notes = notesIn(dir.path());
    ASSERT_EQ(notes.size(), 5u);
    EXPECT_EQ(notes[1], "--pixels -s 256 drawing.cdr");
    EXPECT_EQ(notes[2], "/dev/null");
    EXPECT_EQ(notes[3], "closed");
    EXPECT_TRUE(processGone(std::stoi(notes[0])));
    EXPECT_TRUE(goneSoon(std::stoi(notes[4]))) << "what the thumbnailer started still runs";
}

// One that never answers, one that answers and then keeps running with its
// output closed, and one whose own child holds the pipe: each is killed at
// the timeout, with whatever it started.
TEST_F(ThumbnailerProcess, OneThatHangsIsKilledAtTheTimeout) {
    fixtures::writeFile(dir.path() / "answer", pixelStream(2, 2, fixtures::patternRgba(2, 2, false)));
    for (const std::string body :
         {"exec sleep 60", "cat answer\nexec sleep 60 >&-", "cat answer\nsleep 60 &\necho $! >> notes\nexit 0"}) {
        SCOPED_TRACE(body);
        const auto start = std::chrono::steady_clock::now();
        const auto image = runThumbnailer(qt(standIn(dir.path(), body)), QStringLiteral("drawing.cdr"), 128, 300ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().reason, QStringLiteral("no thumbnail within 300 ms"));
        const auto notes = notesIn(dir.path());
        ASSERT_GE(notes.size(), 4u);
        EXPECT_TRUE(processGone(std::stoi(notes[0]))) << "the thumbnailer still runs";
        if (notes.size() > 4) {
            EXPECT_TRUE(goneSoon(std::stoi(notes[4]))) << "its child still runs";
        }
    }
}

// A crash, a failure (the thumbnailer's own line has said why), and every
// answer that is not the pixels of at most 128 x 128: no thumbnail, and
// the reason.
TEST_F(ThumbnailerProcess, NoThumbnailFromOneThatCrashesFailsOrAnswersWrongly) {
    const std::string sound = pixelStream(128, 3, fixtures::patternRgba(128, 3, true));
    std::string wrongMagic = sound;
    wrongMagic[7] = '2';
    const QString wrong = QStringLiteral("no thumbnail of at most 128 pixels a side");
    const struct {
        std::string answer;
        std::string body;
        QString reason;
    } cases[] = {
        {"", "kill -SEGV $$", QStringLiteral("the thumbnailer crashed")},
        {sound, "cat answer\nkill -SEGV $$", QStringLiteral("the thumbnailer crashed")},
        {"", "exit 1", QString()},
        {sound, "cat answer\nexit 1", QString()},
        {"", "exit 0", wrong},
        {"", "echo 'not a picture'", wrong},
        {pixelStream(129, 2, fixtures::patternRgba(129, 2, false)), "cat answer", wrong},
        {pixelStream(2, 129, fixtures::patternRgba(2, 129, false)), "cat answer", wrong},
        {pixelStream(0, 5, {}), "cat answer", wrong},
        {pixelStream(0xffffffff, 0xffffffff, {}), "cat answer", wrong},
        {wrongMagic, "cat answer", wrong},
        {sound.substr(0, 16), "cat answer", wrong},
        {sound.substr(0, sound.size() - 1), "cat answer", wrong},
        {sound + '\0', "cat answer", wrong},
        {sound + sound, "cat answer", wrong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + ", an answer of " + std::to_string(c.answer.size()) + " bytes");
        fixtures::writeFile(dir.path() / "answer", c.answer);
        const auto image = runThumbnailer(qt(standIn(dir.path(), c.body)), QStringLiteral("drawing.cdr"), 128);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().reason, c.reason);
        const auto notes = notesIn(dir.path());
        ASSERT_FALSE(notes.empty());
        EXPECT_TRUE(processGone(std::stoi(notes[0])));
    }
}

TEST_F(ThumbnailerProcess, NoThumbnailerNoThumbnail) {
    const auto image = runThumbnailer(qt(dir.path() / "absent"), QStringLiteral("drawing.cdr"), 128);
    ASSERT_FALSE(image);
    EXPECT_FALSE(image.error().reason.isEmpty());
}

} // namespace
