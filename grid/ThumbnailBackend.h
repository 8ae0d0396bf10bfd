// Thumbnails of files: the freedesktop thumbnail cache and our own decoders.
//
// A backend answers one request on the grid's thumbnail thread: it loads the
// file's thumbnail from the user's cache ($XDG_CACHE_HOME/thumbnails, the PNG
// named by the MD5 of the file's URI) or makes it and stores it there: images
// through the scan's own readers with all their checks whatever the name
// (ImageDecoders.h; JPEG scaled while it is decoded), turned by the file's
// orientation, videos from one frame at a tenth of their duration
// (decoding/ColourFrame.h). A cached PNG counts only when its Thumb::URI is the file's
// URI and its Thumb::MTime the file's st_mtime in seconds. Files are written
// to a temporary file (0600) and renamed into place, folders made 0700, so
// that a reader never sees half a PNG. No external thumbnailer is run.
#pragma once

#include "scan/model/ScanItem.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <atomic>

namespace nsScan {

// The outcome of one request, in place of the shell's result codes.
enum class TThumbnailOutcome : int {
    Cached = 0,      // loaded from the cache, or made and stored there
    NotStored = 1,   // made, but the cache did not take it
    NoExtractor = 2, // nothing here can make a thumbnail of this file
    FileNotFound = 3,
    Error = 4,
};

class TThumbnailBackend {
public:
    virtual ~TThumbnailBackend() = default;
    // False when no thumbnail can be had at all; every request is then refused.
    virtual bool Available() const = 0;
    // Runs on the thumbnail thread. error: errno or -1 when the outcome is a failure.
    virtual TThumbnailOutcome Extract(const QByteArray& path, int size, TMediaType type,
                                      const std::atomic<bool>& cancel, QImage& image, int& error) = 0;
};

// The file's URI, escaped as GLib's g_filename_to_uri does (byte for byte).
QByteArray ThumbnailUri(const QByteArray& path);
// The cache's bucket folder name for a thumbnail size: normal, large or x-large.
const char* ThumbnailBucket(int size);
// The pixel size of a bucket: 128, 256 or 512.
int ThumbnailBucketSize(int size);
// Files looked up or made on the GUI thread so far: painting must open none.
int ThumbnailGuiThreadExtracts();

class TFreedesktopThumbnails : public TThumbnailBackend {
public:
    // root: the cache folder; empty: GetUserCacheHome() + "/thumbnails".
    explicit TFreedesktopThumbnails(QString root = QString());
    bool Available() const override;
    TThumbnailOutcome Extract(const QByteArray& path, int size, TMediaType type,
                              const std::atomic<bool>& cancel, QImage& image, int& error) override;
    // The PNG file that holds the thumbnail of the URI at that size.
    QString CacheFile(const QByteArray& uri, int size) const;

    // Readers refuse images that would take more (decompression bombs, planted PNGs).
    static constexpr int kSourceLimitMiB = 512; // a 100-megapixel picture at 32 bits fits
    static constexpr int kCachedLimitMiB = 4;

private:
    // True when the cached PNG is the file's own at its present mtime.
    bool LoadCached(const QString& file, const QByteArray& uri, qint64 mtime, QImage& image) const;
    bool Store(const QString& file, const QByteArray& uri, qint64 mtime, qint64 fileSize, const QImage& image,
               const QString& mime) const;
    QString Root;
};

} // namespace nsScan
