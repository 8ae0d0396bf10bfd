#include "grid/ThumbnailBackend.h"

#include "core/Logs.h"
#include "core/Md5.h"
#include "decoding/ColourFrame.h"
#include "decoding/RegularFile.h"
#include "platform/Folders.h"
#include "platform/ShareClose.h"
#include "platform/Thread.h"
#include "scan/analysers/ImageDecoders.h"

#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QTransform>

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

// Pictures read whole: the largest the reader may hold at 32 bits.
constexpr std::int64_t kMaxOwnPixels = std::int64_t{TFreedesktopThumbnails::kSourceLimitMiB} << 20 >> 2;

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

// The turn the file's own orientation (EXIF) asks for, as Qt's reader of its format tells it from the
// header alone; none when the format has no such field, and none for an Apple icon file, which no reader of
// Qt's opens.
QImageIOHandler::Transformations OrientationOf(std::FILE* file) {
    if (HoldsIcns(file)) return QImageIOHandler::TransformationNone;
    QFile device;
    if (!device.open(fileno(file), QIODevice::ReadOnly, QFileDevice::DontCloseHandle) || !device.seek(0))
        return QImageIOHandler::TransformationNone;
    QImageReader reader(&device);
    reader.setDecideFormatFromContent(true);
    return reader.transformation();
}

// Mirrored first, then turned a quarter clockwise, as Qt's readers apply the orientation.
QImage Turned(const QImage& image, QImageIOHandler::Transformations turn) {
    QImage turned = image;
    const bool mirror = turn.testFlag(QImageIOHandler::TransformationMirror);
    const bool flip = turn.testFlag(QImageIOHandler::TransformationFlip);
    if (mirror || flip) turned = turned.mirrored(mirror, flip);
    if (turn.testFlag(QImageIOHandler::TransformationRotate90))
        turned = turned.transformed(QTransform().rotate(90));
    return turned;
}

// What Qt's readers show of an image file besides JPEG, PNG and icons, which
// the scan's own decoders read: the scan's formats, and the ones that only get
// a thumbnail (a type the scan does not hash), each read into a cleared picture;
// "icns" lets ReadQtImage read Apple icon files with our own DecodeIcns.
const std::vector<QByteArray>& ThumbnailQtFormats() {
    static const std::vector<QByteArray> formats = [] {
        std::vector<QByteArray> all = kQtContentFormats;
        for (const char* format : {"tga", "pbm", "pgm", "ppm", "xbm", "xpm", "icns", "wbmp"})
            all.emplace_back(format);
        return all;
    }();
    return formats;
}

// Every picture passes the checks of the scan's own readers whatever the file's name (ImageDecoders.h): JPEG
// content through libjpeg-turbo scaled down by eighths to near the side, PNG content, icons and TGA files
// (by their header or name, with or without their footer) through our own decoders, the other formats
// through Qt's readers into a cleared picture of their header's size, so that none takes what a damaged
// header declares or holds memory never written.
QImage Decode(std::FILE* file, const QByteArray& path, int side, const std::atomic<bool>& cancel) {
    TDecodeMemory::TReservation memory(TDecodeMemory::Shared());
    TPngHeader header;
    TPixelRows rows;
    switch (ImageContentOf(file, path)) {
    case TImageContent::icJpeg:
        // The scan's own cap: a JPEG scaled while decoding holds little more than its coefficients.
        DecodeJpeg(file, kMaxImagePixels, memory, rows, {side, &cancel});
        break;
    case TImageContent::icPng:
        DecodePng(file, kMaxOwnPixels, memory, header, rows);
        break;
    case TImageContent::icIcon:
        DecodeIcon(file, kMaxOwnPixels, memory, header, rows);
        break;
    case TImageContent::icTga:
        DecodeTga(file, kMaxOwnPixels, memory, rows);
        break;
    default:
        return ReadQtImage(file, "", ThumbnailQtFormats(), kMaxOwnPixels, memory);
    }
    return PictureOfRows(rows);
}

// A thumbnail within side pixels of an image file, turned by its orientation.
TThumbnailOutcome MakeFromImage(const QByteArray& path, int side, const std::atomic<bool>& cancel,
                                QImage& made, int& error) {
    long long size = 0;
    const int fd = OpenRegularFile(path, &size);
    if (fd < 0) {
        error = -fd;
        return error == ENOENT ? TThumbnailOutcome::FileNotFound : TThumbnailOutcome::Error;
    }
    std::FILE* opened = fdopen(fd, "rb");
    if (!opened) {
        error = errno;
        CloseReadFile(fd);
        return TThumbnailOutcome::Error;
    }
    const std::unique_ptr<std::FILE, void (*)(std::FILE*)> file(opened, CloseReadStream);
    try {
        made = Decode(file.get(), path, side, cancel);
    } catch (const EImageDecode& e) {
        if (!cancel.load(std::memory_order_relaxed)) LogUnreadable(path, QString::fromStdString(e.what()));
        return TThumbnailOutcome::Error;
    } catch (const std::bad_alloc&) {
        made = QImage();
    }
    if (made.isNull()) {
        error = ENOMEM;
        LogUnreadable(path, "Out of memory");
        return TThumbnailOutcome::Error;
    }
    if (cancel.load(std::memory_order_relaxed)) return TThumbnailOutcome::Error;
    if (made.width() > side || made.height() > side) made = Reduce(made, side);
    made = Turned(made, OrientationOf(file.get()));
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
