// The viewer started without an argument, asking for the drawing: the real
// binary on a private session bus, against a stand-in portal and a
// stand-in zenity, with a PATH that holds nothing else.
#include "child_process.hpp"
#include "dialog_session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <regex>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace dialog_session;
using fixtures::ChildProcess;
using fixtures::Environment;
using fixtures::Finished;

namespace {

const std::string kMissing = ": no such file or directory";

// A file that does not exist gives no lines rather than an error. Tests use this to show that a
// service was not asked, since its record is then missing.
std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One run's surroundings: a temporary home and runtime directory, the
// viewer's PATH (a directory of its own, empty until zenity is put there),
// and, when the test asks, a private bus with the stand-in portal on it.
class Session {
public:
    Session() {
        std::filesystem::create_directory(bin());
        std::filesystem::create_directory(runtime());
        // Access for the owner alone (0700), as the XDG rules require of a runtime directory.
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
    }

    std::filesystem::path dir() const { return dir_.path(); }
    std::filesystem::path bin() const { return dir() / "bin"; }
    std::filesystem::path runtime() const { return dir() / "run"; }

    void startBus() {
        // A second call keeps the running bus. Replacing it would end the daemon whose address the
        // portal or a viewer may already use.
        if (!bus_) bus_.emplace(dir());
    }

    // The stand-in portal with the given behaviour (see stand_in_portal.cpp).
    void startPortal(const std::vector<std::string>& behaviour) {
        startBus();
        // The first argument names the file that portalRequest() reads back; the behaviour words
        // follow it.
        std::vector<std::string> argv{STAND_IN_PORTAL, (dir() / "portal-request").string()};
        argv.insert(argv.end(), behaviour.begin(), behaviour.end());
        portal_.emplace(argv, Environment{{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
        const auto ready = portal_->readLine(10s);
        // An empty optional also differs from "ready", so a timeout or an early end lands here
        // too. What the portal wrote to stderr is quoted only if it ends within the next second.
        if (ready != "ready") {
            const auto ended = portal_->finish(1s);
            throw std::runtime_error("the stand-in portal did not start: " + (ended ? ended->err : ""));
        }
    }

    // A zenity that records its arguments and locale settings, then writes `out` and
    // `err` and exits with `status`.
    void installZenity(int status, const std::string& out, const std::string& err = "") {
        const auto record = shellQuoted((dir() / "zenity-call").string());
        // The first redirection creates the record even when there are no arguments, so
        // zenityRan() only has to look for the file. Arguments come one to a line, followed by the
        // four locale lines; an unset variable and an empty one look the same there. Only shell
        // built-ins are used, as the viewer's PATH holds no other programs. The texts go through
        // '%s', so a percent sign or backslash in them is printed unchanged.
        std::ofstream(bin() / "zenity") << "#!/bin/sh\n"
                                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << record << "\n"
                                        << "printf 'LC_ALL=%s\\nLC_CTYPE=%s\\nLC_MESSAGES=%s\\nLANG=%s\\n' "
                                           "\"$LC_ALL\" \"$LC_CTYPE\" \"$LC_MESSAGES\" \"$LANG\" >> "
                                        << record << "\n"
                                        << "printf '%s' " << shellQuoted(out) << "\n"
                                        << "printf '%s' " << shellQuoted(err) << " >&2\n"
                                        << "exit " << status << "\n";
        // The script is already closed here, as its stream was a temporary. Linux refuses to
        // execute a file that is still open for writing.
        std::filesystem::permissions(bin() / "zenity", std::filesystem::perms::owner_all);
    }

    // The viewer with no argument; the environment is exactly this.
    Finished runViewer(const Environment& extraEnv = {}) {
        Environment env{{"PATH", bin().string()}, {"HOME", dir().string()}, {"XDG_RUNTIME_DIR", runtime().string()}};
        // Without a bus the variable is left unset, which leaves the viewer only the runtime
        // directory to look in.
        if (bus_) env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
        // insert() leaves existing keys alone, so a test can add variables but cannot replace
        // PATH, HOME, the runtime directory or the bus address set above.
        env.insert(extraEnv.begin(), extraEnv.end());
        ChildProcess viewer({VELQUOR_BINARY}, env);
        auto finished = viewer.finish(30s);
        if (!finished) {
            ADD_FAILURE() << "the viewer did not end within 30 s";
            // These values fail expectReport and expectQuietEnd as well, so a hung viewer cannot
            // pass for either outcome.
            return {.exited = false, .code = -1};
        }
        return *finished;
    }

    std::vector<std::string> portalRequest() const { return linesOf(dir() / "portal-request"); }
    bool zenityRan() const { return std::filesystem::exists(dir() / "zenity-call"); }
    std::vector<std::string> zenityCall() const { return linesOf(dir() / "zenity-call"); }

private:
    // Members are destroyed in reverse order: first the portal, then the bus it is connected to,
    // and last the directory that holds the bus socket and the records.
    TempDir dir_;
    std::optional<PrivateBus> bus_;
    std::optional<ChildProcess> portal_;
};

// A unix socket listening at `path`, as a compositor's is.
class ListeningSocket {
public:
    explicit ListeningSocket(const std::filesystem::path& path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed structure and the copy of one byte less than its size keep the path
        // NUL-terminated. The path has to fit in sun_path, 108 bytes on Linux with the NUL.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Nothing accepts connections, and nothing needs to: a client's connect succeeds once it
        // is queued in the backlog.
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
    }
    ~ListeningSocket() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

private:
    int fd_;
};

// A name that needs every kind of care on its way through a URI.
std::string awkwardName(const Session& s) { return (s.dir() / "Чертёж 1 #2 100% a+b;c?.cdr").string(); }

// A failure as the user sees it: exit status 1, one message on stderr and nothing on stdout.
// Failures in these checks do not stop the caller, so `what` has to identify the case.
void expectReport(const Finished& run, const std::string& message, const std::string& what) {
    EXPECT_TRUE(run.exited) << what;
    EXPECT_EQ(run.code, 1) << what;
    EXPECT_EQ(fixtures::reportedMessage(run.err), message) << what;
    EXPECT_EQ(run.out, "") << what;
}

// A dialog closed without a choice is no error: status 0 and not a byte on either stream.
void expectQuietEnd(const Finished& run, const std::string& what) {
    EXPECT_TRUE(run.exited) << what;
    EXPECT_EQ(run.code, 0) << what;
    EXPECT_EQ(run.err, "") << what;
    EXPECT_EQ(run.out, "") << what;
}

} // namespace

TEST(Dialog, PortalGetsTheWholeRequestAndThePathArrivesByteForByte) {
    Session s;
    const std::string name = awkwardName(s);
    // Escaping matters for this name: a bare '#' would start a fragment and a bare '?' a query,
    // while "100%" would look like a broken escape. They travel as %23, %3F and %25.
    s.startPortal({"answer", "0", "file://" + percentEncoded(name)});
    // A decoy that would succeed. Had zenity been asked, its record would exist and the report
    // could name this path instead.
    s.installZenity(0, "/never/used.cdr\n");

    const Finished run = s.runViewer();
    // The file does not exist: extraction's own report names the exact path.
    expectReport(run, "Ошибка: open " + name + kMissing, "chosen through the portal");
    EXPECT_FALSE(s.zenityRan());

    const auto request = s.portalRequest();
    // Fatal, because the checks below index all seven lines.
    ASSERT_EQ(request.size(), 7u) << ::testing::PrintToString(request);
    // The caller appears under its unique bus name, which starts with a colon, as in ":1.5".
    EXPECT_TRUE(request[0].starts_with("sender :")) << request[0];
    EXPECT_EQ(request[1], "parent_window \"\"");
    EXPECT_EQ(request[2], "title \"Выберите CDR файл\"");
    EXPECT_EQ(request[3], "option directory b false");
    EXPECT_EQ(request[4], "option filters a(sa(us)) [(\"CorelDRAW files\", [(0, \"*.cdr\")])]");
    // The viewer picks the token, so only its form is checked. It becomes an element of a D-Bus
    // object path, where just letters, digits and underscores are allowed.
    EXPECT_TRUE(std::regex_match(request[5], std::regex(R"(option handle_token s "[A-Za-z0-9_]+")"))) << request[5];
    EXPECT_EQ(request[6], "option multiple b false");
}

TEST(Dialog, PortalAnswersThatCarryAPath) {
    struct Case {
        const char* what;
        std::vector<std::string> behaviour; // '@' stands for the session's directory, escaped
        std::string chosen;                 // the name that should arrive, within that directory
    };
    // The third URI decodes as D0 81 to Ё, 20 to a space, 23 to # and 25 to %, giving "/Ё #%.cdr".
    // In the last one %2f becomes a real separator, so x%2fy is the file y in directory x, and e2
    // 84 96 is №.
    const std::vector<Case> cases = {
        {"host localhost", {"answer", "0", "file://localhost@/a.cdr"}, "/a.cdr"},
        {"first of two", {"answer", "0", "file://@/1.cdr", "file://@/2.cdr"}, "/1.cdr"},
        {"answer before the reply", {"early", "0", "file://@/%D0%81%20%23%25.cdr"}, "/Ё #%.cdr"},
        {"upper-case scheme, escaped slash, lower-case hex",
         {"answer", "0", "FILE://@/x%2fy%e2%84%96.cdr"},
         "/x/y№.cdr"},
    };
    for (const auto& c : cases) {
        Session s;
        std::vector<std::string> behaviour = c.behaviour;
        // The directory exists only once the session does, so it is filled in here. One '@' per
        // argument is replaced; the mode and the response code contain none and stay as they are.
        for (auto& arg : behaviour)
            if (const auto at = arg.find('@'); at != std::string::npos)
                arg.replace(at, 1, percentEncoded(s.dir().string()));
        s.startPortal(behaviour);
        // No zenity is installed, so a viewer that rejected the portal's answer would report a
        // different message.
        expectReport(s.runViewer(), "Ошибка: open " + s.dir().string() + c.chosen + kMissing, c.what);
    }
}

TEST(Dialog, CancelAndOtherEndsOfThePortalDialogAreQuiet) {
    // Both codes are tried with the answer sent after the method's reply and before it, since a
    // viewer that starts listening late would miss the early one.
    for (const char* code : {"1", "2"}) {
        for (const char* mode : {"answer", "early"}) {
            Session s;
            s.startPortal({mode, code});
            s.installZenity(0, "/never/used.cdr\n");
            expectQuietEnd(s.runViewer(), std::string("response ") + code + ", " + mode);
            EXPECT_FALSE(s.zenityRan());
        }
    }
}

// Once the portal has accepted the request, its failure ends the run with a report. The working
// zenity installed below shows that the viewer does not open a second dialog.
TEST(Dialog, PortalFailuresAfterTheRequestWasTakenAreFinal) {
    const std::string prefix = "Ошибка выбора файла: file chooser portal: ";
    struct Case {
        std::vector<std::string> behaviour;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"answer", "0"}, prefix + "the response names no file"},
        {{"answer", "0", "https://example.com/a.cdr"}, prefix + "not a local file URI: https://example.com/a.cdr"},
        {{"answer", "0", "file://server/share/a.cdr"}, prefix + "not a local file URI: file://server/share/a.cdr"},
        {{"answer", "0", "file:///tmp/a%00b.cdr"}, prefix + "file URI holds a NUL byte: file:///tmp/a%00b.cdr"},
        {{"answer", "0", "file:///tmp/a.cdr#x"}, prefix + "malformed file URI: file:///tmp/a.cdr#x"},
        {{"answer", "3"}, prefix + "unknown response 3"},
        {{"vanish"}, prefix + "the portal left the bus before answering"},
    };
    for (const auto& c : cases) {
        Session s;
        s.startPortal(c.behaviour);
        s.installZenity(0, "/never/used.cdr\n");
        const std::string what = ::testing::PrintToString(c.behaviour);
        expectReport(s.runViewer(), c.message, what);
        EXPECT_FALSE(s.zenityRan()) << what;
    }
}

TEST(Dialog, WithoutAFileChooserPortalZenityIsAsked) {
    struct Case {
        const char* what;
        bool bus;
        std::vector<std::string> portal; // empty: none on the bus
    };
    // The last case differs from "vanish" in the test above: here the portal leaves before
    // replying to the call, so no request was taken and zenity may still be asked.
    const std::vector<Case> cases = {
        {"no session bus", false, {}},
        {"a bus without a portal", true, {}},
        {"a portal without a file chooser", true, {"no-file-chooser"}},
        {"a portal that leaves without replying", true, {"no-reply"}},
    };
    for (const auto& c : cases) {
        Session s;
        // startPortal() starts the bus by itself; this line serves the case that has a bus and no
        // portal.
        if (c.bus) s.startBus();
        if (!c.portal.empty()) s.startPortal(c.portal);
        const std::string name = awkwardName(s);
        // The line break after the name must be removed, as the expected report has none. The
        // toolkit's message on stderr must be ignored because the status is 0.
        s.installZenity(0, name + "\n", "Gtk-Message: 10:00:00.000: GtkDialog mapped without a transient parent.\n");

        // Our narrow character set must not reach zenity, but the rest of our
        // locale (the language of its buttons) must.
        const Finished run = s.runViewer({{"LC_ALL", "C"}, {"LANG", "C"}});
        expectReport(run, "Ошибка: open " + name + kMissing, c.what);
        // LC_ALL overrides every other locale variable, so it has to be emptied before
        // LC_CTYPE=C.UTF-8 can take effect. Its old value, C, moves to LC_MESSAGES to keep the
        // language, and LANG passes through unchanged.
        const std::vector<std::string> expected{"--file-selection",
                                                "--title=Выберите CDR файл",
                                                "--file-filter=CorelDRAW files | *.cdr",
                                                "LC_ALL=",
                                                "LC_CTYPE=C.UTF-8",
                                                "LC_MESSAGES=C",
                                                "LANG=C"};
        EXPECT_EQ(s.zenityCall(), expected) << c.what;
    }
}

// The dialog goes to the display server the window would: zenity is told
// which (GTK would try a compositor's socket, wayland-0, of its own accord),
// and the portal, which shows its dialog on this machine's desktop, is not
// asked for an X display of another host (ssh -X).
TEST(Dialog, FollowsTheDisplayTheEnvironmentChooses) {
    struct Case {
        const char* what;
        Environment env;
        bool portal;                         // on the bus, cancelling if asked
        std::vector<std::string> zenitySees; // GDK_BACKEND, WAYLAND_DISPLAY
    };
    // A non-empty WAYLAND_DISPLAY wins over DISPLAY, and an empty one counts as not set. When X11
    // is chosen, GDK_BACKEND=x11 is added unless the user has set that variable. With neither
    // display named, the socket found in the runtime directory is passed on by name, here
    // wayland-1. The host in "localhost:10.0" marks a forwarded display.
    const std::vector<Case> cases = {
        {"DISPLAY beside a compositor's socket", {{"DISPLAY", ":7"}}, false, {"GDK_BACKEND=x11", "WAYLAND_DISPLAY="}},
        {"WAYLAND_DISPLAY set empty, and DISPLAY",
         {{"DISPLAY", ":7"}, {"WAYLAND_DISPLAY", ""}},
         false,
         {"GDK_BACKEND=x11", "WAYLAND_DISPLAY="}},
        {"the user's own GDK_BACKEND",
         {{"DISPLAY", ":7"}, {"GDK_BACKEND", "wayland"}},
         false,
         {"GDK_BACKEND=wayland", "WAYLAND_DISPLAY="}},
        {"WAYLAND_DISPLAY",
         {{"DISPLAY", ":7"}, {"WAYLAND_DISPLAY", "wayland-5"}},
         false,
         {"GDK_BACKEND=", "WAYLAND_DISPLAY=wayland-5"}},
        {"only the compositor's socket", {}, false, {"GDK_BACKEND=", "WAYLAND_DISPLAY=wayland-1"}},
        {"ssh -X beside the desktop's portal",
         {{"DISPLAY", "localhost:10.0"}},
         true,
         {"GDK_BACKEND=x11", "WAYLAND_DISPLAY="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        if (c.portal) s.startPortal({"answer", "1"});
        const std::filesystem::path record = s.dir() / "zenity-display";
        // This script replaces installZenity() because the display variables are what is recorded
        // here. Exit status 1 with nothing on stderr is a cancel, so the viewer ends quietly.
        std::ofstream(s.bin() / "zenity") << "#!/bin/sh\nprintf 'GDK_BACKEND=%s\\nWAYLAND_DISPLAY=%s\\n' "
                                             "\"$GDK_BACKEND\" \"$WAYLAND_DISPLAY\" > "
                                          << shellQuoted(record.string()) << "\nexit 1\n";
        std::filesystem::permissions(s.bin() / "zenity", std::filesystem::perms::owner_all);
        // The socket listens in every case, including those that expect X11, so a viewer that
        // preferred it to DISPLAY would be caught.
        const ListeningSocket compositor(s.runtime() / "wayland-1");

        expectQuietEnd(s.runViewer(c.env), c.what);
        // If zenity never ran, the record is missing, reads as no lines and fails this comparison.
        EXPECT_EQ(linesOf(record), c.zenitySees);
        if (c.portal) {
            // A cancelling portal would also end the run quietly, so only its missing request
            // shows that it was passed over.
            EXPECT_TRUE(s.portalRequest().empty()) << "the portal was asked";
        }
    }
}

// On this machine's displays the portal is the dialog, whichever it is.
TEST(Dialog, PortalIsAskedOnThisMachinesDisplays) {
    // "unix:7" has text before the colon like a remote display, yet it means the local socket of
    // display 7.
    for (const Environment& env : {Environment{{"DISPLAY", ":7"}}, Environment{{"WAYLAND_DISPLAY", "wayland-5"}},
                                   Environment{{"DISPLAY", "unix:7"}}}) {
        // Each environment holds a single variable, so its first entry describes it fully.
        SCOPED_TRACE(env.begin()->first + "=" + env.begin()->second);
        Session s;
        s.startPortal({"answer", "1"});
        s.installZenity(0, "/never/used.cdr\n");
        expectQuietEnd(s.runViewer(env), "portal cancelled");
        EXPECT_FALSE(s.zenityRan());
        // A quiet end does not tell who was asked; the recorded request does.
        EXPECT_FALSE(s.portalRequest().empty());
    }
}

TEST(Dialog, ZenityOutcomes) {
    const std::string prefix = "Ошибка выбора файла: zenity: ";
    struct Case {
        const char* what;
        int status;
        std::string out, err;
        int viewerStatus;
        std::string message; // empty for a quiet end
    };
    // Status 1 alone does not decide the outcome: with no stderr, or only a Gtk-Message line, it
    // is a cancel, but with the display warning it is a failure. An empty name is still passed on,
    // and as kMissing starts with a colon the report reads "open : no such file or directory". In
    // "other failure" the blank line is dropped, the second line trimmed and the rest joined with
    // "; ". With nothing on stderr the status itself is reported.
    const std::vector<Case> cases = {
        {"empty name", 0, "\n", "", 1, "Ошибка: open " + kMissing},
        {"name without line break", 0, "/tmp/no-such-dir/a.cdr", "", 1,
         "Ошибка: open /tmp/no-such-dir/a.cdr" + kMissing},
        {"unprintable name", 0, "(null)\n", "", 1, prefix + "the chosen file's name could not be printed"},
        {"cancel", 1, "", "", 0, ""},
        {"cancel with toolkit chatter", 1, "", "Gtk-Message: GtkDialog mapped without a transient parent.\n", 0, ""},
        {"no display", 1, "", "\n(zenity:42): Gtk-WARNING **: 10:00:00.000: cannot open display: :7\n", 1,
         prefix + "(zenity:42): Gtk-WARNING **: 10:00:00.000: cannot open display: :7"},
        {"other failure", 5, "", "first line\n\n  second line  \n", 1, prefix + "first line; second line"},
        {"silent failure", 255, "", "", 1, prefix + "exit status 255"},
    };
    for (const auto& c : cases) {
        Session s;
        s.installZenity(c.status, c.out, c.err);
        // The session has no bus, so the portal attempt fails first and the viewer turns to
        // zenity.
        const Finished run = s.runViewer();
        if (c.message.empty()) {
            expectQuietEnd(run, c.what);
        } else {
            EXPECT_EQ(run.code, c.viewerStatus) << c.what;
            expectReport(run, c.message, c.what);
        }
        EXPECT_TRUE(s.zenityRan()) << c.what;
    }
}

// When both ways fail, the report gives both reasons, the portal's first. The bin directory stays
// empty here, so the second half is the same in the three blocks.
TEST(Dialog, NeitherServiceReachable) {
    const std::string start = "Ошибка выбора файла: file chooser portal: ";
    const std::string end = "; zenity: not found on PATH";
    {
        Session s;
        expectReport(s.runViewer(), start + "no session bus: no such file or directory" + end, "empty runtime dir");
    }
    {
        Session s;
        // remove() deletes a directory only when it is empty, which holds as neither a bus nor a
        // socket was put there.
        std::filesystem::remove(s.runtime());
        // Started directly because runViewer() sets XDG_RUNTIME_DIR in every run. Without it there
        // is no place to look for a bus, and the report says "no session bus address" instead of
        // naming a missing file.
        ChildProcess viewer({VELQUOR_BINARY}, {{"PATH", s.bin().string()}, {"HOME", s.dir().string()}});
        const auto run = viewer.finish(30s);
        // Fatal, since an empty result is dereferenced on the next line.
        ASSERT_TRUE(run);
        expectReport(*run, start + "no session bus address" + end, "no runtime dir, no address");
    }
    {
        Session s;
        // The private bus has no service directories, so it cannot start a portal on demand, and
        // its own error text ends up in the report.
        s.startBus();
        expectReport(s.runViewer(),
                     start +
                         "org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.portal.Desktop "
                         "was not provided by any .service files" +
                         end,
                     "bus without portal");
    }
}
