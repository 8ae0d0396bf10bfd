// thumb_bench: making and loading thumbnails through the freedesktop backend.
//
//   thumb_bench [COUNT]   COUNT generated 12-megapixel JPEGs (default 200)
//
// Prints thumb_make_per_s (made at 128 pixels and stored, one thread),
// thumb_load_per_s (256-pixel thumbnails loaded back from the warm cache) and
// thumb_store_mib (the in-memory store after 10,000 thumbnails of level 4).
#include "core/Logs.h"
#include "grid/ExtractThumbnailTh.h"
#include "grid/ThumbnailBackend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>

using namespace nsScan;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    QTemporaryDir dir;
    Logs = new TLogs(3, dir.path() + "/Logs.txt");
    QImage picture(4000, 3000, QImage::Format_RGB32);
    std::vector<QByteArray> paths;
    for (int i = 0; i < count; ++i) {
        picture.fill(QColor::fromHsv(i * 7 % 360, 200, 200));
        QPainter(&picture).drawEllipse(i * 13 % 3000, 500, 900, 900);
        const QString path = dir.path() + QString("/pic%1.jpg").arg(i);
        picture.save(path, "JPEG", 85);
        paths.push_back(QFile::encodeName(path));
    }
    TFreedesktopThumbnails backend(dir.path() + "/thumbnails");
    std::atomic<bool> cancel{false};
    QImage image;
    int error = 0;
    const auto rate = [&](int size) {
        QElapsedTimer timer;
        timer.start();
        for (const QByteArray& path : paths)
            backend.Extract(path, size, mtImage, cancel, image, error);
        return count * 1000.0 / std::max<qint64>(1, timer.elapsed());
    };
    std::printf("thumb_make_per_s: %.1f\n", rate(128));
    rate(256); // made once, then loaded
    std::printf("thumb_load_per_s: %.1f\n", rate(256));
    TThumbnailStore store;
    const QImage thumb(512, 384, QImage::Format_RGB32);
    for (std::uintptr_t i = 1; i <= 10000; ++i)
        store.Put(reinterpret_cast<const void*>(i), 512, thumb);
    std::printf("thumb_store_mib: %.1f\n", static_cast<double>(store.Bytes()) / (1 << 20));
    delete Logs;
    Logs = nullptr;
    return 0;
}
