// Qt's image plugin for CorelDRAW drawings: what Gwenview and every other
// program that reads images through QImageReader show of a drawing, the
// picture the thumbnailer chooses. It runs inside those programs, so it
// never decodes the drawing itself: the installed velquor-thumbnailer
// decodes it confined and hands back pixels, which become the QImage; its
// failure is QImageReader's ordinary error.

#include "thumbnailer/thumbnailer_pixels.hpp"

#include <QFile>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QVariant>

#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

using velquor::pixels::PictureSize;

// Enough of a file's first bytes for what tells a drawing: a local header
// (30 bytes) and the longest first entry's name and contents it looks at.
constexpr qint64 kHeadBytes = 128;

// A drawing's first bytes, as the MIME definition tells them
// (data/velquor.xml): a RIFF drawing, or a ZIP drawing's first entry.
bool looksLikeDrawing(const QByteArray& head) {
    if (head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 3) == "CDR") return true;
    if (!head.startsWith(QByteArray("PK\x03\x04", 4))) return false;
    if (head.size() < 30) return false;
    // The first entry's name, its length at offset 26.
    const int nameLength = static_cast<unsigned char>(head[26]) | static_cast<unsigned char>(head[27]) << 8;
    const QByteArray name = head.mid(30, nameLength);
    if (name == "mimetype") {
        const QByteArray type = head.mid(30 + nameLength);
        return type.startsWith("application/x-vnd.corel.zcf.draw.") || type.startsWith("application/x-vnd.corel.draw.");
    }
    return name == "content/riffData.cdr" || name == "content/data/data1.dat";
}

std::string thumbnailer();

class DrawingHandler : public QImageIOHandler {
public:
    bool canRead() const override {
        if (device() == nullptr || !looksLikeDrawing(device()->peek(kHeadBytes))) return false;
        setFormat("cdr");
        return true;
    }

    bool read(QImage* image) override {
        if (!load()) return false;
        *image = picture_;
        // One picture a device: a second read has nothing more.
        done_ = true;
        return true;
    }

    // The size is known only once the thumbnailer has answered, so asking
    // for it loads the picture, which read() then hands over.
    bool supportsOption(ImageOption option) const override { return option == Size || option == ImageFormat; }

    QVariant option(ImageOption option) const override {
        if (!const_cast<DrawingHandler*>(this)->load()) return {};
        if (option == Size) return picture_.size();
        if (option == ImageFormat) return picture_.format();
        return {};
    }

    bool jumpToNextImage() override { return false; }
    int imageCount() const override { return 1; }

private:
    bool load() {
        if (done_) return false;
        if (loaded_) return true;
        if (failed_) return false;
        failed_ = true;
        QIODevice* source = device();
        if (source == nullptr) return false;
        try {
            // A file is handed over by its descriptor; anything else (a
            // buffer, a network reply) is copied into a memory file first.
            auto* file = qobject_cast<QFile*>(source);
            int drawing = file != nullptr ? file->handle() : -1;
            int memory = -1;
            if (drawing < 0) {
                memory = velquor::pixels::makeMemoryFile();
                if (memory < 0 || !copyInto(*source, memory)) {
                    if (memory >= 0) ::close(memory);
                    return false;
                }
                drawing = memory;
            }
            QImage picture;
            const auto got = velquor::pixels::readPicture(
                thumbnailer(), drawing, std::nullopt, [&picture](PictureSize size) -> std::span<std::byte> {
                    // Straight alpha, four bytes a pixel: the thumbnailer's
                    // rows as they come.
                    picture =
                        QImage(static_cast<int>(size.width), static_cast<int>(size.height), QImage::Format_RGBA8888);
                    if (picture.isNull() || picture.bytesPerLine() != static_cast<int>(size.width * 4)) return {};
                    return {reinterpret_cast<std::byte*>(picture.bits()), std::size_t{size.width} * size.height * 4};
                });
            if (memory >= 0) ::close(memory);
            if (!got) {
                qWarning("velquor: %s", got.error().c_str());
                return false;
            }
            picture_ = std::move(picture);
        } catch (const std::bad_alloc&) {
            return false;
        }
        failed_ = false;
        loaded_ = true;
        return true;
    }

    static bool copyInto(QIODevice& source, int memory) {
        char buffer[65536];
        std::uint64_t held = 0;
        for (;;) {
            const qint64 got = source.read(buffer, sizeof buffer);
            if (got < 0) return false;
            if (got == 0) {
                // A sequential device may have more on its way.
                if (source.atEnd() || !source.isSequential() || !source.waitForReadyRead(30'000)) return true;
                continue;
            }
            if (const auto kept =
                    velquor::pixels::appendToMemoryFile(memory, held, buffer, static_cast<std::size_t>(got));
                !kept) {
                qWarning("velquor: %s", kept.error().c_str());
                return false;
            }
        }
    }

    QImage picture_;
    bool loaded_ = false;
    bool failed_ = false;
    bool done_ = false;
};

} // namespace

class VelquorImagePlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "velquor_image.json")

public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override {
        if (format == "cdr" || format == "cdt") return CanRead;
        if (!format.isEmpty() || device == nullptr || !device->isReadable()) return {};
        return looksLikeDrawing(device->peek(kHeadBytes)) ? Capabilities(CanRead) : Capabilities();
    }

    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override {
        auto* handler = new DrawingHandler;
        handler->setDevice(device);
        handler->setFormat(format.isEmpty() ? QByteArray("cdr") : format);
        return handler;
    }
};

namespace {

std::string thumbnailer() {
    return velquor::pixels::thumbnailerPath(reinterpret_cast<const void*>(&looksLikeDrawing),
                                            VELQUOR_BINDIR_FROM_PLUGIN, VELQUOR_INSTALL_BINDIR);
}

} // namespace

#include "velquor_image_plugin.moc"
