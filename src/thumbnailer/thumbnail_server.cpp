#include "thumbnailer/thumbnail_server.hpp"

#include "common/error_text.hpp"
#include "common/input_limits.hpp"
#include "common/report.hpp"
#include "common/write_all.hpp"
#include "thumbnailer/confined_thumbnail.hpp"
#include "thumbnailer/serve_protocol.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velquor {

namespace {

constexpr std::string_view kRequestOutOfForm = "--serve: запрос не по форме";

// Sends `reason` as one line of plain text, cut to what an answer holds.
bool answerWithReason(int socket, std::string_view reason) {
    std::string text = plainText(reason);
    if (text.size() > kMaxServeReasonBytes) text.resize(kMaxServeReasonBytes);
    if (text.empty()) text = reportOutOfForm();
    const auto header = serveReasonHeader(static_cast<std::uint32_t>(text.size()));
    return writeAll(socket, header.data(), header.size()) && writeAll(socket, text.data(), text.size());
}

bool answerWithPixels(int socket, const ConfinedThumbnail& thumbnail) {
    return writePixelStream(socket, thumbnail.width, thumbnail.height, thumbnail.pixels()).has_value();
}

// The drawing, as the worker must hand it over: a descriptor open for
// reading only (never one the child could write to, nor an O_PATH one it
// cannot read).
bool readOnly(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0;
}

} // namespace

int serveThumbnails(int socket) {
    // The worker that started this made the socket pair, and so is its
    // peer. Whatever ends it ends this too, and a confined child at work
    // with it (each dies with its parent); should it have gone before
    // this was asked for, nobody is left to serve.
    ucred worker{};
    socklen_t length = sizeof worker;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &worker, &length) != 0)
        fatalError("--serve: стандартный ввод — не сокет: " + systemReason(errno));
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fatalError("--serve: " + systemReason(errno));
    if (::getppid() != worker.pid) return 0;
    // A worker that stops reading ends this at the next answer, by EPIPE
    // (the answers are written with write(2): writeAll).
    ::signal(SIGPIPE, SIG_IGN);
    loadTimeZone();

    for (;;) {
        auto request = receiveServeRequest(socket);
        if (!request) {
            switch (request.error()) {
            case NoServeRequest::ended: return 0;
            case NoServeRequest::failed: fatalError("--serve: чтение: " + systemReason(errno));
            case NoServeRequest::outOfForm: break;
            }
            static_cast<void>(answerWithReason(socket, kRequestOutOfForm));
            fatalError(kRequestOutOfForm);
        }
        if (!readOnly(request->drawing.get())) {
            static_cast<void>(answerWithReason(socket, kRequestOutOfForm));
            fatalError(kRequestOutOfForm);
        }
        // Nothing of one drawing is held on to for the next: its descriptor
        // and its thumbnail's memory go once it is answered.
        bool answered = false;
        if (auto drawing = DrawingFile::adopt(request->drawing.release(), "drawing"); !drawing) {
            answered = answerWithReason(socket, drawing.error());
        } else if (const auto thumbnail = thumbnailConfined(std::move(*drawing), request->size); !thumbnail) {
            answered = answerWithReason(socket, thumbnail.error());
        } else {
            answered = answerWithPixels(socket, *thumbnail);
        }
        if (!answered) {
            // The worker stopped listening: it has given up on this one.
            if (errno == EPIPE || errno == ECONNRESET) return 0;
            fatalError("--serve: запись: " + systemReason(errno));
        }
    }
}

} // namespace velquor
