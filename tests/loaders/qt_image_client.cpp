// What programs built on Qt make of a file: its type by content alone
// (QMimeDatabase), and its picture through QImageReader, in one process.
//
//   qt_image_client mime FILE...              the type of each file's bytes, one a line
//   qt_image_client read IN OUT [IN OUT...]   QImageReader on the file, format told by it
//   qt_image_client stream IN OUT [IN OUT...] QImageReader on a QBuffer of the bytes
//   qt_image_client formats                   QImageReader::supportedMimeTypes(), one a line
//   qt_image_client time ROUNDS FILE...       each file read ROUNDS times, the files in turn
//                                             each round; one line a file: its median in µs
//
// Each picture goes to OUT as "WIDTH HEIGHT\n" and its rows of straight
// RGBA; each file gets one line, "ok" or "error: MESSAGE"; the last line is
// "maxrss KIB", this process's peak resident set.

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeDatabase>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include <sys/resource.h>

namespace {

bool writePicture(const QImage& image, const QString& path) {
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.write(QByteArray::number(rgba.width()) + ' ' + QByteArray::number(rgba.height()) + '\n');
    for (int row = 0; row < rgba.height(); ++row)
        out.write(reinterpret_cast<const char*>(rgba.constScanLine(row)), qsizetype{rgba.width()} * 4);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty()) return 2;
    const QString command = arguments.first();
    if (command == QStringLiteral("formats")) {
        for (const QByteArray& type : QImageReader::supportedMimeTypes()) std::printf("%s\n", type.constData());
        return 0;
    }
    if (command == QStringLiteral("time") && arguments.size() > 2) {
        const int rounds = arguments[1].toInt();
        const QStringList files = arguments.mid(2);
        std::map<QString, std::vector<double>> spent;
        for (int round = 0; round < rounds; ++round)
            for (const QString& path : files) {
                const auto start = std::chrono::steady_clock::now();
                QImage image = QImageReader(path).read();
                spent[path].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                if (image.isNull()) return 1;
            }
        for (const QString& path : files) {
            auto& times = spent[path];
            std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
            std::printf("%.0f\n", times[times.size() / 2]);
        }
        return 0;
    }
    if (command == QStringLiteral("mime")) {
        const QMimeDatabase database;
        for (const QString& path : arguments.mid(1)) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) return 1;
            std::printf("%s\n", database.mimeTypeForData(&file).name().toUtf8().constData());
        }
        return 0;
    }
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        QImage image;
        QString error;
        QFile file(arguments[i]);
        QBuffer buffer;
        QImageReader reader;
        if (command == QStringLiteral("stream")) {
            if (!file.open(QIODevice::ReadOnly)) return 1;
            buffer.setData(file.readAll());
            buffer.open(QIODevice::ReadOnly);
            reader.setDevice(&buffer);
        } else {
            reader.setFileName(arguments[i]);
        }
        if (!reader.read(&image)) error = reader.errorString();
        if (error.isEmpty() && !writePicture(image, arguments[i + 1])) error = QStringLiteral("cannot write");
        std::printf("%s\n", error.isEmpty() ? "ok" : ("error: " + error.toUtf8()).constData());
        std::fflush(stdout);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("maxrss %ld\n", usage.ru_maxrss);
    return 0;
}
