// velquor-thumbnailer --serve from the worker's side of its socket: drawing
// after drawing answered as the one-shot pixel mode answers, requests out
// of form refused, and its end when there is nobody left to serve.
#include "child_process.hpp"
#include "fixtures.hpp"
#include "thumbnailer/serve_protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velquor::Descriptor;

const std::string kThumbnailer = VELQUOR_THUMBNAILER;

// The thumbnailer serving this process over a socket pair, its standard
// error in a file.
class Server {
public:
    explicit Server(const fs::path& errors) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
        socket_ = Descriptor(ends[0]);
        const Descriptor theirs(ends[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const char* argv[] = {kThumbnailer.c_str(), "--serve", nullptr};
        const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(failed)));
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    int socket() const { return socket_.get(); }
    void close() { socket_.reset(); }

    // How it ended, within 10 s.
    std::optional<fixtures::Ending> ending() {
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? fixtures::exitedWith(WEXITSTATUS(status))
                                         : fixtures::killedBy(WTERMSIG(status));
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // The next answer whole: "pixels WxH" and the pixels, or "reason: TEXT".
    std::pair<std::string, std::string> answer() {
        std::string header = read(velquor::kServeAnswerHeaderBytes);
        if (header.size() != velquor::kServeAnswerHeaderBytes) return {"ended", header};
        const auto parsed = velquor::serveAnswerHeader(header.data());
        if (!parsed) return {"out of form", header};
        if (parsed->kind == velquor::ServeAnswerHeader::Kind::reason) return {"reason: " + read(parsed->length), {}};
        return {"pixels " + std::to_string(parsed->width) + "x" + std::to_string(parsed->height),
                read(std::size_t{parsed->width} * parsed->height * 4)};
    }

private:
    std::string read(std::size_t bytes) {
        std::string got;
        while (got.size() < bytes) {
            pollfd ready{socket_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 10'000) != 1) break;
            char buffer[65536];
            const ssize_t n = ::read(socket_.get(), buffer, std::min(sizeof buffer, bytes - got.size()));
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    Descriptor socket_;
    pid_t pid_ = -1;
};

// What the one-shot pixel mode writes for the drawing, less its header.
std::string oneShotPixels(const std::string& drawing, int size) {
    fixtures::ChildProcess child({kThumbnailer, "--pixels", "-s", std::to_string(size), drawing},
                                 fixtures::environmentWithoutDisplay());
    const auto finished = child.finish(60s);
    if (!finished || finished->out.size() < 16) throw std::runtime_error("no pixels from the one-shot mode");
    return finished->out.substr(16);
}

Descriptor openRead(const std::string& path) { return Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// Raw bytes and descriptors, as a request out of form would come.
void sendRaw(int socket, const std::string& bytes, const std::vector<int>& fds) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)));
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string request(std::uint32_t size, const char* magic = "VQSERVE1") {
    return std::string(magic, 8) + fixtures::le32Bytes(size);
}

// Sound drawings at two sizes and things that are no drawing, in turn: each
// answered as it would be alone (the pixels the one-shot mode writes, the
// reason it gives), through one process, which ends quietly once the
// worker closes its socket.
TEST(ThumbnailerServe, AnswersDrawingAfterDrawingUntilTheSocketCloses) {
    const fixtures::TempDir dir;
    const fixtures::TempFile drawing(
        fixtures::drawingWith(fixtures::encodeRgbaPng(300, 200, fixtures::patternRgba(300, 200, true))));
    const fixtures::TempFile letter("This is a letter, not a drawing.\n");
    Server server(dir.path() / "errors");
    const struct {
        std::string path;
        int size;
        std::string answer;
    } asked[] = {
        {drawing.path(), 128, "pixels 128x85"},
        {letter.path(), 128, "reason: zip: not a valid zip file"},
        {dir.path().string(), 128, "reason: read drawing: is a directory"},
        {drawing.path(), 256, "pixels 256x171"},
        {drawing.path(), 1, "pixels 1x1"},
    };
    for (const auto& a : asked) {
        SCOPED_TRACE(a.path + " at " + std::to_string(a.size));
        const Descriptor fd = openRead(a.path);
        ASSERT_TRUE(velquor::sendServeRequest(server.socket(), static_cast<std::uint32_t>(a.size), fd.get()));
        const auto [kind, pixels] = server.answer();
        EXPECT_EQ(kind, a.answer);
        if (kind.starts_with("pixels")) {
            EXPECT_TRUE(pixels == oneShotPixels(a.path, a.size)) << "not the one-shot mode's pixels";
        }
    }
    server.close();
    EXPECT_EQ(server.ending(), fixtures::exitedWith(0));
    EXPECT_EQ(fixtures::readFile(dir.path() / "errors"), "");
}

// A request not as the protocol has it is answered with why, and ends the
// run with that line: the stream may be out of step from there on.
TEST(ThumbnailerServe, RefusesARequestOutOfForm) {
    const fixtures::TempDir dir;
    const fixtures::TempFile drawing(
        fixtures::drawingWith(fixtures::encodeRgbaPng(20, 20, fixtures::patternRgba(20, 20, false))));
    const Descriptor readable = openRead(drawing.path());
    const Descriptor writable(::open(drawing.path().c_str(), O_WRONLY | O_CLOEXEC));
    const Descriptor pathOnly(::open(drawing.path().c_str(), O_PATH | O_CLOEXEC));
    const struct {
        const char* what;
        std::string bytes;
        std::vector<int> fds;
    } cases[] = {
        {"another tag", request(64, "VQSERVE2"), {readable.get()}},
        {"size 0", request(0), {readable.get()}},
        {"no descriptor", request(64), {}},
        {"two descriptors", request(64), {readable.get(), readable.get()}},
        {"a descriptor open for writing", request(64), {writable.get()}},
        {"an O_PATH descriptor", request(64), {pathOnly.get()}},
        {"cut short", request(64).substr(0, 7), {readable.get()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server server(dir.path() / "errors");
        sendRaw(server.socket(), c.bytes, c.fds);
        ::shutdown(server.socket(), SHUT_WR);
        EXPECT_EQ(server.answer().first, "reason: --serve: запрос не по форме");
        EXPECT_EQ(server.ending(), fixtures::exitedWith(1));
        EXPECT_EQ(fixtures::reportedMessage(fixtures::readFile(dir.path() / "errors")),
                  "Ошибка: --serve: запрос не по форме");
    }
}

// Started by anyone but the process at the other end of its socket (here
// a shell between them), or given no socket at all, it serves nobody.
TEST(ThumbnailerServe, ServesOnlyTheProcessThatStartedIt) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const Descriptor ours(ends[0]), theirs(ends[1]);
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        ::dup2(theirs.get(), STDIN_FILENO);
        ::execl("/bin/sh", "sh", "-c", ("'" + kThumbnailer + "' --serve; exit $?").c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    fixtures::ChildProcess noSocket({kThumbnailer, "--serve"}, fixtures::environmentWithoutDisplay());
    const auto finished = noSocket.finish(60s);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->exited && finished->code == 1);
    EXPECT_TRUE(fixtures::reportedMessage(finished->err).starts_with("Ошибка: --serve: стандартный ввод — не сокет: "))
        << finished->err;
}

} // namespace
