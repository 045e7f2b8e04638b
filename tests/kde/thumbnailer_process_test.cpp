// The plugin's bounds on the thumbnailer it keeps running: stand-ins (shell
// scripts speaking over their standard input, a socket) that hang, crash,
// fail or answer out of form, each costing only its own thumbnail and
// leaving no process behind; and the real thumbnailer, serving drawing
// after drawing, ending with the worker however it ends.
#include "common/confined_child.hpp"
#include "common/cpu_limit.hpp"
#include "common/input_limits.hpp"
#include "fixtures.hpp"
#include "kde/thumbnailer_process.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velquor::kde::ThumbnailerService;

// A descriptor the worker holds open without close-on-exec, which the
// thumbnailer must not get.
constexpr int kWorkersDescriptor = 7;

// A stand-in for velquor-thumbnailer: `body` runs with the same arguments
// (--serve). It first notes, one a line in `notes`: its pid, its
// arguments, what its standard input and output are, and whether it holds
// the worker's descriptor. `answerEach` in the body answers every request
// (12 bytes) with what follows it, until the socket closes.
fs::path standIn(const fs::path& dir, const std::string& body) {
    const fs::path script = dir / "velquor-thumbnailer";
    std::ofstream(script) << "#!/bin/sh\ncd '" << dir.string() << "'\nout=$(readlink /proc/$$/fd/1)\n"
                          << "{ echo $$; echo \"$*\"; readlink /proc/$$/fd/0; echo \"$out\"; "
                          << "[ -e /proc/$$/fd/" << kWorkersDescriptor
                          << " ] && echo inherited || echo closed; } > notes\n"
                          << "answerEach() { while [ \"$(head -c 12 | wc -c)\" -eq 12 ]; do \"$@\"; done; }\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Its answers, as velquor-thumbnailer --serve writes them.
using fixtures::le32Bytes;

std::string pixelStream(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
    return fixtures::pixelStreamHeader(width, height) + std::string(rgba.begin(), rgba.end());
}

std::string reasonAnswer(const std::string& text, std::size_t length) {
    return "VQREASON" + le32Bytes(static_cast<std::uint32_t>(length)) + le32Bytes(0) + text;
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

std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// The soft limit of a process's CPU time, as /proc gives it.
std::string cpuLimitOf(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);)
        if (line.starts_with("Max cpu time")) {
            std::istringstream words(line.substr(12));
            std::string soft;
            words >> soft;
            return soft;
        }
    return {};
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
    void SetUp() override { fixtures::writeFile(drawing, "a drawing, as far as the stand-ins care"); }
    fixtures::TempDir dir;
    const fs::path drawing = dir.path() / "drawing.cdr";
};

// Larger than a socket's buffer holds at once, with alpha: the image has
// the pixels as they came, straight, twice from the one thumbnailer. It got
// the serving mode's arguments, its socket to read and none of the worker's
// descriptors, and it and what it left running went with the service.
TEST_F(ThumbnailerProcess, OneThumbnailerServesThumbnailAfterThumbnail) {
    const auto rgba = fixtures::patternRgba(256, 300, true);
    fixtures::writeFile(dir.path() / "answer", pixelStream(256, 300, rgba));
    const int held = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(held, kWorkersDescriptor), kWorkersDescriptor);
    std::optional<ThumbnailerService> service(
        qt(standIn(dir.path(), "sleep 60 </dev/null >/dev/null 2>&1 &\necho $! >> notes\nanswerEach cat answer >&0")));
    for (int n = 0; n < 2; ++n) {
        const auto image = service->thumbnail(qt(drawing), 300);
        ASSERT_TRUE(image) << image.error().reason.toStdString();
        EXPECT_EQ(image->size(), QSize(256, 300));
        EXPECT_EQ(image->format(), QImage::Format_RGBA8888);
        EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), image->constBits()));
    }
    ::close(kWorkersDescriptor);
    ::close(held);

    const auto notes = notesIn(dir.path());
    ASSERT_EQ(notes.size(), 6u) << "started more than once";
    EXPECT_EQ(std::stoi(notes[0]), service->servingProcess());
    EXPECT_EQ(notes[1], "--serve");
    EXPECT_TRUE(notes[2].starts_with("socket:")) << notes[2];
    EXPECT_EQ(notes[3], "/dev/null");
    EXPECT_EQ(notes[4], "closed");
    service.reset();
    EXPECT_TRUE(processGone(std::stoi(notes[0])));
    EXPECT_TRUE(goneSoon(std::stoi(notes[5]))) << "what the thumbnailer started still runs";
}

// One that never answers, one that answers half and stops, and one whose
// own child holds the socket after it has gone (through descriptor 3: sh
// gives a command it starts in the background /dev/null to read, whatever
// it redirects): each is killed at the
// timeout, with whatever it started, and the next drawing gets a new
// thumbnailer, which answers.
TEST_F(ThumbnailerProcess, OneThatHangsIsKilledAtTheTimeoutAndReplaced) {
    const std::string sound = pixelStream(2, 2, fixtures::patternRgba(2, 2, false));
    fixtures::writeFile(dir.path() / "answer", sound);
    for (const std::string body : {"exec sleep 60", "head -c 12 >/dev/null\nhead -c 20 answer >&0\nexec sleep 60",
                                   "exec 3<&0\nsleep 60 &\necho $! >> notes\nexit 0"}) {
        SCOPED_TRACE(body);
        ThumbnailerService service(qt(standIn(dir.path(), body)));
        const auto start = std::chrono::steady_clock::now();
        const auto image = service.thumbnail(qt(drawing), 128, 300ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().reason.toStdString(), "no thumbnail within 300 ms");
        EXPECT_EQ(service.servingProcess(), -1);
        const auto notes = notesIn(dir.path());
        ASSERT_GE(notes.size(), 5u);
        EXPECT_TRUE(processGone(std::stoi(notes[0]))) << "the thumbnailer still runs";
        if (notes.size() > 5) {
            EXPECT_TRUE(goneSoon(std::stoi(notes[5]))) << "its child still runs";
        }

        standIn(dir.path(), "answerEach cat answer >&0");
        const auto next = service.thumbnail(qt(drawing), 128, 10s);
        ASSERT_TRUE(next) << next.error().reason.toStdString();
        EXPECT_EQ(next->size(), QSize(2, 2));
        EXPECT_NE(std::stoi(notesIn(dir.path())[0]), std::stoi(notes[0]));
    }
}

// A crash, a failure (the thumbnailer's own line has said why), and every
// answer that is neither the pixels of at most 128 x 128 nor one line of
// reason: no thumbnail, the reason, and that thumbnailer ended. A reason
// well formed is the thumbnail's, and the thumbnailer goes on.
TEST_F(ThumbnailerProcess, NoThumbnailFromOneThatCrashesFailsOrAnswersOutOfForm) {
    const std::string sound = pixelStream(128, 3, fixtures::patternRgba(128, 3, true));
    std::string wrongMagic = sound;
    wrongMagic[7] = '2';
    const QString wrong = QStringLiteral("no thumbnail of at most 128 pixels a side");
    const std::string tooLong(velquor::kMaxServeReasonBytes + 1, 'x');
    const struct {
        std::string answer;
        std::string body;
        QString reason;
        bool goesOn = false;
    } cases[] = {
        {"", "head -c 12 >/dev/null\nkill -SEGV $$", QStringLiteral("the thumbnailer crashed")},
        {sound.substr(0, 100), "head -c 12 >/dev/null\ncat answer >&0\nkill -SEGV $$",
         QStringLiteral("the thumbnailer crashed")},
        {"", "head -c 12 >/dev/null\nexit 1", QString()},
        {sound.substr(0, 100), "head -c 12 >/dev/null\ncat answer >&0\nexit 1", QString()},
        {"", "head -c 12 >/dev/null\nexit 0", wrong},
        {"not a picture, only words\n", "answerEach cat answer >&0", wrong},
        {pixelStream(129, 2, fixtures::patternRgba(129, 2, false)), "answerEach cat answer >&0", wrong},
        {pixelStream(2, 129, fixtures::patternRgba(2, 129, false)), "answerEach cat answer >&0", wrong},
        {pixelStream(0, 5, {}), "answerEach cat answer >&0", wrong},
        {pixelStream(0xffffffff, 0xffffffff, {}), "answerEach cat answer >&0", wrong},
        {wrongMagic, "answerEach cat answer >&0", wrong},
        {sound.substr(0, 16), "head -c 12 >/dev/null\ncat answer >&0", wrong},
        {sound.substr(0, sound.size() - 1), "head -c 12 >/dev/null\ncat answer >&0", wrong},
        {sound + '\0', "answerEach cat answer >&0", wrong},
        {sound + sound, "answerEach cat answer >&0", wrong},
        {reasonAnswer("", 0), "answerEach cat answer >&0", wrong},
        {reasonAnswer("two\nlines", 9), "answerEach cat answer >&0", wrong},
        {reasonAnswer(tooLong, tooLong.size()), "answerEach cat answer >&0", wrong},
        {reasonAnswer("short", 6), "head -c 12 >/dev/null\ncat answer >&0", wrong},
        {reasonAnswer("превью не найдено", std::string("превью не найдено").size()), "answerEach cat answer >&0",
         QStringLiteral("превью не найдено"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + ", an answer of " + std::to_string(c.answer.size()) + " bytes");
        fixtures::writeFile(dir.path() / "answer", c.answer);
        ThumbnailerService service(qt(standIn(dir.path(), c.body)));
        const auto image = service.thumbnail(qt(drawing), 128);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().reason.toStdString(), c.reason.toStdString());
        const auto notes = notesIn(dir.path());
        ASSERT_FALSE(notes.empty());
        if (c.goesOn) {
            EXPECT_EQ(service.servingProcess(), std::stoi(notes[0]));
        } else {
            EXPECT_EQ(service.servingProcess(), -1);
            EXPECT_TRUE(processGone(std::stoi(notes[0])));
        }
    }
}

TEST_F(ThumbnailerProcess, NoThumbnailerOrNoDrawingNoThumbnail) {
    ThumbnailerService absent(qt(dir.path() / "absent"));
    const auto image = absent.thumbnail(qt(drawing), 128);
    ASSERT_FALSE(image);
    EXPECT_FALSE(image.error().reason.isEmpty());

    ThumbnailerService service(qt(standIn(dir.path(), "answerEach true")));
    const auto none = service.thumbnail(qt(dir.path() / "no such drawing.cdr"), 128);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().reason.toStdString(), std::string("open: ") + std::strerror(ENOENT));
    EXPECT_EQ(service.servingProcess(), -1) << "a thumbnailer started for a drawing it never gets";
}

// The real thumbnailer, as the plugin runs it.
class ServingThumbnailer : public ThumbnailerProcess {
protected:
    const QString thumbnailer = QStringLiteral(VELQUOR_THUMBNAILER);

    std::string opaqueDrawing(std::uint32_t w, std::uint32_t h) {
        return fixtures::drawingWith(fixtures::encodeRgbaPng(w, h, fixtures::patternRgba(w, h, false)));
    }
};

// Drawing after drawing through one thumbnailer: each hostile one costs
// its own thumbnail and its reason, and the sound ones after it are made.
TEST_F(ServingThumbnailer, HostileDrawingsCostOnlyTheirOwnThumbnails) {
    const fixtures::TempFile first(opaqueDrawing(300, 200));
    const std::string png = fixtures::encodeRgbaPng(64, 64, fixtures::patternRgba(64, 64, false));
    const fixtures::TempFile damaged(fixtures::drawingWith(png.substr(0, png.size() / 2)));
    const fixtures::TempFile letter("This is a letter, not a drawing.\n");
    const fixtures::TempFile second(opaqueDrawing(90, 400));
    const struct {
        std::string path;
        QSize size; // empty: no thumbnail
    } drawings[] = {
        {first.path(), QSize(128, 85)},  {damaged.path(), {}},           {letter.path(), {}}, {dir.path().string(), {}},
        {second.path(), QSize(29, 128)}, {first.path(), QSize(128, 85)},
    };
    ThumbnailerService service(thumbnailer);
    pid_t serving = -1;
    for (const auto& d : drawings) {
        SCOPED_TRACE(d.path);
        const auto image = service.thumbnail(QString::fromStdString(d.path), 128);
        if (d.size.isEmpty()) {
            ASSERT_FALSE(image);
            EXPECT_FALSE(image.error().reason.isEmpty());
        } else {
            ASSERT_TRUE(image) << image.error().reason.toStdString();
            EXPECT_EQ(image->size(), d.size);
        }
        if (serving == -1) serving = service.servingProcess();
        EXPECT_EQ(service.servingProcess(), serving) << "the thumbnailer was replaced";
    }
    EXPECT_GT(serving, 0);
    EXPECT_EQ(service.thumbnail(QString::fromStdString(letter.path()), 128).error().reason,
              QStringLiteral("zip: not a valid zip file"));
}

// A decoder compromised in the confined child (decoding_probe.c, preloaded
// into the thumbnailer), twice through one thumbnailer. One that tries to
// reach beyond its drawing reaches nothing and makes the thumbnail; a crash and a
// forged answer are that drawing's reason; one that spins is ended by the
// child's own CPU limit (or, on a busy machine, its wall-clock one first),
// the thumbnailer having no CPU limit of its own to use up over a worker's
// life. The thumbnailer itself goes on.
TEST_F(ServingThumbnailer, ACompromisedChildCostsOnlyItsDrawing) {
    const fixtures::TempFile sound(opaqueDrawing(50, 40));
    const struct {
        const char* mode;
        std::string reason; // empty: the thumbnail is made; '|' between reasons either of which may be
    } cases[] = {
        {"escape", ""},
        {"crash", "чтение превью прервано сигналом SIGSEGV"},
        {"forge", "чтение превью: ответ не по форме"},
        {"spin", velquor::cpuTimeExceeded(velquor::kThumbnailCpuSeconds) + "|" +
                     velquor::childTimeExceeded(velquor::kThumbnailWallTime)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ::setenv("LD_PRELOAD", VELQUOR_DECODING_PROBE, 1);
        ::setenv("VELQUOR_PROBE", c.mode, 1);
        ::setenv("VELQUOR_PROBE_DIR", dir.path().c_str(), 1);
        ThumbnailerService service(thumbnailer);
        const auto first = service.thumbnail(QString::fromStdString(sound.path()), 64);
        ::unsetenv("LD_PRELOAD");
        ::unsetenv("VELQUOR_PROBE");
        ::unsetenv("VELQUOR_PROBE_DIR");
        const pid_t serving = service.servingProcess();
        EXPECT_GT(serving, 0);
        const int rounds = std::string_view(c.mode) == "spin" ? 1 : 2;
        for (int n = 0; n < rounds; ++n) {
            const auto image = n == 0 ? first : service.thumbnail(QString::fromStdString(sound.path()), 64);
            if (c.reason.empty()) {
                ASSERT_TRUE(image) << image.error().reason.toStdString();
                EXPECT_EQ(image->size(), QSize(50, 40));
            } else {
                ASSERT_FALSE(image);
                const std::string reason = image.error().reason.toStdString();
                EXPECT_TRUE(std::ranges::count(splitAt(c.reason, '|'), reason) == 1) << reason;
            }
            EXPECT_EQ(service.servingProcess(), serving);
        }
        EXPECT_FALSE(fs::exists(dir.path() / "created"));
        EXPECT_EQ(cpuLimitOf(serving), "unlimited");
    }
}

// A worker that ends, whether it closes its socket (the service dropped)
// or is killed while another of its processes still holds the socket
// (forked, as a worker's helpers may be): no thumbnailer is left, nor a
// confined child.
TEST_F(ServingThumbnailer, EndsWithTheWorker) {
    const fixtures::TempFile sound(opaqueDrawing(50, 40));
    {
        std::optional<ThumbnailerService> service(std::in_place, thumbnailer);
        ASSERT_TRUE(service->thumbnail(QString::fromStdString(sound.path()), 64));
        const pid_t serving = service->servingProcess();
        service.reset();
        EXPECT_TRUE(goneSoon(serving));
    }

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t worker = ::fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
        ::close(report[0]);
        ThumbnailerService service(thumbnailer);
        const bool made = service.thumbnail(QString::fromStdString(sound.path()), 64).has_value();
        // A helper of the worker's, holding its end of the socket.
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::pause();
            ::_exit(0);
        }
        const pid_t pids[] = {made ? service.servingProcess() : -1, helper};
        static_cast<void>(::write(report[1], pids, sizeof pids));
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t pids[2] = {-1, -1};
    ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
    ::close(report[0]);
    ASSERT_GT(pids[0], 0) << "the worker had no thumbnail";
    ::kill(worker, SIGKILL);
    ::waitpid(worker, nullptr, 0);
    EXPECT_TRUE(goneSoon(pids[0])) << "the thumbnailer outlived its worker";
    ::kill(pids[1], SIGKILL);
    EXPECT_TRUE(goneSoon(pids[1]));
}

} // namespace
