/*
 * Builds the product's key path, folders and name from components stored scrambled, and offers
 * small product routines: a listing of the freedesktop thumbnail cache, a version parser, and
 * lookups of image format by extension and bits by pixel format. Every path function goes through
 * ComposeProductPath, which decrypts the stored components on each call, so nothing is kept
 * between calls.
 */
#include "core/Libspec.h"

#include "core/Charcrypt.h"
#include "platform/Folders.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace {

constexpr auto kComponentA = Charcrypt::MakeStoredText("Corvina", 0x3B);
constexpr auto kComponentB = Charcrypt::MakeStoredText("DuplicateFinder", 0xC4);
constexpr auto kProductName = Charcrypt::MakeStoredText("Corvina", 0x71);

} // namespace

UnicodeString ComposeProductPath(const UnicodeString& base, const UnicodeString& sep,
                                 const UnicodeString& last) {
    // The components are decrypted on every call and joined with sep between every two parts, with
    // no separator at either end.
    return base + sep + CharDecryptW(kComponentA.data()) + sep + CharDecryptW(kComponentB.data()) + sep +
           last;
}

UnicodeString GetRegistryKeyPath() {
    return ComposeProductPath("Software", "\\", "CVN");
}
UnicodeString GetDataFolder() {
    return ComposeProductPath(GetUserDataHome(), "/", "CVN");
}
UnicodeString GetMovedFolder() {
    return ComposeProductPath(GetUserDataHome(), "/", "Moved");
}
UnicodeString GetSettingsFilePath() {
    return ComposeProductPath(GetUserConfigHome(), "/", "CVN.ini");
}
UnicodeString GetProductName() {
    return CharDecryptW(kProductName.data());
}

// --- Product-specific routines ---------------------------------------------

UnicodeString GetThumbnailCacheListingIn(const UnicodeString& folder) {
    // Only folders holding at least one thumbnail add a line, so an empty or missing cache gives
    // "".
    QString lines;
    const QDir cache(folder);
    const QStringList subfolders =
        cache.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString& name : subfolders) {
        const QString path = cache.filePath(name);
        // A linked subfolder is skipped, and NoSymLinks keeps linked files and folders below it
        // out of the sums, so nothing outside the cache is counted.
        if (QFileInfo(path).isSymLink()) continue;
        std::int64_t bytes = 0;
        int count = 0;
        QDirIterator it(path, {"*.png"}, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            bytes += it.fileInfo().size();
            ++count;
        }
        if (count == 0) continue;
        // The date is the subfolder's own last write, not that of its newest thumbnail.
        const QDateTime written = QFileInfo(path).lastModified().toUTC();
        const QDate d = written.date();
        const QTime t = written.time();
        lines += name + "\tDate=" +
                 QString::asprintf("%.2d/%.2d/%d %.2d:%.2d:%.2d", d.day(), d.month(), d.year(), t.hour(),
                                   t.minute(), t.second()) +
                 "\tFilesize=" + QString::number(bytes) + "\r\n";
    }
    if (lines.isEmpty()) return {};
    return "Thumbnails cache location:" + folder + "\r\n" + lines;
}

UnicodeString GetThumbnailCacheListing() {
    return GetThumbnailCacheListingIn(GetUserCacheHome() + "/thumbnails");
}

std::optional<TVersion> ParseVersion(const UnicodeString& text) {
    // Only the first point splits: "3.10.2" leaves "10.2" as the minor text, which fails toInt, so
    // it gives no version.
    const int point = text.indexOf('.');
    if (point < 0) return TVersion{};
    bool majorOk = false, minorOk = false;
    const int major = text.left(point).toInt(&majorOk, 10);
    const int minor = text.mid(point + 1, 999).toInt(&minorOk, 10);
    if (!majorOk || !minorOk) return std::nullopt;
    return TVersion{major, minor};
}

int GetImageFormatOfFile(const UnicodeString& path) {
    // The extension comes from the last path component alone: for "/a.b/file" the name is "file",
    // which has no point, so the result is ifOther.
    const QString name = path.mid(path.lastIndexOf('/') + 1);
    const int point = name.lastIndexOf('.');
    const QString ext = point < 0 ? QString() : name.mid(point).toLower();
    static const struct {
        const char* Ext;
        int Format;
    } formats[] = {{".jpg", ifJPEG}, {".jpeg", ifJPEG}, {".png", ifPNG}, {".bmp", ifBMP},
                   {".tif", ifTIFF}, {".tiff", ifTIFF}, {".gif", ifGIF}};
    for (const auto& f : formats)
        if (ext == QLatin1String(f.Ext)) return f.Format;
    return ifOther;
}

int PixelFormatBits(int pixelFormat) {
    // Indexed from pf1bit: pf24bit (6) minus pf1bit (1) gives 5, and bits[5] is 24.
    static const int bits[] = {1, 4, 8, 15, 16, 24, 32};
    return pixelFormat >= pf1bit && pixelFormat <= pf32bit ? bits[pixelFormat - pf1bit] : 0;
}
