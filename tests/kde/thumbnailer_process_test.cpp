// The plugin's bounds on the thumbnailer it runs, with stand-in thumbnailers
// (shell scripts) that hang, crash, fail or write the wrong picture: each
// costs only its own thumbnail and leaves no process or file behind.
#include "fixtures.hpp"
#include "kde/thumbnailer_process.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <chrono>
#include <csignal>
#include <fstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velquor::kde::runThumbnailer;

// A stand-in for velquor-thumbnailer: `body` runs with the same arguments
// (-s SIZE INPUT OUTPUT, so the output is $4); it first notes its pid and
// output path in `notes`.
fs::path standIn(const fs::path& dir, const std::string& body) {
    const fs::path script = dir / "velquor-thumbnailer";
    std::ofstream(script) << "#!/bin/sh\necho $$ \"$4\" > '" << (dir / "notes").string() << "'\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

struct Notes {
    pid_t pid = 0;
    fs::path output;
};
Notes notesIn(const fs::path& dir) {
    Notes notes;
    std::string output;
    std::ifstream(dir / "notes") >> notes.pid >> output;
    notes.output = output;
    return notes;
}

bool processExists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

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

TEST_F(ThumbnailerProcess, LoadsTheThumbnailItWrites) {
    const fs::path png = dir.path() / "made.png";
    fixtures::writeFile(png, fixtures::encodeRgbaPng(20, 10, fixtures::patternRgba(20, 10, true)));
    const auto image = runThumbnailer(qt(standIn(dir.path(), "cp '" + png.string() + "' \"$4\"")), QStringLiteral("drawing.cdr"), 128);
    ASSERT_TRUE(image) << image.error().reason.toStdString();
    EXPECT_EQ(image->size(), QSize(20, 10));
    EXPECT_TRUE(image->hasAlphaChannel());
    // Its private folder goes with the call.
    const Notes notes = notesIn(dir.path());
    EXPECT_TRUE(notes.output.filename() == "thumbnail.png") << notes.output;
    EXPECT_FALSE(fs::exists(notes.output.parent_path())) << notes.output;
}

TEST_F(ThumbnailerProcess, OneThatHangsIsKilledAtTheTimeout) {
    const fs::path thumbnailer = standIn(dir.path(), "exec sleep 60");
    const auto start = std::chrono::steady_clock::now();
    const auto image = runThumbnailer(qt(thumbnailer), QStringLiteral("drawing.cdr"), 128, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().reason.startsWith(QStringLiteral("no thumbnail within 300 ms")))
        << image.error().reason.toStdString();
    const Notes notes = notesIn(dir.path());
    EXPECT_FALSE(processExists(notes.pid)) << "the thumbnailer still runs";
    EXPECT_FALSE(fs::exists(notes.output.parent_path()));
}

// A crash, a failure (the thumbnailer's own line has said why), and a
// picture larger than asked for: no thumbnail, and the reason.
TEST_F(ThumbnailerProcess, NoThumbnailFromOneThatCrashesFailsOrWritesTooLarge) {
    const fs::path large = dir.path() / "large.png";
    fixtures::writeFile(large, fixtures::encodeRgbaPng(129, 2, fixtures::patternRgba(129, 2, false)));
    const struct {
        std::string body;
        QString reason;
    } cases[] = {
        {"kill -SEGV $$", QStringLiteral("the thumbnailer crashed")},
        {"exit 1", QString()},
        {"cp '" + large.string() + "' \"$4\"", QStringLiteral("no thumbnail of at most 128 pixels a side")},
        {"echo 'not a picture' > \"$4\"", QStringLiteral("no thumbnail of at most 128 pixels a side")},
        {"exit 0", QStringLiteral("no thumbnail of at most 128 pixels a side")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto image = runThumbnailer(qt(standIn(dir.path(), c.body)), QStringLiteral("drawing.cdr"), 128);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().reason, c.reason);
        EXPECT_FALSE(fs::exists(notesIn(dir.path()).output.parent_path()));
    }
}

TEST_F(ThumbnailerProcess, NoThumbnailerNoThumbnail) {
    const auto image = runThumbnailer(qt(dir.path() / "absent"), QStringLiteral("drawing.cdr"), 128);
    ASSERT_FALSE(image);
    EXPECT_FALSE(image.error().reason.isEmpty());
}

} // namespace
