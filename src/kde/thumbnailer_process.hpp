#pragma once
// velquor-thumbnailer run for one thumbnail, out of the file manager's
// thumbnail worker: a drawing that crashes it, runs it out of memory or
// keeps it busy costs the worker nothing but the wait, and the worker only
// ever holds the finished thumbnail.

#include <QImage>
#include <QString>

#include <chrono>
#include <expected>

namespace velquor::kde {

// How long one thumbnail may take before the thumbnailer is killed. A real
// drawing's preview takes milliseconds; the largest picture the extraction
// accepts (16384 x 16384) takes a few seconds.
inline constexpr std::chrono::milliseconds kThumbnailTimeout{15'000};

// The thumbnailer of the same installation as this plugin, else the one of
// the installation it was built for, else the first on PATH; empty when
// there is none.
QString thumbnailerPath();

// Why there is no thumbnail. Empty when the thumbnailer said why itself, on
// standard error, which it shares with the worker.
struct NoThumbnail {
    QString reason;
};

// The thumbnail of the drawing at `input` that fits in size x size pixels:
// `thumbnailer --pixels -s SIZE INPUT` started without a shell and with
// none of the worker's descriptors but its standard error, its pixels read
// from a pipe straight into the image (Format_RGBA8888). Within `timeout`,
// or the thumbnailer and whatever it started are killed and reaped.
std::expected<QImage, NoThumbnail> runThumbnailer(const QString& thumbnailer, const QString& input, int size,
                                                  std::chrono::milliseconds timeout = kThumbnailTimeout);

} // namespace velquor::kde
