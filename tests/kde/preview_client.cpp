// What Dolphin does for the thumbnails of a folder's files: one
// KIO::PreviewJob over the files, answered by KIO's thumbnail worker with
// whichever thumbnail plugin claims each file's MIME type.
//
//   preview_client SIZE OUT_DIR FILE...
//
// For each file, in the order given, one line on standard output:
// "preview N WIDTHxHEIGHT" with the thumbnail written to OUT_DIR/N.png, or
// "failed N"; then "done" when the job has ended. Status 1 when the job
// itself fails or does not end within ten minutes.
#include <KFileItem>
#include <KIO/PreviewJob>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <QUrl>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fputs("usage: preview_client SIZE OUT_DIR FILE...\n", stderr);
        return 2;
    }
    const int size = args[1].toInt();
    const QDir out(args[2]);

    KFileItemList items;
    for (int i = 3; i < args.size(); ++i) items.append(KFileItem(QUrl::fromLocalFile(args[i])));
    // Qt 6 counts in qsizetype, Qt 5 in int; the few files a test names fit an int either way.
    const auto indexOf = [&](const KFileItem& item) { return static_cast<int>(items.indexOf(item)); };

    // The plugins Dolphin enables when its settings name none; the client
    // says which they are when the plugin is not among them.
    const QStringList plugins = KIO::PreviewJob::defaultPlugins();
    if (!plugins.contains(QStringLiteral("velquorthumbnail")))
        std::fprintf(stderr, "velquorthumbnail is not among the default plugins: %s\n",
                     plugins.join(QLatin1Char(' ')).toLocal8Bit().constData());

    auto* job = new KIO::PreviewJob(items, QSize(size, size), &plugins);
    // Drawings of any size, as a user who raised Dolphin's limit would see them.
    job->setIgnoreMaximumSize(true);
    QObject::connect(job, &KIO::PreviewJob::gotPreview, [&](const KFileItem& item, const QPixmap& preview) {
        const int n = indexOf(item);
        preview.toImage().save(out.filePath(QString::number(n) + QStringLiteral(".png")), "PNG");
        std::printf("preview %d %dx%d\n", n, preview.width(), preview.height());
        std::fflush(stdout);
    });
    QObject::connect(job, &KIO::PreviewJob::failed, [&](const KFileItem& item) {
        std::printf("failed %d\n", indexOf(item));
        std::fflush(stdout);
    });
    int status = 0;
    QObject::connect(job, &KJob::result, [&](KJob* done) {
        if (done->error() != 0) {
            std::fprintf(stderr, "job failed: %s\n", done->errorString().toLocal8Bit().constData());
            status = 1;
        }
        std::puts("done");
        app.quit();
    });
    QTimer::singleShot(10 * 60 * 1000, &app, [&] {
        std::fputs("the job did not end within ten minutes\n", stderr);
        status = 1;
        app.quit();
    });
    app.exec();
    return status;
}
