// The file dialog through the zenity program, for desktops without a file
// chooser portal: started without a shell, its output is the chosen path.
#include "dialog/dialog_service.hpp"

#include "common/descriptor.hpp"
#include "dialog/child_locale.hpp"
#include "common/display_choice.hpp"
#include "common/error_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velquor {
namespace {

// Only this much of zenity's error output is kept for the message.
constexpr std::size_t kMaxErrorText = 64 * 1024;

struct Pipe {
    Descriptor read, write;
};

std::expected<Pipe, int> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// What puts zenity on the display server the window goes to. GTK tries
// Wayland first, and its default compositor socket, wayland-0, even with no
// WAYLAND_DISPLAY: where DISPLAY decided, it is told to use X11 (unless the
// user chose a backend); where the runtime directory's socket decided, it is
// told which one.
std::vector<std::string> displayVariables() {
    const DisplayEnvironment environment = DisplayEnvironment::current();
    const DisplayChoice choice = chooseDisplay(environment);
    const char* backend = std::getenv("GDK_BACKEND");
    if (choice.server == DisplayServer::x11 && !environment.display.empty() && (backend == nullptr || *backend == '\0'))
        return {"GDK_BACKEND=x11"};
    if (choice.server == DisplayServer::wayland && !choice.scannedSocket.empty())
        return {"WAYLAND_DISPLAY=" + choice.scannedSocket};
    return {};
}

// Our environment, with the display variables above and a UTF-8 character
// set where ours is narrower, so zenity reads the title and prints the chosen
// name's bytes as they are; its buttons stay in the user's language.
std::vector<std::string> childEnvironment() {
    const std::vector<std::string> added = displayVariables();
    const auto replaced = [&added](std::string_view entry) {
        return std::any_of(added.begin(), added.end(), [entry](const std::string& a) {
            return entry.substr(0, entry.find('=') + 1) == std::string_view(a).substr(0, a.find('=') + 1);
        });
    };
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!replaced(*e)) env.emplace_back(*e);
    env.insert(env.end(), added.begin(), added.end());
    return utf8CharacterEnvironment(env);
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads both pipes to their end; a child that fills one of them while we
// wait on the other must not stall.
std::expected<void, int> drain(int outFd, int errFd, std::string& out, std::string& err) {
    std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    char buf[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno);
            if (n == 0) {
                fds[i].fd = -1;
                continue;
            }
            const std::size_t room = sinks[i] == &err ? kMaxErrorText - std::min(kMaxErrorText, err.size()) : n;
            sinks[i]->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        }
    }
    return {};
}

// zenity's error output as one line: its lines, trimmed, joined by "; ".
std::string oneLine(std::string_view text) {
    std::string line;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view part = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
        if (part.empty()) continue;
        if (!line.empty()) line += "; ";
        line += part;
    }
    return line;
}

bool saysNoDisplay(std::string_view err) {
    std::string lower(err);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("cannot open display") != std::string::npos;
}

ServiceError failed(std::string why) { return {"zenity: " + std::move(why), false}; }

} // namespace

ServiceAnswer askZenity(const DialogRequest& request) {
    std::vector<std::string> args{"zenity", "--file-selection", "--title=" + request.title,
                                  "--file-filter=" + request.filterName + " | " + request.pattern};
    std::vector<std::string> env = childEnvironment();
    auto argv = pointersTo(args);
    auto envp = pointersTo(env);

    auto out = makePipe();
    if (!out) return std::unexpected(failed("pipe: " + systemReason(out.error())));
    auto err = makePipe();
    if (!err) return std::unexpected(failed("pipe: " + systemReason(err.error())));

    FileActions actions;
    posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.actions, out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, err->write.get(), STDERR_FILENO);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "zenity", &actions.actions, nullptr, argv.data(), envp.data());
    if (spawned == ENOENT) return std::unexpected(ServiceError{"zenity: not found on PATH", true});
    if (spawned != 0) return std::unexpected(ServiceError{"zenity: cannot start: " + systemReason(spawned), true});
    out->write.reset();
    err->write.reset();

    std::string chosen, errors;
    const auto drained = drain(out->read.get(), err->read.get(), chosen, errors);
    // The child is reaped whatever happened to its pipes.
    out->read.reset();
    err->read.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::unexpected(failed("wait: " + systemReason(errno)));
    if (!drained) return std::unexpected(failed("read: " + systemReason(drained.error())));

    const std::string errorText = oneLine(errors);
    if (WIFSIGNALED(status))
        return std::unexpected(failed("killed by signal " + std::to_string(WTERMSIG(status)) +
                                      (errorText.empty() ? "" : ": " + errorText)));
    switch (WEXITSTATUS(status)) {
    case 0:
        if (chosen.ends_with('\n')) chosen.pop_back();
        // zenity's stand-in for a name it could not convert to print.
        if (chosen == "(null)") return std::unexpected(failed("the chosen file's name could not be printed"));
        return chosen;
    case 1:
        if (saysNoDisplay(errors)) return std::unexpected(failed(errorText));
        return std::nullopt;
    default:
        return std::unexpected(
            failed(errorText.empty() ? "exit status " + std::to_string(WEXITSTATUS(status)) : errorText));
    }
}

} // namespace velquor
