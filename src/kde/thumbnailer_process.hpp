#pragma once
// velquor-thumbnailer kept running for the file manager's thumbnail worker,
// which asks for drawing after drawing: started once (--serve), it decodes
// each in a confined child of its own. A drawing that crashes that child,
// runs it out of memory or keeps it busy costs the worker nothing but the
// wait, and the worker only ever holds the finished thumbnail; a
// thumbnailer that crashes, hangs or answers out of form costs that one
// thumbnail, and the next drawing gets a new one.

#include "common/input_limits.hpp"

#include <QImage>
#include <QString>

#include <chrono>
#include <expected>
#include <memory>

#include <sys/types.h>

namespace velquor::kde {

// The thumbnailer of the same installation as this plugin, else the one of
// the installation it was built for, else the first on PATH; empty when
// there is none.
QString thumbnailerPath();

// Why there is no thumbnail. Empty when the thumbnailer said why itself, on
// standard error, which it shares with the worker.
struct NoThumbnail {
    QString reason;
};

class ThumbnailerService {
public:
    // Nothing is started before the first thumbnail is asked for.
    explicit ThumbnailerService(QString thumbnailer);
    ThumbnailerService(const ThumbnailerService&) = delete;
    ThumbnailerService& operator=(const ThumbnailerService&) = delete;
    // The serving thumbnailer, and whatever it started, killed and reaped.
    ~ThumbnailerService();

    // The thumbnail of the drawing at `input` that fits in size x size
    // pixels (Format_RGBA8888, straight alpha), its pixels read straight
    // into the image. The drawing is opened here, read-only, and handed
    // over as a descriptor; the thumbnailer, `thumbnailer --serve` started
    // without a shell and with none of the worker's descriptors but its
    // standard error, gets a socket for its standard input. Within
    // `timeout`, or the thumbnailer and whatever it started are killed and
    // reaped.
    std::expected<QImage, NoThumbnail> thumbnail(const QString& input, int size,
                                                 std::chrono::milliseconds timeout = kThumbnailTimeout);

    // The serving thumbnailer's process id, or -1 while none runs.
    pid_t servingProcess() const;

private:
    struct Serving;
    std::expected<void, NoThumbnail> start();

    QString thumbnailer_;
    std::unique_ptr<Serving> serving_;
};

} // namespace velquor::kde
