// The drawing's picture as programs built on GLib and Qt see it: its type
// by content alone (GIO, QMimeDatabase), and its pixels through gdk-pixbuf
// (pixbuf_client.py) and QImageReader (qt_image_client), with the MIME
// definition, the loader and the plugin installed under a private prefix.
// Every picture is checked pixel for pixel against the thumbnailer's own
// picture of the drawing (its PNG at a size larger than the picture).

#include "child_process.hpp"
#include "display_servers.hpp"
#include "fixtures.hpp"
#include "x11_probe.hpp"

#include <gtest/gtest.h>

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fixtures::ChildProcess;
using fixtures::Environment;

const fs::path kPrefix = VELQUOR_LOADERS_PREFIX;
const fs::path kPixbufClient = fs::path(VELQUOR_SOURCE_DIR) / "tests/loaders/pixbuf_client.py";
constexpr auto kClientTimeout = std::chrono::seconds(120);

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string rgba;
    bool operator==(const Picture&) const = default;
};

// A client's "WIDTH HEIGHT\n" and rows.
Picture readClientPicture(const fs::path& path) {
    const std::string bytes = fixtures::readFile(path);
    const auto end = bytes.find('\n');
    Picture picture;
    std::istringstream(bytes.substr(0, end)) >> picture.width >> picture.height;
    picture.rgba = bytes.substr(end + 1);
    return picture;
}

Picture decodePng(const std::string& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr header{};
    std::size_t bytes = 0;
    Picture picture;
    if (spng_get_ihdr(ctx, &header) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &bytes) == 0) {
        picture.rgba.resize(bytes);
        if (spng_decode_image(ctx, picture.rgba.data(), bytes, SPNG_FMT_RGBA8, 0) == 0) {
            picture.width = header.width;
            picture.height = header.height;
        }
    }
    spng_ctx_free(ctx);
    return picture;
}

// The picture the thumbnailer chooses, whole: its thumbnail at a size no
// drawing's picture reaches is never enlarged.
Picture thumbnailerPicture(const fs::path& drawing, const fs::path& scratch) {
    const fs::path png = scratch / "reference.png";
    ChildProcess thumbnailer({VELQUOR_THUMBNAILER, "-s", "65536", drawing.string(), png.string()},
                             fixtures::environmentWithoutDisplay());
    const auto finished = thumbnailer.finish(std::chrono::seconds(30));
    if (!finished || finished->code != 0) return {};
    return decodePng(fixtures::readFile(png));
}

// The drawing with its "mimetype" entry saying it is a template, as
// CorelDRAW saves one: the names are as long, so only the entry's bytes and
// its CRC-32 (in its local header and its central record) change.
std::string asTemplate(std::string drawing) {
    const std::string document = "application/x-vnd.corel.zcf.draw.document+zip";
    const std::string templ = "application/x-vnd.corel.zcf.draw.template+zip";
    if (drawing.compare(38, document.size(), document) != 0) return {};
    drawing.replace(38, templ.size(), templ);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(templ.data()), static_cast<uInt>(templ.size())));
    auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) drawing[at + i] = static_cast<char>(crc >> (8 * i));
    };
    put(14);
    const auto central = drawing.find(std::string("PK\x01\x02", 4));
    if (central == std::string::npos || drawing.compare(central + 46, 8, "mimetype") != 0) return {};
    put(central + 16);
    return drawing;
}

class PictureLoaders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        environment_ = new Environment(fixtures::environmentWithoutDisplay());
        Environment& env = *environment_;
        // The prefix holds the system's MIME database with the definition
        // compiled in, and the loaders' cache (prepare_prefix.sh).
        env["XDG_DATA_DIRS"] = kPrefix / "share";
        env["XDG_DATA_HOME"] = (kPrefix / "nobody-home").string();
        env["GDK_PIXBUF_MODULE_FILE"] = kPrefix / "loaders.cache";
#ifdef QT_IMAGE_CLIENT
        env["QT_PLUGIN_PATH"] = kPrefix / VELQUOR_QT_PLUGINS_DIR;
        env["QT_QPA_PLATFORM"] = "offscreen";
#endif
    }

    static void TearDownTestSuite() {
        delete environment_;
        environment_ = nullptr;
    }

    static fixtures::Finished run(const std::vector<std::string>& argv) {
        ChildProcess child(argv, environment_ != nullptr ? *environment_ : fixtures::environmentWithoutDisplay());
        auto finished = child.finish(kClientTimeout);
        if (!finished) throw std::runtime_error(argv[0] + " did not finish");
        return std::move(*finished);
    }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The corpus drawings, copied under names that say nothing (`named`
    // false) or as .cdr; empty when the corpus is absent.
    std::vector<fs::path> corpusDrawings() {
        std::vector<fs::path> out;
        const fs::path corpus = fixtures::corpusDir();
        if (corpus.empty()) return out;
        for (const auto& entry : fs::directory_iterator(corpus / "cdr")) out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    // A picture loaded by each client and each way it loads, against the
    // thumbnailer's picture of the same drawing.
    void expectPicturesAsThumbnailer(const std::vector<fs::path>& drawings) {
        std::vector<std::vector<std::string>> commands{{"/usr/bin/python3", kPixbufClient, "load"},
                                                       {"/usr/bin/python3", kPixbufClient, "stream"}};
#ifdef QT_IMAGE_CLIENT
        commands.push_back({QT_IMAGE_CLIENT, "read"});
        commands.push_back({QT_IMAGE_CLIENT, "stream"});
#endif
        for (const auto& command : commands) {
            SCOPED_TRACE(command.back());
            std::vector<std::string> argv = command;
            for (std::size_t i = 0; i < drawings.size(); ++i) {
                argv.push_back(drawings[i]);
                argv.push_back(dir_.path() / ("picture-" + std::to_string(i)));
            }
            const auto result = run(argv);
            const auto said = lines(result.out);
            ASSERT_EQ(said.size(), drawings.size() + 1) << result.out << result.err;
            for (std::size_t i = 0; i < drawings.size(); ++i) {
                SCOPED_TRACE(drawings[i].string());
                ASSERT_EQ(said[i], "ok") << result.err;
                const Picture expected = thumbnailerPicture(drawings[i], dir_.path());
                ASSERT_GT(expected.width, 0u);
                const Picture got = readClientPicture(dir_.path() / ("picture-" + std::to_string(i)));
                EXPECT_EQ(got.width, expected.width);
                EXPECT_EQ(got.height, expected.height);
                EXPECT_TRUE(got.rgba == expected.rgba) << "pixels differ";
            }
        }
    }

    fixtures::TempDir dir_;
    static Environment* environment_;
};

Environment* PictureLoaders::environment_ = nullptr;

// Every corpus drawing without a name, a template, and what must keep its
// type: a plain ZIP, an OpenDocument text and an EPUB, as their makers
// write them.
TEST_F(PictureLoaders, DrawingsAreKnownByContentAndNothingElseChangesType) {
    std::vector<std::pair<fs::path, std::string>> files;
    int n = 0;
    auto add = [&](const std::string& bytes, const std::string& type) {
        const fs::path path = dir_.path() / ("file-" + std::to_string(++n));
        fixtures::writeFile(path, bytes);
        files.emplace_back(path, type);
    };
    for (const fs::path& drawing : corpusDrawings()) add(fixtures::readFile(drawing), "application/vnd.corel-draw");
    if (!files.empty()) {
        add(asTemplate(fixtures::readFile(fixtures::corpusDir() / "cdr/x7-saniainf-SizeSort.cdr")),
            "application/x-vnd.corel.zcf.draw.template+zip");
    }
    add(fixtures::makeZip({{"readme.txt", "hello", 8}, {"content/data/data1.dat", "x", 8}}), "application/zip");
    add(fixtures::makeZip({{"mimetype", "application/vnd.oasis.opendocument.text", 0}, {"content.xml", "<x/>", 8}}),
        "application/vnd.oasis.opendocument.text");
    add(fixtures::makeZip({{"mimetype", "application/epub+zip", 0}, {"META-INF/container.xml", "<x/>", 8}}),
        "application/epub+zip");
    // A ZIP whose first entry is a drawing's only by a longer name.
    add(fixtures::makeZip({{"content/riffData.cdr.bak", "RIFF", 0}}), "application/zip");

    std::vector<std::vector<std::string>> commands{{"/usr/bin/python3", kPixbufClient, "mime"}};
#ifdef QT_IMAGE_CLIENT
    commands.push_back({QT_IMAGE_CLIENT, "mime"});
#endif
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        std::vector<std::string> argv = command;
        for (const auto& [path, type] : files) argv.push_back(path);
        const auto result = run(argv);
        const auto said = lines(result.out);
        ASSERT_EQ(said.size(), files.size()) << result.out << result.err;
        for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(said[i], files[i].second) << files[i].first;
    }
}

TEST_F(PictureLoaders, EveryEraLoadsAsTheThumbnailersPicture) {
    const auto drawings = corpusDrawings();
    if (drawings.empty()) GTEST_SKIP() << "no corpus";
    expectPicturesAsThumbnailer(drawings);
}

// Named as what they are not, or not at all, and saved as templates: the
// content decides.
TEST_F(PictureLoaders, MisnamedDrawingsAndTemplatesLoadByContent) {
    if (fixtures::corpusDir().empty()) GTEST_SKIP() << "no corpus";
    const fs::path cdr = fixtures::corpusDir() / "cdr";
    std::vector<fs::path> drawings;
    auto add = [&](const std::string& name, const std::string& bytes) {
        drawings.push_back(dir_.path() / name);
        fixtures::writeFile(drawings.back(), bytes);
    };
    add("picture.png", fixtures::readFile(cdr / "2018-davron-logo.cdr"));
    add("drawing", fixtures::readFile(cdr / "x6-flipmouse-case-lasercut.cdr"));
    add("archive.zip.part", fixtures::readFile(cdr / "x4-groupdocs-sample.cdr"));
    add("old.jpg", fixtures::readFile(cdr / "riff-v12-flipmouse-acrylic-case.cdr"));
    add("reuse.cdt", asTemplate(fixtures::readFile(cdr / "x7-saniainf-SizeSort.cdr")));
    add("reuse-unnamed", asTemplate(fixtures::readFile(cdr / "2022-sc5028505-3d-box.cdr")));
    expectPicturesAsThumbnailer(drawings);
}

// A drawing whose preview is damaged, one whose preview claims the largest
// picture in a few bytes, and one that is no drawing: each the host's own
// error, the host going on to the next file, its memory that of a process
// that held no picture of that size.
TEST_F(PictureLoaders, AHostileDrawingIsTheHostsErrorAndTheHostGoesOn) {
    std::string damaged = fixtures::encodeRgbaPng(8, 8, fixtures::patternRgba(8, 8, true));
    damaged[damaged.size() / 2] ^= 0x55;
    const std::string huge = fixtures::flatPng(16384, 16384, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8).substr(0, 100);
    const std::string good = fixtures::encodeRgbaPng(3, 2, fixtures::patternRgba(3, 2, true));
    const std::vector<std::pair<std::string, std::string>> files{
        {"damaged.cdr", fixtures::drawingWith(damaged)},
        {"huge.cdr", fixtures::drawingWith(huge)},
        {"good.cdr", fixtures::drawingWith(good)},
    };
    std::vector<std::string> inputs;
    for (const auto& [name, bytes] : files) {
        fixtures::writeFile(dir_.path() / name, bytes);
        inputs.push_back(dir_.path() / name);
    }
    // gdk-pixbuf hands on the thumbnailer's own reason; QImageReader has
    // its one text for every reader's failure.
    std::vector<std::pair<std::vector<std::string>, bool>> clients{
        {{"/usr/bin/python3", kPixbufClient, "load"}, true}, {{"/usr/bin/python3", kPixbufClient, "stream"}, true}};
#ifdef QT_IMAGE_CLIENT
    clients.push_back({{QT_IMAGE_CLIENT, "read"}, false});
#endif
    for (const auto& [command, handsOnReason] : clients) {
        SCOPED_TRACE(command.back());
        std::vector<std::string> argv = command;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            argv.push_back(inputs[i]);
            argv.push_back(dir_.path() / ("out-" + std::to_string(i)));
        }
        const auto result = run(argv);
        ASSERT_EQ(result.code, 0) << result.err;
        const auto said = lines(result.out);
        ASSERT_EQ(said.size(), 4u) << result.out << result.err;
        EXPECT_TRUE(said[0].starts_with("error: ")) << said[0];
        EXPECT_TRUE(said[1].starts_with("error: ")) << said[1];
        EXPECT_EQ(said[2], "ok");
        if (handsOnReason) {
            EXPECT_NE(said[0].find("Ошибка: png: "), std::string::npos) << said[0];
        }
        // 2^28 pixels would be a gigabyte: the host held none of it.
        long maxrss = 0;
        std::istringstream(said[3].substr(said[3].find(' ') + 1)) >> maxrss;
        EXPECT_LT(maxrss, 256L * 1024) << said[3];
        EXPECT_EQ(readClientPicture(dir_.path() / "out-2").width, 3u);
    }
}

// Where the picture lies, pixel for pixel, in a screenshot of a window
// (an opaque picture, as every real drawing's is); nothing when it is not
// there whole.
std::optional<std::pair<int, int>> findPicture(const fixtures::Picture& screen, const Picture& picture) {
    const int width = static_cast<int>(picture.width);
    const int height = static_cast<int>(picture.height);
    auto pixel = [&](int x, int y) {
        const std::size_t at = (static_cast<std::size_t>(y) * picture.width + x) * 4;
        return fixtures::Rgb{static_cast<std::uint8_t>(picture.rgba[at]),
                             static_cast<std::uint8_t>(picture.rgba[at + 1]),
                             static_cast<std::uint8_t>(picture.rgba[at + 2])};
    };
    for (int top = 0; top + height <= screen.height; ++top)
        for (int left = 0; left + width <= screen.width; ++left) {
            bool same = true;
            for (int y = 0; y < height && same; ++y)
                for (int x = 0; x < width && same; ++x) same = screen.at(left + x, top + y) == pixel(x, y);
            if (same) return std::pair{left, top};
        }
    return std::nullopt;
}

// An image viewer started on a drawing under a private Xvfb and session bus
// shows its picture at its own size: read back from the screen.
class ViewerWindow : public PictureLoaders {
protected:
    void expectShown(const std::string& viewer, const std::vector<std::string>& arguments, const std::string& title) {
        if (!fixtures::haveProgram(viewer)) GTEST_SKIP() << viewer << " is not installed";
        if (fixtures::corpusDir().empty()) GTEST_SKIP() << "no corpus";
        const fs::path drawing = dir_.path() / "drawing.cdr";
        fs::copy_file(fixtures::corpusDir() / "cdr/2018-davron-logo.cdr", drawing);
        const Picture expected = thumbnailerPicture(drawing, dir_.path());
        ASSERT_GT(expected.width, 0u);

        fixtures::Xvfb xvfb;
        Environment env = *environment_;
        env["DISPLAY"] = xvfb.display();
        const fs::path runtime = dir_.path() / "runtime";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        env["XDG_RUNTIME_DIR"] = runtime;
        // Their settings, icons and themes are the system's; the MIME
        // database the prefix's, which comes first.
        env["XDG_DATA_DIRS"] = (kPrefix / "share").string() + ":/usr/share";
        env["HOME"] = dir_.path();
        env.erase("QT_QPA_PLATFORM");
        std::vector<std::string> argv{"dbus-run-session", "--", viewer};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back(drawing);
        ChildProcess running(argv, env);

        fixtures::X11Probe probe(xvfb.display());
        const auto window = probe.waitForWindow(title, std::chrono::seconds(60));
        ASSERT_TRUE(window) << viewer << " showed no window titled " << title << "\n" << running.err();
        std::optional<std::pair<int, int>> found;
        fixtures::Picture screen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!found && std::chrono::steady_clock::now() < deadline) {
            screen = probe.capture(*window);
            found = findPicture(screen, expected);
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (!found) {
            std::vector<std::uint8_t> rgba;
            for (const auto& p : screen.pixels) rgba.insert(rgba.end(), {p.r, p.g, p.b, 255});
            const fs::path shot = fs::temp_directory_path() / ("velquor-" + viewer + "-window.png");
            fixtures::writeFile(shot, fixtures::encodeRgbaPng(static_cast<std::uint32_t>(screen.width),
                                                              static_cast<std::uint32_t>(screen.height), rgba));
            FAIL() << viewer << " did not show the picture; its window is in " << shot << "\n" << running.err();
        }
        running.stop();
    }
};

TEST_F(ViewerWindow, EyeOfGnomeShowsTheDrawing) { expectShown("eog", {}, "drawing.cdr"); }

#ifdef QT_IMAGE_CLIENT
// Without a window manager Gwenview's window keeps its bare title.
TEST_F(ViewerWindow, GwenviewShowsTheDrawing) { expectShown("gwenview", {}, "Gwenview"); }
#endif

} // namespace
