#include "kde/thumbnailer_process.hpp"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <dlfcn.h>

namespace velquor::kde {

namespace {

bool isProgram(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// This plugin's own file, as the thumbnail worker loaded it.
QString pluginFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pluginFile), &info) == 0 || info.dli_fname == nullptr) return {};
    return QFile::decodeName(info.dli_fname);
}

} // namespace

QString thumbnailerPath() {
    // The plugin and the programs are installed together under one prefix,
    // which need not be the one the build was configured for (a private
    // prefix, ~/.local): VELQUOR_BINDIR_FROM_PLUGIN leads from the plugin's
    // folder to that prefix's bin.
    if (const QString plugin = pluginFile(); !plugin.isEmpty()) {
        const QString sibling = QDir::cleanPath(QFileInfo(plugin).absolutePath() + QStringLiteral("/")
                                                + QStringLiteral(VELQUOR_BINDIR_FROM_PLUGIN)
                                                + QStringLiteral("/velquor-thumbnailer"));
        if (isProgram(sibling)) return sibling;
    }
    if (const QString built = QStringLiteral(VELQUOR_INSTALL_BINDIR "/velquor-thumbnailer"); isProgram(built))
        return built;
    return QStandardPaths::findExecutable(QStringLiteral("velquor-thumbnailer"));
}

std::expected<QImage, NoThumbnail> runThumbnailer(const QString& thumbnailer, const QString& input, int size,
                                              std::chrono::milliseconds timeout) {
    // 0700, removed with whatever the thumbnailer left in it.
    const QTemporaryDir scratch;
    if (!scratch.isValid())
        return std::unexpected<NoThumbnail>(QStringLiteral("no temporary directory: ") + scratch.errorString());
    const QString output = scratch.filePath(QStringLiteral("thumbnail.png"));

    QProcess process;
    process.setProgram(thumbnailer);
    process.setArguments({QStringLiteral("-s"), QString::number(size), input, output});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    // Its one dated line, when it fails, goes where the worker's own
    // messages go (the session's journal, under Plasma).
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    if (!process.waitForStarted())
        return std::unexpected<NoThumbnail>(thumbnailer + QStringLiteral(": ") + process.errorString());
    if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
        process.kill();
        process.waitForFinished();
        return std::unexpected<NoThumbnail>(QStringLiteral("no thumbnail within %1 ms").arg(timeout.count()));
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return std::unexpected<NoThumbnail>(QStringLiteral("the thumbnailer crashed"));
    // Its one dated line has said why.
    if (process.exitCode() != 0) return std::unexpected(NoThumbnail{});

    // The thumbnailer never writes more than size x size pixels; anything
    // larger is not read.
    QImageReader reader(output, "png");
    const QSize found = reader.size();
    if (!found.isValid() || found.width() > size || found.height() > size)
        return std::unexpected<NoThumbnail>(QStringLiteral("no thumbnail of at most %1 pixels a side").arg(size));
    QImage image;
    if (!reader.read(&image)) return std::unexpected<NoThumbnail>(reader.errorString());
    return image;
}

} // namespace velquor::kde
