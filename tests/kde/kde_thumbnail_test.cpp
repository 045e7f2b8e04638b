// Drawings' thumbnails as Dolphin gets them: preview_client runs one
// KIO::PreviewJob over a list of files on Qt's offscreen platform and a
// private session bus; KIO's thumbnail worker (kio-extras) loads the plugin
// from the private prefix the kde.install_prefix fixture installed, through
// QT_PLUGIN_PATH alone. Each thumbnail must be, pixel for pixel, what
// velquor-thumbnailer writes at that size.
#include "child_process.hpp"
#include "fixtures.hpp"
#include "extraction/decoders.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fixtures::ChildProcess;
using fixtures::Environment;
using fixtures::TempDir;

const fs::path kPrefix = VELQUOR_KDE_PREFIX;
// Both relative to the prefix: where Qt looks for plugins, and the plugin's folder in it.
const fs::path kQtPluginDir = VELQUOR_KDE_QT_PLUGIN_DIR;
const fs::path kPluginDir = VELQUOR_KDE_PLUGIN_DIR;
// KIO's thumbnail worker, from kio-extras.
const fs::path kThumbnailWorker = VELQUOR_KDE_THUMBNAIL_WORKER;
const std::string kClient = PREVIEW_CLIENT;
const std::string kThumbnailer = VELQUOR_THUMBNAILER;

// What the job gave for each file, by its place in the list: the
// thumbnail's file, or nothing when it failed.
struct JobOutcome {
    std::map<std::size_t, std::optional<fs::path>> thumbnails;
    bool ended = false;
    std::string err;
};

// Runs the client over `files` at `size`, with Qt's plugins looked for in
// `qtPlugins` first; the thumbnails land in `out`.
JobOutcome previewJob(int size, const std::vector<std::string>& files, const fs::path& out,
                      const fs::path& qtPlugins = kPrefix / kQtPluginDir) {
    const TempDir session;
    const fs::path runtime = session.path() / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    // A user of their own: no thumbnail cache, settings or running KDE
    // services of whoever runs the tests; the prefix's programs are not on
    // PATH, so the plugin finds the thumbnailer installed beside it.
    const Environment env{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", session.path().string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_CACHE_HOME", (session.path() / "cache").string()},
        {"XDG_CONFIG_HOME", (session.path() / "config").string()},
        {"XDG_DATA_HOME", (session.path() / "data").string()},
        {"LANG", "C.UTF-8"},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QT_PLUGIN_PATH", qtPlugins.string()},
    };
    std::vector<std::string> argv{"dbus-run-session", "--", kClient, std::to_string(size), out.string()};
    argv.insert(argv.end(), files.begin(), files.end());
    ChildProcess client(argv, env);
    const auto finished = client.finish(240s);
    if (!finished) throw std::runtime_error("the preview job did not end within four minutes");

    JobOutcome outcome;
    outcome.err = finished->err;
    std::istringstream lines(finished->out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        std::size_t n = 0;
        words >> word >> n;
        if (word == "preview") outcome.thumbnails[n] = out / (std::to_string(n) + ".png");
        else if (word == "failed") outcome.thumbnails[n] = std::nullopt;
        else if (word == "done") outcome.ended = finished->exited && finished->code == 0;
    }
    return outcome;
}

velquor::Image decode(const fs::path& png) {
    fixtures::MemoryReader reader(fixtures::readFile(png));
    auto image = velquor::decodePng(reader);
    if (!image) throw std::runtime_error(png.string() + ": " + image.error());
    return std::move(*image);
}

// What velquor-thumbnailer itself writes for `drawing` at `size`.
velquor::Image reference(const std::string& drawing, int size) {
    const TempDir scratch;
    const fs::path out = scratch.path() / "reference.png";
    ChildProcess thumbnailer({kThumbnailer, "-s", std::to_string(size), drawing, out.string()},
                             fixtures::environmentWithoutDisplay());
    const auto finished = thumbnailer.finish(60s);
    if (!finished || !finished->exited || finished->code != 0)
        throw std::runtime_error("velquor-thumbnailer made no thumbnail of " + drawing);
    return decode(out);
}

testing::AssertionResult samePixels(const velquor::Image& seen, const velquor::Image& expected) {
    if (seen.width != expected.width || seen.height != expected.height)
        return testing::AssertionFailure() << "size " << seen.width << "x" << seen.height << ", expected "
                                           << expected.width << "x" << expected.height;
    for (std::size_t i = 0; i < expected.rgba.size(); ++i)
        if (seen.rgba[i] != expected.rgba[i])
            return testing::AssertionFailure()
                   << "pixel (" << i / 4 % expected.width << ", " << i / 4 / expected.width << ") channel " << i % 4
                   << " is " << int(seen.rgba[i]) << ", expected " << int(expected.rgba[i]);
    return testing::AssertionSuccess();
}

std::vector<std::string> splitList(const std::string& text, char separator) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, separator);)
        if (!item.empty()) items.push_back(item);
    return items;
}

// The plugin claims exactly the MIME types of the desktop entry (and so of
// the thumbnailer's entry for the other file managers).
TEST(KdePluginMetadata, ClaimsTheDesktopEntrysMimeTypes) {
    const fs::path source = VELQUOR_SOURCE_DIR;
    std::string mimeTypes;
    for (const auto& line : splitList(fixtures::readFile(source / "data/velquor.desktop"), '\n'))
        if (line.starts_with("MimeType=")) mimeTypes = line.substr(9);
    const std::string json = fixtures::readFile(source / "src/kde/velquor_thumbnail.json");
    const std::regex listed(R"("MimeTypes"\s*:\s*\[([^\]]*)\])"), quoted(R"re("([^"]+)")re");
    std::smatch list;
    ASSERT_TRUE(std::regex_search(json, list, listed)) << json;
    std::vector<std::string> claimed;
    const std::string items = list[1];
    for (std::sregex_iterator m(items.begin(), items.end(), quoted), end; m != end; ++m) claimed.push_back((*m)[1]);
    EXPECT_EQ(claimed, splitList(mimeTypes, ';'));
}

// The same, for a translucent picture: alpha exact, and each colour as
// near as premultiplied 8-bit pixels (the worker hands pixmaps over so)
// keep it, which at alpha a is 255 / a steps.
testing::AssertionResult sameTranslucentPixels(const velquor::Image& seen, const velquor::Image& expected) {
    if (seen.width != expected.width || seen.height != expected.height)
        return testing::AssertionFailure() << "size " << seen.width << "x" << seen.height << ", expected "
                                           << expected.width << "x" << expected.height;
    for (std::size_t i = 0; i < expected.rgba.size(); i += 4) {
        const int alpha = expected.rgba[i + 3];
        const int tolerance = alpha == 0 ? 255 : 255 / alpha + 1;
        for (std::size_t c = 0; c < 4; ++c)
            if (std::abs(int(seen.rgba[i + c]) - int(expected.rgba[i + c])) > (c == 3 ? 0 : tolerance))
                return testing::AssertionFailure()
                       << "pixel (" << i / 4 % expected.width << ", " << i / 4 / expected.width << ") channel " << c
                       << " is " << int(seen.rgba[i + c]) << ", expected " << int(expected.rgba[i + c]) << " (alpha "
                       << alpha << ")";
    }
    return testing::AssertionSuccess();
}

class KdeThumbnails : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(kPrefix / kPluginDir / "velquorthumbnail.so"))
            << "the kde.install_prefix test installs the plugin";
        if (!fs::is_regular_file(kThumbnailWorker))
            GTEST_SKIP() << "kio-extras is not installed (scripts/install-deps)";
    }
};

// Every real drawing, of every CorelDRAW era, at both sizes Dolphin caches:
// each gets the thumbnailer's thumbnail of the picture it carries (the
// preview entry, X4 to X6's BMP entry, the RIFF drawings' DISP chunk).
TEST_F(KdeThumbnails, EveryRealDrawingGetsTheThumbnailersThumbnail) {
    std::vector<std::string> drawings;
    if (const fs::path corpus = fixtures::corpusDir(); !corpus.empty())
        for (const auto& entry : fs::directory_iterator(corpus / "cdr"))
            if (entry.path().extension() == ".cdr") drawings.push_back(entry.path().string());
    if (drawings.empty()) GTEST_SKIP() << "the shared corpus is absent";
    std::sort(drawings.begin(), drawings.end());

    for (const int size : {128, 256}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const TempDir out;
        const JobOutcome job = previewJob(size, drawings, out.path());
        EXPECT_TRUE(job.ended) << job.err;
        for (std::size_t n = 0; n < drawings.size(); ++n) {
            SCOPED_TRACE(drawings[n]);
            ASSERT_TRUE(job.thumbnails.contains(n)) << "the job said nothing of it; " << job.err;
            const auto& thumbnail = job.thumbnails.at(n);
            ASSERT_TRUE(thumbnail) << job.err;
            EXPECT_TRUE(samePixels(decode(*thumbnail), reference(drawings[n], size)));
        }
    }
}

// A translucent preview keeps its transparency in the thumbnail Dolphin
// gets, at both sizes.
TEST_F(KdeThumbnails, TranslucentPreviewKeepsItsAlpha) {
    const fixtures::TempFile drawing(
        fixtures::drawingWith(fixtures::encodeRgbaPng(300, 200, fixtures::patternRgba(300, 200, true))));
    for (const int size : {128, 256}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const TempDir out;
        const JobOutcome job = previewJob(size, {drawing.path()}, out.path());
        ASSERT_TRUE(job.thumbnails.contains(0) && job.thumbnails.at(0)) << job.err;
        EXPECT_TRUE(sameTranslucentPixels(decode(*job.thumbnails.at(0)), reference(drawing.path(), size)));
    }
}

// Drawings a user may be sent, in one folder: the largest preview the
// extraction takes (16384 x 16384) first, a drawing whose preview is cut
// short and a file that only has the name of a drawing. Each costs only its
// own thumbnail: the worker goes on to the next file and answers for the
// sound drawings after them.
TEST_F(KdeThumbnails, HostileFilesCostOnlyTheirOwnThumbnails) {
    constexpr std::uint32_t kSide = 16384;
    fixtures::PngParams huge{.width = kSide, .height = kSide, .colorType = SPNG_COLOR_TYPE_GRAYSCALE, .bitDepth = 1};
    huge.pixels.assign(std::size_t{kSide} / 8 * kSide, 0x5a);
    const fixtures::TempFile bomb(fixtures::drawingWith(fixtures::encodePng(huge)));
    huge.pixels = {};

    const auto opaque = [](std::uint32_t w, std::uint32_t h) {
        return fixtures::drawingWith(fixtures::encodeRgbaPng(w, h, fixtures::patternRgba(w, h, false)));
    };
    const fixtures::TempFile first(opaque(300, 200));
    const std::string sound = fixtures::encodeRgbaPng(64, 64, fixtures::patternRgba(64, 64, false));
    const fixtures::TempFile damaged(fixtures::drawingWith(sound.substr(0, sound.size() / 2)));
    const fixtures::TempFile second(opaque(90, 400));
    const fixtures::TempFile notADrawing("This is a letter, not a drawing.\n");

    const std::vector<std::string> files{bomb.path(), first.path(), damaged.path(), second.path(), notADrawing.path()};
    const TempDir out;
    const JobOutcome job = previewJob(128, files, out.path());
    EXPECT_TRUE(job.ended) << job.err;
    for (std::size_t n = 0; n < files.size(); ++n)
        ASSERT_TRUE(job.thumbnails.contains(n)) << files[n] << ": the job said nothing of it; " << job.err;

    // The huge preview has its thumbnail, or none when the thumbnailer ran
    // out of its bounds; either way the job went on.
    if (const auto& thumbnail = job.thumbnails.at(0)) {
        const velquor::Image seen = decode(*thumbnail);
        EXPECT_EQ(seen.width, 128u);
        EXPECT_EQ(seen.height, 128u);
    }
    ASSERT_TRUE(job.thumbnails.at(1)) << job.err;
    EXPECT_TRUE(samePixels(decode(*job.thumbnails.at(1)), reference(first.path(), 128)));
    EXPECT_FALSE(job.thumbnails.at(2)) << "a thumbnail for a damaged preview";
    ASSERT_TRUE(job.thumbnails.at(3)) << "no answer after the damaged drawing; " << job.err;
    EXPECT_TRUE(samePixels(decode(*job.thumbnails.at(3)), reference(second.path(), 128)));
    EXPECT_FALSE(job.thumbnails.at(4)) << "a thumbnail for a file that is no drawing";
}

} // namespace

namespace {

// The plugin as the velquor-kde package installs it, beside the velquor
// package's thumbnailer, both unpacked into the scratch root of the
// packaging tests: KIO's worker loads it and it runs the packaged
// thumbnailer, found from its own place.
TEST(InstalledKdePackage, MakesThumbnailsWithThePackagedThumbnailer) {
    const fs::path root = fs::path(VELQUOR_PACKAGE_DIR) / "root";
    ASSERT_TRUE(fs::is_regular_file(root / "usr" / kPluginDir / "velquorthumbnail.so"))
        << "the packaging.make_package test unpacks it";
    if (!fs::is_regular_file(kThumbnailWorker)) GTEST_SKIP() << "kio-extras is not installed (scripts/install-deps)";

    const fixtures::TempFile drawing(
        fixtures::drawingWith(fixtures::encodeRgbaPng(40, 30, fixtures::patternRgba(40, 30, false))));
    const TempDir out;
    const JobOutcome job = previewJob(128, {drawing.path()}, out.path(), root / "usr" / kQtPluginDir);
    EXPECT_TRUE(job.ended) << job.err;
    ASSERT_TRUE(job.thumbnails.contains(0) && job.thumbnails.at(0)) << job.err;
    EXPECT_TRUE(samePixels(decode(*job.thumbnails.at(0)), reference(drawing.path(), 128)));
}

} // namespace
