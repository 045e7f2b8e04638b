// Velquor as a desktop installs it: the Debian packages built from this
// tree (see make_test_package.sh) and what they put on the system, unpacked
// into a scratch root. The desktop's own tools judge the files: lintian,
// desktop-file-validate, man, dpkg, xdg-mime, ldd; the unpacked binary runs
// under a private Xvfb.
#include "child_process.hpp"
#include "display_servers.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"
#include "x11_probe.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <stdlib.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fixtures::ChildProcess;
using fixtures::Environment;
using fixtures::exitedWith;

const fs::path kPackageDir = VELQUOR_PACKAGE_DIR;
const fs::path kRoot = kPackageDir / "root";
// The packages' version: the project's, with the Debian release they are built on.
const std::string kVersion = VELQUOR_PACKAGE_VERSION;

const fs::path kBinary = "usr/bin/velquor";
// The parts the programs load on demand.
const fs::path kModules = fs::path("usr") / VELQUOR_MODULE_DIR;
const fs::path kDesktopEntry = "usr/share/applications/velquor.desktop";
const fs::path kIcon = "usr/share/icons/hicolor/scalable/apps/velquor.svg";
const fs::path kManualPage = "usr/share/man/man1/velquor.1.gz";
// The KDE thumbnail plugin's folder under /usr; empty where it is not built.
const fs::path kKdePluginDir = VELQUOR_KDE_PLUGIN_DIR;

// The picture loaders' folders under /usr; empty where they are not built.
const fs::path kPixbufLoaderDir = VELQUOR_PIXBUF_LOADER_DIR;
const fs::path kQtImagePluginDir = VELQUOR_QT_IMAGE_PLUGIN_DIR;

// The packages make_test_package.sh builds.
std::vector<std::string> packages() {
    std::vector<std::string> out{"velquor"};
    if (!kKdePluginDir.empty()) out.push_back("velquor-kde");
    if (!kPixbufLoaderDir.empty()) out.push_back("velquor-gdk-pixbuf");
    if (!kQtImagePluginDir.empty()) out.push_back("velquor-qt-image");
    return out;
}

// A fresh directory, removed with everything in it at the end.
struct ToolRun {
    fixtures::Ending ending;
    std::string out;
    std::string err;
};

// Runs a tool found on PATH to its end (killed after a minute).
ToolRun runTool(const std::vector<std::string>& argv, const Environment& env = fixtures::environmentWithoutDisplay()) {
    std::vector<std::string> resolved = argv;
    resolved[0] = fixtures::programPath(argv[0]);
    if (resolved[0].empty()) throw std::runtime_error(argv[0] + " is not installed (scripts/install-deps)");
    ChildProcess tool(resolved, env);
    const auto ending = tool.wait(60s);
    if (!ending) throw std::runtime_error(argv[0] + " did not finish within a minute");
    return {*ending, tool.out(), tool.err()};
}

// <package>_<version>_<architecture>.deb, as Debian names package files.
fs::path packageFile(const std::string& package = "velquor") {
    static const std::string architecture = [] {
        const ToolRun run = runTool({"dpkg", "--print-architecture"});
        return run.out.substr(0, run.out.find('\n'));
    }();
    return kPackageDir / (package + "_" + kVersion + "_" + architecture + ".deb");
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One field of a package's control file.
std::string controlField(const std::string& name, const std::string& package = "velquor") {
    const ToolRun run = runTool({"dpkg-deb", "--field", packageFile(package).string(), name});
    if (run.ending != exitedWith(0)) throw std::runtime_error("dpkg-deb --field: " + run.err);
    std::string value = run.out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// The packages named in a Depends field, without versions or alternatives.
std::set<std::string> dependedPackages(const std::string& depends) {
    std::set<std::string> names;
    std::istringstream items(depends);
    for (std::string item; std::getline(items, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        names.insert(item.substr(0, item.find(' ')));
    }
    return names;
}

class Package : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& package : packages())
            ASSERT_TRUE(fs::is_regular_file(packageFile(package)))
                << packageFile(package) << " is missing: the packaging.make_package test builds it";
    }
};

// The regular files a package holds, and the mode of each.
std::map<std::string, std::string> packageContents(const std::string& package) {
    const ToolRun list = runTool({"dpkg-deb", "--contents", packageFile(package).string()});
    if (list.ending != exitedWith(0)) throw std::runtime_error("dpkg-deb --contents: " + list.err);
    std::map<std::string, std::string> files;
    for (const auto& line : linesOf(list.out)) {
        // "-rwxr-xr-x root/root 151072 2026-12-15 08:06 ./usr/bin/velquor"
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        if (mode.starts_with('d')) continue;
        if (owner != "root/root") throw std::runtime_error("not owned by root: " + line);
        files[path] = mode;
    }
    return files;
}

TEST_F(Package, HoldsTheProgramItsDesktopEntryIconAndManualPageAndNothingElse) {
    const ToolRun list = runTool({"dpkg-deb", "--contents", packageFile().string()});
    ASSERT_EQ(list.ending, exitedWith(0)) << list.err;

    std::set<std::string> files;
    std::string binaryMode;
    for (const auto& line : linesOf(list.out)) {
        // "-rwxr-xr-x root/root 151072 2026-12-15 08:06 ./usr/bin/velquor"
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        if (mode.starts_with('d')) continue;
        EXPECT_EQ(owner, "root/root") << line;
        files.insert(path);
        if (path == "./" + kBinary.string()) binaryMode = mode;
    }
    const std::set<std::string> expected{
        "./" + kBinary.string(), "./" + kDesktopEntry.string(), "./" + kIcon.string(), "./" + kManualPage.string(),
        // the thumbnailer (thumbnailer_test.cpp) and the software centres' entry
        "./usr/bin/velquor-thumbnailer", "./usr/share/thumbnailers/velquor.thumbnailer",
        "./usr/share/man/man1/velquor-thumbnailer.1.gz",
        // what Debian asks of every package
        "./usr/share/doc/velquor/copyright", "./usr/share/doc/velquor/changelog.gz",
        "./usr/share/metainfo/io.github.velquor.Velquor.metainfo.xml",
        // drawings and templates known by their content
        "./usr/share/mime/packages/velquor.xml",
        // the decoders and the portal dialog, loaded on demand
        "./" + (kModules / "velquor-jpeg.so").string(), "./" + (kModules / "velquor-tiff.so").string(),
        "./" + (kModules / "velquor-portal.so").string()};
    EXPECT_EQ(files, expected);
    EXPECT_EQ(binaryMode, "-rwxr-xr-x");
}

// The KDE plugin comes alone in a package of its own, so the viewer's
// package pulls in no Qt.
TEST_F(Package, KdePackageHoldsThePluginAlone) {
    if (kKdePluginDir.empty()) GTEST_SKIP() << "the KDE thumbnail plugin is not built here";
    std::set<std::string> files;
    for (const auto& [path, mode] : packageContents("velquor-kde")) files.insert(path);
    const std::set<std::string> expected{"./usr/" + (kKdePluginDir / "velquorthumbnail.so").string(),
                                         "./usr/share/doc/velquor-kde/copyright",
                                         "./usr/share/doc/velquor-kde/changelog.gz"};
    EXPECT_EQ(files, expected);
    EXPECT_EQ(controlField("Package", "velquor-kde"), "velquor-kde");
    EXPECT_EQ(controlField("Version", "velquor-kde"), kVersion);
    EXPECT_EQ(controlField("Section", "velquor-kde"), "kde");
    EXPECT_EQ(controlField("Maintainer", "velquor-kde"), controlField("Maintainer"));
}

// lintian, Debian's own judge of packages, finds nothing to warn about.
TEST_F(Package, LintianFindsNoErrorsOrWarnings) {
    std::vector<std::string> argv{"lintian", "--display-level", ">=warning"};
    for (const auto& package : packages()) argv.push_back(packageFile(package).string());
    const ToolRun lintian = runTool(argv);
    // lintian of Debian 13 repeats AppStream 1.0's one warning, that the
    // entry names no homepage: that one waits for the project's owner (see
    // README.md), and is taken when it is all AppStream has to say.
    std::string out = lintian.out;
    const std::string repeated =
        "W: velquor: appstream-metadata-validation-failed Problems reported by \"appstreamcli validate-tree\".\n";
    if (const auto at = out.find(repeated); at != std::string::npos) {
        const ToolRun appstream =
            runTool({"appstreamcli", "validate", "--no-net", "--no-color",
                     (kRoot / "usr/share/metainfo/io.github.velquor.Velquor.metainfo.xml").string()});
        std::vector<std::string> said;
        for (const auto& line : linesOf(appstream.out))
            if (line.starts_with("W: ") || line.starts_with("E: ")) said.push_back(line);
        if (said == std::vector<std::string>{"W: io.github.velquor.Velquor:~: url-homepage-missing"})
            out.erase(at, repeated.size());
    }
    EXPECT_EQ(out, "") << lintian.out;
    EXPECT_EQ(lintian.ending, exitedWith(0)) << lintian.err;
}

// Each package's copyright file is machine-readable, says that the project
// has not chosen a licence yet, and names the library packages the
// package's Depends names, this release's, and no others; its changelog's
// newest entry is this version.
TEST_F(Package, CopyrightAndChangelogDescribeThisVersion) {
    for (const auto& package : packages()) {
        SCOPED_TRACE(package);
        const fs::path doc = kRoot / "usr/share/doc" / package;
        const std::string copyright = fixtures::readFile(doc / "copyright");
        EXPECT_TRUE(
            copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
        EXPECT_NE(copyright.find("\nFiles: *\nCopyright: "), std::string::npos);
        EXPECT_NE(copyright.find("have not chosen a licence for Velquor's own files\n yet."), std::string::npos);
        const std::set<std::string> depended = dependedPackages(controlField("Depends", package));
        std::set<std::string> named; // "  libtiff6 (LibTIFF): Hylafax"
        const std::regex libraryLine(R"(^  ([a-z0-9][a-z0-9+.-]+) \(.*)");
        for (const auto& line : linesOf(copyright))
            if (std::smatch m; std::regex_match(line, m, libraryLine)) named.insert(m[1]);
        std::set<std::string> libraries;
        for (const auto& name : depended)
            if (!name.starts_with("velquor")) libraries.insert(name);
        EXPECT_EQ(named, libraries) << "the libraries the copyright file names, and those Depends names";

        const ToolRun changelog = runTool({"gzip", "--decompress", "--stdout", (doc / "changelog.gz").string()});
        ASSERT_EQ(changelog.ending, exitedWith(0)) << changelog.err;
        EXPECT_TRUE(changelog.out.starts_with("velquor (" + kVersion + ") ")) << changelog.out;
    }
}

// Every program, module and plugin of the unpacked packages finds every
// library it links on this system.
TEST_F(Package, EveryBinaryFindsTheLibrariesItLinks) {
    int binaries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kRoot)) {
        if (!entry.is_regular_file() || fixtures::readFile(entry.path()).substr(0, 4) != "\x7f"
                                                                                         "ELF")
            continue;
        ++binaries;
        const ToolRun ldd = runTool({"ldd", entry.path().string()});
        EXPECT_EQ(ldd.ending, exitedWith(0)) << entry.path() << ": " << ldd.err;
        EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << entry.path() << ":\n" << ldd.out;
    }
    // The programs and their three modules, and each plugin or loader built.
    EXPECT_EQ(binaries, 5 + !kKdePluginDir.empty() + !kPixbufLoaderDir.empty() + !kQtImagePluginDir.empty());
}

TEST_F(Package, ControlFieldsNameTheProjectAndItsVersion) {
    EXPECT_EQ(controlField("Package"), "velquor");
    EXPECT_EQ(controlField("Version"), kVersion);
    EXPECT_EQ(controlField("Maintainer"), "Velquor developers <velquor@users.noreply.github.com>");
    EXPECT_EQ(controlField("Recommends"), "zenity, xdg-desktop-portal");
    EXPECT_EQ(controlField("Section"), "graphics");
}

// The libraries the package's binaries link (their NEEDED entries) and the
// packages of this system that provide them, in this architecture's
// directory (other architectures' copies, as in libc6-i386, do not count).
struct LinkedLibraries {
    std::set<std::string> sonames;
    std::set<std::string> providers;
};

LinkedLibraries linkedLibraries(const std::vector<fs::path>& binaries) {
    LinkedLibraries linked;
    const std::regex neededLine(R"(^\s*NEEDED\s+(\S+)\s*$)");
    for (const fs::path& file : binaries) {
        const ToolRun dynamic = runTool({"objdump", "-p", (kRoot / file).string()});
        if (dynamic.ending != exitedWith(0)) throw std::runtime_error(file.string() + ": " + dynamic.err);
        for (const auto& line : linesOf(dynamic.out))
            if (std::smatch m; std::regex_match(line, m, neededLine)) linked.sonames.insert(m[1]);
    }
    const ToolRun multiarch = runTool({"dpkg-architecture", "--query", "DEB_HOST_MULTIARCH"});
    const std::string libraryDir = "/" + multiarch.out.substr(0, multiarch.out.find('\n')) + "/";
    std::vector<std::string> search{"dpkg-query", "--search"};
    for (const auto& soname : linked.sonames) search.push_back("*" + libraryDir + soname);
    const ToolRun owners = runTool(search);
    if (owners.ending != exitedWith(0)) throw std::runtime_error("dpkg-query --search: " + owners.err);
    std::set<std::string> found;
    for (const auto& line : linesOf(owners.out)) {
        // "libxcb-shm0:amd64: /usr/lib/x86_64-linux-gnu/libxcb-shm.so.0"
        linked.providers.insert(line.substr(0, line.find_first_of(":,")));
        found.insert(line.substr(line.rfind('/') + 1));
    }
    if (found != linked.sonames) throw std::runtime_error("not every library has a package: " + owners.out);
    return linked;
}

// Every library the programs and their modules link comes from a package
// that Depends names with the least version dpkg-shlibdeps worked out, and
// Depends names nothing else: no Qt for the viewer.
TEST_F(Package, DependsNameThePackageOfEveryLinkedLibrary) {
    const LinkedLibraries linked =
        linkedLibraries({kBinary, fs::path("usr/bin/velquor-thumbnailer"), kModules / "velquor-jpeg.so",
                         kModules / "velquor-tiff.so", kModules / "velquor-portal.so"});
    for (const char* library : {"libxcb-shm.so.0", "libjpeg.so.62", "libtiff.so.6", "libsystemd.so.0"})
        EXPECT_TRUE(linked.sonames.contains(library)) << library;

    const std::string depends = controlField("Depends");
    EXPECT_EQ(dependedPackages(depends), linked.providers) << "Depends: " << depends;
    EXPECT_NE(depends.find("libc6 (>= 2."), std::string::npos) << depends;
    EXPECT_NE(depends.find("libxcb-shm0 (>= 1."), std::string::npos) << depends;
}

// The plugin's package depends on the libraries it links, KIO's and Qt's,
// and on the viewer's package of the same version for the thumbnailer.
TEST_F(Package, KdePackageDependsOnItsLibrariesAndTheThumbnailersPackage) {
    if (kKdePluginDir.empty()) GTEST_SKIP() << "the KDE thumbnail plugin is not built here";
    const LinkedLibraries linked = linkedLibraries({fs::path("usr") / kKdePluginDir / "velquorthumbnail.so"});
    EXPECT_TRUE(linked.providers.contains("libkf5kiogui5") || linked.providers.contains("libkf6kiogui6"));

    const std::string depends = controlField("Depends", "velquor-kde");
    std::set<std::string> expected = linked.providers;
    expected.insert("velquor");
    EXPECT_EQ(dependedPackages(depends), expected) << "Depends: " << depends;
    EXPECT_TRUE(depends.starts_with("velquor (= " + kVersion + "),")) << depends;
}

// The folders another package's dpkg trigger watches (its .triggers file):
// installing or removing a file there has that package rebuild its cache.
std::set<fs::path> triggerInterests(const std::string& package) {
    std::set<fs::path> out;
    for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info")) {
        const std::string name = entry.path().filename();
        if (name != package + ".triggers" && !(name.starts_with(package + ":") && name.ends_with(".triggers")))
            continue;
        for (const auto& line : linesOf(fixtures::readFile(entry.path())))
            if (line.starts_with("interest")) out.insert(line.substr(line.find(' ') + 1));
    }
    return out;
}

// Each picture loader comes alone in a package of its own, depending on the
// viewer's package of the same version (the thumbnailer, the MIME
// definition), and lies where the toolkit's trigger rebuilds its cache: the
// MIME definition where shared-mime-info's does, as Debian's packages do,
// with no maintainer scripts of their own.
TEST_F(Package, LoaderPackagesHoldTheirLoaderAloneWhereTheTriggersLook) {
    if (kPixbufLoaderDir.empty() && kQtImagePluginDir.empty()) GTEST_SKIP() << "no picture loader is built here";
    EXPECT_TRUE(triggerInterests("shared-mime-info").contains("/usr/share/mime/packages"));
    struct Loader {
        std::string package;
        fs::path file;
        std::string triggering; // the package whose trigger caches it, if any
    };
    std::vector<Loader> loaders;
    if (!kPixbufLoaderDir.empty())
        loaders.push_back(
            {"velquor-gdk-pixbuf", kPixbufLoaderDir / "libpixbufloader-velquor.so", "libgdk-pixbuf-2.0-0"});
    if (!kQtImagePluginDir.empty())
        loaders.push_back({"velquor-qt-image", kQtImagePluginDir / "libvelquorimage.so", ""});
    for (const auto& loader : loaders) {
        SCOPED_TRACE(loader.package);
        std::set<std::string> files;
        for (const auto& [path, mode] : packageContents(loader.package)) files.insert(path);
        const std::set<std::string> expected{"./usr/" + loader.file.string(),
                                             "./usr/share/doc/" + loader.package + "/copyright",
                                             "./usr/share/doc/" + loader.package + "/changelog.gz"};
        EXPECT_EQ(files, expected);
        EXPECT_EQ(controlField("Version", loader.package), kVersion);
        EXPECT_EQ(controlField("Section", loader.package), "graphics");
        const std::string depends = controlField("Depends", loader.package);
        EXPECT_TRUE(depends.starts_with("velquor (= " + kVersion + "),")) << depends;
        const LinkedLibraries linked = linkedLibraries({fs::path("usr") / loader.file});
        std::set<std::string> dependedOn = linked.providers;
        dependedOn.insert("velquor");
        EXPECT_EQ(dependedPackages(depends), dependedOn) << "Depends: " << depends;
        if (!loader.triggering.empty()) {
            EXPECT_TRUE(triggerInterests(loader.triggering).contains(fs::path("/usr") / loader.file.parent_path()));
        }
        const ToolRun info = runTool({"dpkg-deb", "--info", packageFile(loader.package).string()});
        EXPECT_EQ(info.out.find("postinst"), std::string::npos) << info.out;
    }
}

// apt installs the packages on the release they were built on, from what
// that release has: every dependency is met, and nothing is removed for
// them. Simulated (apt's --simulate), so the test changes no system.
TEST_F(Package, AptInstallsThemOnThisRelease) {
    std::vector<std::string> argv{
        "apt-get", "install", "--simulate", "--no-install-recommends", "-o", "Debug::NoLocking=true"};
    for (const auto& package : packages()) argv.push_back(packageFile(package).string());
    Environment env = fixtures::environmentWithoutDisplay();
    env["LC_ALL"] = "C.UTF-8";
    const ToolRun apt = runTool(argv, env);
    EXPECT_EQ(apt.ending, exitedWith(0)) << apt.out << apt.err;
    for (const auto& package : packages())
        EXPECT_NE(apt.out.find("\nInst " + package + " (" + kVersion + " "), std::string::npos)
            << package << " is not installed:\n"
            << apt.out << apt.err;
    EXPECT_EQ(apt.out.find("\nRemv "), std::string::npos) << apt.out;
}

TEST(DesktopEntry, PassesDesktopFileValidate) {
    const ToolRun check = runTool({"desktop-file-validate", (kRoot / kDesktopEntry).string()});
    EXPECT_EQ(check.ending, exitedWith(0));
    EXPECT_EQ(check.out + check.err, "");
}

// What a file manager asks when it offers "Open with": the default
// application for a drawing's MIME type, looked up in nothing but the
// scratch install (and the cache update-desktop-database keeps there, as
// the package system's trigger does on a real install).
TEST(DesktopEntry, IsTheDefaultApplicationForEveryCorelDrawType) {
    const fs::path applications = kRoot / "usr/share/applications";
    const ToolRun cache = runTool({"update-desktop-database", applications.string()});
    ASSERT_EQ(cache.ending, exitedWith(0)) << cache.err;

    const fixtures::TempDir home;
    const Environment env{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_DATA_DIRS", (kRoot / "usr/share").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_CONFIG_DIRS", (home.path() / "config-dirs").string()},
        // No session bus to ask which desktop is running.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
    };
    for (const std::string type : {"application/vnd.corel-draw", "application/x-cdr", "application/cdr",
                                   "application/coreldraw", "image/x-cdr", "image/cdr", "image/x-coreldraw"}) {
        const ToolRun query = runTool({"xdg-mime", "query", "default", type}, env);
        EXPECT_EQ(query.ending, exitedWith(0)) << type << ": " << query.err;
        EXPECT_EQ(query.out, "velquor.desktop\n") << type;
    }
    const ToolRun other = runTool({"xdg-mime", "query", "default", "image/png"}, env);
    EXPECT_EQ(other.out, "") << "velquor claims PNG pictures";
}

Environment manEnvironment() {
    Environment env = fixtures::environmentWithoutDisplay();
    env["LC_ALL"] = "C.UTF-8";
    env["MANWIDTH"] = "80";
    env.erase("MANPAGER");
    env.erase("PAGER");
    env.erase("MANOPT");
    return env;
}

TEST(ManualPage, RendersWithoutWarnings) {
    const ToolRun man =
        runTool({"man", "--warnings", "--local-file", (kRoot / kManualPage).string()}, manEnvironment());
    EXPECT_EQ(man.ending, exitedWith(0));
    EXPECT_EQ(man.err, "");
    // The Russian texts come through as text, not as escapes or question
    // marks; read with each run of spaces as one, however groff justifies
    // (groff 1.23 widens the spaces inside them too).
    const std::string text = std::regex_replace(man.out, std::regex("[ \n]+"), " ");
    EXPECT_NE(text.find("“Выберите CDR файл”"), std::string::npos) << man.out;
    EXPECT_NE(text.find("“CorelDRAW files” (*.cdr)"), std::string::npos) << man.out;
}

// The page's DIAGNOSTICS list the same messages as README.md's table, where
// PATH stands for any path and "…" for the rest of a message.
TEST(ManualPage, ListsEveryMessageOfTheReadme) {
    std::vector<std::string> messages;
    const std::regex code("`([^`]+)`");
    for (const auto& line : linesOf(fixtures::readFile(fs::path(VELQUOR_SOURCE_DIR) / "README.md"))) {
        if (!line.starts_with("| `Ошибка")) continue;
        const std::string cell = line.substr(0, line.find(" |", 2));
        for (std::sregex_iterator m(cell.begin(), cell.end(), code), end; m != end; ++m) messages.push_back((*m)[1]);
    }
    ASSERT_GE(messages.size(), 10u) << "README.md's message table moved or changed form";

    Environment env = manEnvironment();
    env["MANWIDTH"] = "1000"; // each message on one line
    const ToolRun man =
        runTool({"man", "--no-hyphenation", "--no-justification", "--local-file", (kRoot / kManualPage).string()}, env);
    ASSERT_EQ(man.ending, exitedWith(0)) << man.err;
    std::set<std::string> lines;
    for (auto line : linesOf(man.out)) {
        line.erase(0, line.find_first_not_of(' '));
        lines.insert(line);
    }
    for (const auto& message : messages) {
        // The page names the path in lower case, as man pages name arguments.
        std::string wanted = message;
        if (const auto at = wanted.find("PATH"); at != std::string::npos) wanted.replace(at, 4, "path");
        EXPECT_TRUE(lines.contains(wanted)) << "the manual page lacks the line \"" << wanted << "\"";
    }
}

// The unpacked program, with the libraries of this system, shows a drawing
// in a window titled with its path and ends with status 0 when the window
// is closed, as a window manager closes it.
TEST(InstalledProgram, ShowsADrawingAndExitsZeroWhenItsWindowIsClosed) {
    ASSERT_TRUE(fs::is_regular_file(kRoot / kBinary)) << "the packaging.make_package test unpacks it";

    constexpr int kWidth = 48, kHeight = 32;
    const auto rgba = fixtures::patternRgba(kWidth, kHeight, false);
    const fixtures::TempFile drawing(fixtures::drawingWith(fixtures::encodeRgbaPng(kWidth, kHeight, rgba)));

    const fixtures::Xvfb xvfb;
    Environment env = fixtures::environmentWithoutDisplay();
    env["DISPLAY"] = xvfb.display();
    // Kept off the session bus of whoever runs the tests.
    const fixtures::TempDir scratch;
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (scratch.path() / "no-bus").string();
    ChildProcess viewer({(kRoot / kBinary).string(), drawing.path()}, env);

    fixtures::X11Probe probe(xvfb.display());
    const auto window = probe.waitForWindow("Velquor: " + drawing.path(), 20s);
    ASSERT_TRUE(window) << "no window titled \"Velquor: " << drawing.path() << "\"; " << viewer.err();

    // The window shows the picture from its top-left corner, once drawn.
    bool shown = false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !shown && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        const fixtures::Picture seen = probe.capture(*window);
        if (seen.width < kWidth || seen.height < kHeight) continue;
        shown = true;
        for (int y = 0; y < kHeight && shown; ++y)
            for (int x = 0; x < kWidth && shown; ++x) {
                const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 4;
                shown = seen.at(x, y) == fixtures::Rgb{rgba[i], rgba[i + 1], rgba[i + 2]};
            }
    }
    EXPECT_TRUE(shown) << "the window never showed the drawing's preview";

    probe.requestClose(*window);
    EXPECT_EQ(viewer.wait(10s), exitedWith(0));
    EXPECT_EQ(viewer.err(), "");
}

// The unpacked programs find the modules they load on demand in their own
// package's folder: a JPEG and a TIFF preview turn into thumbnails.
TEST(InstalledProgram, LoadsItsDecodersFromItsOwnPackage) {
    const fs::path thumbnailer = kRoot / "usr/bin/velquor-thumbnailer";
    ASSERT_TRUE(fs::is_regular_file(thumbnailer)) << "the packaging.make_package test unpacks it";
    const auto rgb = [] {
        std::vector<std::uint8_t> samples;
        for (const auto v : fixtures::patternRgba(16, 8, false)) samples.push_back(v);
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < samples.size(); i += 4) out.insert(out.end(), &samples[i], &samples[i + 3]);
        return out;
    }();
    fixtures::TiffParams tiff{.width = 16, .height = 8};
    tiff.samples.assign(rgb.begin(), rgb.end());
    const std::vector<std::pair<const char*, std::string>> previews{
        {"JPEG", fixtures::encodeJpeg({.width = 16, .height = 8, .samples = rgb})},
        {"TIFF", fixtures::encodeTiff(tiff)},
    };
    const fixtures::TempDir scratch;
    for (const auto& [form, preview] : previews) {
        SCOPED_TRACE(form);
        const fixtures::TempFile drawing(fixtures::drawingWith(preview));
        const fs::path out = scratch.path() / (std::string(form) + ".png");
        const ToolRun run = runTool({thumbnailer.string(), "-s", "128", drawing.path(), out.string()});
        EXPECT_EQ(run.ending, exitedWith(0)) << run.err;
        EXPECT_TRUE(fs::is_regular_file(out));
    }
}

} // namespace
