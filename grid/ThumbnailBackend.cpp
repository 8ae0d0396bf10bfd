#include "grid/ThumbnailBackend.h"

#include "core/Logs.h"
#include "core/Md5.h"
#include "decoding/ColourFrame.h"
#include "decoding/RegularFile.h"
#include "platform/Folders.h"
#include "platform/Thread.h"
#include "scan/analysers/ImageDecoders.h"

#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace nsScan {

namespace {

constexpr char kSource[] = "Scan";
constexpr int kLineCachedUnreadable = 450;
constexpr int kLineSourceUnreadable = 452;
constexpr int kLineStoreFailed = 454;

std::atomic<int> GuiThreadExtracts{0};

// Bytes GLib leaves unescaped in a file URI's path.
bool UriSafe(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '@':
    case '_':
    case '~':
        return true;
    default:
        return false;
    }
}

// Makes the folder and any missing parents, each 0700.
bool MakeFolder(const QByteArray& path) {
    if (mkdir(path.constData(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    const qsizetype slash = path.lastIndexOf('/');
    if (slash <= 0 || !MakeFolder(path.left(slash))) return false;
    return mkdir(path.constData(), 0700) == 0 || errno == EEXIST;
}

// A file whose reads fail once the thread is cancelled, so that a long decode ends at its next read.
class TCancellableFile : public QFile {
public:
    explicit TCancellableFile(const std::atomic<bool>& cancel) : Cancel(cancel) {}
    // A read was asked for at the end: the JPEG reader then ends the picture with a made-up end
    // marker and reports success, so this is how a truncated JPEG shows.
    bool ReadPastEnd = false;

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (Cancel.load(std::memory_order_relaxed)) return -1;
        const qint64 n = QFile::readData(data, std::min<qint64>(maxSize, kReadChunk));
        if (n == 0 && maxSize > 0) ReadPastEnd = true;
        return n;
    }

private:
    static constexpr qint64 kReadChunk = 64 * 1024;
    const std::atomic<bool>& Cancel;
};

// A large picture is first sampled down to four times the side (one read per pixel kept), then smoothed.
QImage Reduce(const QImage& image, int side) {
    QImage step = image;
    if (image.width() > 4 * side || image.height() > 4 * side)
        step = image.scaled(4 * side, 4 * side, Qt::KeepAspectRatio, Qt::FastTransformation);
    return step.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

void LogUnreadable(const QByteArray& path, const QString& reason) {
    LogEntry(kSource, kLineSourceUnreadable, "Extract", "Thumbnail extraction failed!", llInfoData,
             "Filename:" + QFile::decodeName(path) + ". " + reason, -1, false);
}

// The decoded rows as a picture of Qt's, copied.
QImage PictureOf(const TPixelRows& rows) {
    if (rows.Channels == 2) { // grey and alpha
        QImage picture(rows.Width, rows.Height, QImage::Format_RGBA8888);
        if (picture.isNull()) return picture;
        for (int y = 0; y < rows.Height; y++) {
            const std::uint8_t* from = rows.Bytes.data() + y * rows.Stride();
            std::uint8_t* to = picture.scanLine(y);
            for (int x = 0; x < rows.Width; x++, from += 2, to += 4)
                to[0] = to[1] = to[2] = from[0], to[3] = from[1];
        }
        return picture;
    }
    const QImage::Format format = rows.Channels == 1   ? QImage::Format_Grayscale8
                                  : rows.Channels == 3 ? QImage::Format_RGB888
                                                       : QImage::Format_RGBA8888;
    return QImage(rows.Bytes.data(), rows.Width, rows.Height, rows.Stride(), format).copy();
}

// Icons and PNG content, whatever the file's name, go through the project's own decoders with all their
// checks: Qt's readers leave pixels of some of them unwritten (a bitmap entry's colour count past its
// depth, a 16-bit PNG's transparent colour) and take whatever length a chunk declares. Other content:
// false, nothing read.
bool MakeByOwnDecoders(const QByteArray& path, QImage& made, TThumbnailOutcome& outcome, int& error) {
    std::string reason;
    std::FILE* opened = OpenImageFile(path, reason);
    if (!opened) return false; // the caller's own opening tells why
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(opened, std::fclose);
    const TImageContent content = ImageContentOf(file.get());
    if (content != TImageContent::icIcon && content != TImageContent::icPng) return false;
    TDecodeMemory::TReservation memory(TDecodeMemory::Shared());
    TPngHeader header;
    TPixelRows rows;
    constexpr std::int64_t kMaxPixels = std::int64_t{TFreedesktopThumbnails::kSourceLimitMiB} << 20 >> 2;
    try {
        if (content == TImageContent::icIcon)
            DecodeIcon(file.get(), kMaxPixels, memory, header, rows);
        else
            DecodePng(file.get(), kMaxPixels, memory, header, rows);
    } catch (const EImageDecode& e) {
        LogUnreadable(path, QString::fromStdString(e.what()));
        outcome = TThumbnailOutcome::Error;
        return true;
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
        LogUnreadable(path, "Out of memory");
        outcome = TThumbnailOutcome::Error;
        return true;
    }
    made = PictureOf(rows);
    outcome = made.isNull() ? TThumbnailOutcome::Error : TThumbnailOutcome::Cached;
    return true;
}

// A thumbnail within side pixels made by the project's decoders or Qt's image readers.
TThumbnailOutcome MakeFromImage(const QByteArray& path, int side, const std::atomic<bool>& cancel,
                                QImage& made, int& error) {
    TThumbnailOutcome own = TThumbnailOutcome::Error;
    if (MakeByOwnDecoders(path, made, own, error)) {
        if (own == TThumbnailOutcome::Cached && (made.width() > side || made.height() > side))
            made = Reduce(made, side);
        return own;
    }
    long long size = 0;
    const int fd = OpenRegularFile(path, &size);
    if (fd < 0) {
        error = -fd;
        return error == ENOENT ? TThumbnailOutcome::FileNotFound : TThumbnailOutcome::Error;
    }
    TCancellableFile source(cancel);
    // Unbuffered: each read of the decoder reaches the file, so that a read past the end is its own.
    if (!source.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        close(fd);
        return TThumbnailOutcome::Error;
    }
    QImageReader reader(&source);
    reader.setAutoTransform(true);
    reader.setAllocationLimit(TFreedesktopThumbnails::kSourceLimitMiB);
    if (!reader.canRead()) return TThumbnailOutcome::NoExtractor;
    // The JPEG reader scales while decoding and is given the size. The others' pictures are reduced
    // here: some readers (PNG) would smooth the whole picture down after decoding, a long step that no
    // cancel reaches.
    const QSize full = reader.size(); // as stored: the scaled size applies before the turn
    const QByteArray format = reader.format();
    if (format == "jpeg" && full.isValid() && (full.width() > side || full.height() > side))
        reader.setScaledSize(full.scaled(side, side, Qt::KeepAspectRatio));
    source.ReadPastEnd = false; // the probes before may read a small file to its end
    if (!reader.read(&made)) {
        if (!cancel.load(std::memory_order_relaxed)) LogUnreadable(path, reader.errorString());
        return TThumbnailOutcome::Error;
    }
    if (format == "jpeg" && source.ReadPastEnd) {
        LogUnreadable(path, "Premature end of JPEG file");
        return TThumbnailOutcome::Error;
    }
    if (cancel.load(std::memory_order_relaxed)) return TThumbnailOutcome::Error;
    if (made.width() > side || made.height() > side) made = Reduce(made, side);
    return TThumbnailOutcome::Cached;
}

// A thumbnail within side pixels from one frame of a video.
TThumbnailOutcome MakeFromVideo(const QByteArray& path, int side, const std::atomic<bool>& cancel,
                                QImage& made) {
    TColourFrameReader reader(cancel);
    TColourFrame frame;
    switch (reader.ReadFrame(path, side, frame)) {
    case cfrDone:
        made = QImage(frame.Rgba.data(), frame.Width, frame.Height, frame.Width * 4, QImage::Format_RGBA8888)
                   .copy();
        return TThumbnailOutcome::Cached;
    case cfrNoVideo:
        return TThumbnailOutcome::NoExtractor;
    case cfrAborted:
        return TThumbnailOutcome::Error;
    default:
        LogUnreadable(path, reader.Error);
        return TThumbnailOutcome::Error;
    }
}

} // namespace

QByteArray ThumbnailUri(const QByteArray& path) {
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray uri("file://");
    uri.reserve(uri.size() + path.size() * 3);
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (UriSafe(c)) {
            uri.append(ch);
        } else {
            uri.append('%');
            uri.append(kHex[c >> 4]);
            uri.append(kHex[c & 15]);
        }
    }
    return uri;
}

int ThumbnailGuiThreadExtracts() {
    return GuiThreadExtracts.load(std::memory_order_relaxed);
}

int ThumbnailBucketSize(int size) {
    return size <= 128 ? 128 : size <= 256 ? 256 : 512;
}

const char* ThumbnailBucket(int size) {
    return size <= 128 ? "normal" : size <= 256 ? "large" : "x-large";
}

TFreedesktopThumbnails::TFreedesktopThumbnails(QString root) : Root(std::move(root)) {
    if (Root.isEmpty()) {
        const QString home = GetUserCacheHome();
        if (!home.isEmpty()) Root = home + "/thumbnails";
    }
}

bool TFreedesktopThumbnails::Available() const {
    return !Root.isEmpty();
}

QString TFreedesktopThumbnails::CacheFile(const QByteArray& uri, int size) const {
    unsigned char digest[16];
    MD5Digest(uri.constData(), static_cast<std::uint32_t>(uri.size()), digest);
    const QByteArray hex = QByteArray(reinterpret_cast<const char*>(digest), 16).toHex();
    return Root + '/' + ThumbnailBucket(size) + '/' + QString::fromLatin1(hex) + ".png";
}

bool TFreedesktopThumbnails::LoadCached(const QString& file, const QByteArray& uri, qint64 mtime,
                                        QImage& image) const {
    if (!QFile::exists(file)) return false;
    QImageReader reader(file, "png");
    reader.setAllocationLimit(kCachedLimitMiB);
    if (!reader.canRead()) {
        LogEntry(kSource, kLineCachedUnreadable, "Extract", "Thumbnail unreadable", llInfoData,
                 "Filename:" + file + ". " + reader.errorString(), -1, false);
        return false;
    }
    // Read whole first: QImageReader::text splits keys at their first ':', the image's texts are whole.
    QImage cached;
    if (!reader.read(&cached)) {
        LogEntry(kSource, kLineCachedUnreadable, "Extract", "Thumbnail unreadable", llInfoData,
                 "Filename:" + file + ". " + reader.errorString(), -1, false);
        return false;
    }
    if (cached.text("Thumb::URI").toUtf8() != uri || cached.text("Thumb::MTime").toLongLong() != mtime)
        return false;
    image = cached;
    return true;
}

bool TFreedesktopThumbnails::Store(const QString& file, const QByteArray& uri, qint64 mtime, qint64 fileSize,
                                   const QImage& image, const QString& mime) const {
    const QByteArray target = QFile::encodeName(file);
    const QByteArray bucket = target.left(target.lastIndexOf('/'));
    if (!MakeFolder(QFile::encodeName(Root)) || !MakeFolder(bucket)) return false;
    QByteArray temp = bucket + "/.corvina-XXXXXX";
    const int fd = mkstemp(temp.data()); // 0600
    if (fd < 0) return false;
    QImage png = image.convertToFormat(QImage::Format_RGBA8888);
    png.setText("Thumb::URI", QString::fromUtf8(uri));
    png.setText("Thumb::MTime", QString::number(mtime));
    png.setText("Thumb::Size", QString::number(fileSize));
    png.setText("Thumb::Mimetype", mime);
    bool written = false;
    {
        QFile out;
        if (out.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
            QImageWriter writer(&out, "png");
            written = writer.write(png) && out.flush();
        }
    }
    written = close(fd) == 0 && written;
    if (!written || rename(temp.constData(), target.constData()) != 0) {
        unlink(temp.constData());
        return false;
    }
    return true;
}

TThumbnailOutcome TFreedesktopThumbnails::Extract(const QByteArray& path, int size, TMediaType type,
                                                  const std::atomic<bool>& cancel, QImage& image,
                                                  int& error) {
    if (IsMainThread()) GuiThreadExtracts.fetch_add(1, std::memory_order_relaxed);
    error = -1;
    struct stat st {};
    if (stat(path.constData(), &st) != 0) {
        error = errno;
        return errno == ENOENT ? TThumbnailOutcome::FileNotFound : TThumbnailOutcome::Error;
    }
    const QByteArray uri = ThumbnailUri(path);
    const int bucket = ThumbnailBucketSize(size);
    const QString file = CacheFile(uri, bucket);
    if (LoadCached(file, uri, st.st_mtime, image)) return TThumbnailOutcome::Cached;
    if (cancel.load(std::memory_order_relaxed)) return TThumbnailOutcome::Error;
    QImage made;
    TThumbnailOutcome outcome = TThumbnailOutcome::NoExtractor;
    if (type == mtImage) outcome = MakeFromImage(path, bucket, cancel, made, error);
    if (type == mtVideo) outcome = MakeFromVideo(path, bucket, cancel, made);
    if (outcome != TThumbnailOutcome::Cached) return outcome;
    if (cancel.load(std::memory_order_relaxed)) return TThumbnailOutcome::Error;
    image = made;
    const QString mime =
        QMimeDatabase().mimeTypeForFile(QFile::decodeName(path), QMimeDatabase::MatchExtension).name();
    if (!Store(file, uri, st.st_mtime, st.st_size, made, mime)) {
        LogEntry(kSource, kLineStoreFailed, "Extract", "Thumbnail not stored", llInfoData, "Filename:" + file,
                 errno, false);
        return TThumbnailOutcome::NotStored;
    }
    return TThumbnailOutcome::Cached;
}

} // namespace nsScan
