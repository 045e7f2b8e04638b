// The thumbnails Dolphin and the other KDE file managers show for CorelDRAW
// drawings: KIO's thumbnail worker loads this plugin for the MIME types its
// metadata lists (velquor_thumbnail.json) and asks it for each drawing.
#include "kde/thumbnailer_process.hpp"

#include <KIO/ThumbnailCreator>
#include <KPluginFactory>

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <optional>

// Outside any namespace: the factory macro pastes the class's name into its own.
class VelquorThumbnailCreator : public KIO::ThumbnailCreator {
    Q_OBJECT
public:
    VelquorThumbnailCreator(QObject* parent, const QVariantList& args) : KIO::ThumbnailCreator(parent, args) {}

    KIO::ThumbnailResult create(const KIO::ThumbnailRequest& request) override {
        // The thumbnailer reads files; other places are left to the worker,
        // which only asks for local ones.
        if (!request.url().isLocalFile()) return KIO::ThumbnailResult::fail();
        const QSize box = request.targetSize();
        const int size = std::min(box.width(), box.height());
        if (size <= 0) return KIO::ThumbnailResult::fail();

        // One thumbnailer for as long as the worker keeps this plugin, started
        // for the first drawing.
        if (!service_) {
            const QString thumbnailer = velquor::kde::thumbnailerPath();
            if (thumbnailer.isEmpty()) {
                std::fputs("velquor thumbnail plugin: velquor-thumbnailer is not installed\n", stderr);
                return KIO::ThumbnailResult::fail();
            }
            service_.emplace(thumbnailer);
        }
        auto image = service_->thumbnail(request.url().toLocalFile(), size);
        if (!image) {
            if (!image.error().reason.isEmpty())
                std::fprintf(stderr, "velquor thumbnail plugin: %s: %s\n",
                             QFile::encodeName(request.url().toLocalFile()).constData(),
                             image.error().reason.toLocal8Bit().constData());
            return KIO::ThumbnailResult::fail();
        }
        return KIO::ThumbnailResult::pass(*image);
    }

private:
    std::optional<velquor::kde::ThumbnailerService> service_;
};

K_PLUGIN_CLASS_WITH_JSON(VelquorThumbnailCreator, "velquor_thumbnail.json")

#include "velquor_thumbnail_creator.moc"
