// thumb_grid_bench: a result grid's thumbnails while the user scrolls and
// when the grid goes.
//
//   thumb_grid_bench [COUNT]   COUNT generated images (default 2000)
//
// grid_scroll_frame_ms_p99: a grid in a 1920 x 1080 window at level 2 scrolled
// one row per frame through COUNT uncached images in groups of two, the
// thumbnail thread working meanwhile; a frame is the scroll, the messages that
// arrived and the paint that follows.
// gui_thread_file_opens: thumbnails looked up or made on the GUI thread
// during the scroll (each would open files). grid_teardown_ms_max: the longest
// time to close a grid whose thread is decoding a 100-megapixel PNG or a
// 2-minute video with one key frame, at a few moments into the decode;
// thumb_big_png_make_ms and thumb_long_video_make_ms: how long those two take
// uncancelled, for scale. Runs offscreen unless a platform is set; the
// thumbnail cache is a folder of its own.
#include "core/Lang.h"
#include "core/Logs.h"
#include "decoding/AVLibraries.h"
#include "grid/GridPageHost.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "grid/ThumbnailBackend.h"
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/model/GroupPool.h"
#include "tests/support/FfmpegTool.h"
#include "tests/support/StubPool.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace nsScan;

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr int kBigSide = 10000; // 100 megapixels
constexpr int kTeardownDelaysMs[] = {50, 200, 600};

class TSyntheticPool : public TStubPool {
public:
    explicit TSyntheticPool(TScanResult& scan, TMediaType type) : TStubPool(type) {
        Scan = &scan;
        AddDevice("0-/", 1);
    }
};

struct TQuietWindow : TMessageTarget {
    void Dispatch(TMessage&) override {}
};

std::unique_ptr<TScanResult> SyntheticScan(const QString& folder, TMessageTarget& window) {
    TScanCriteria criteria{};
    criteria.Images = 1;
    criteria.Videos = 1;
    criteria.Sensibility = 3;
    CompleteScanCriteria(criteria);
    return std::make_unique<TScanResult>(
        TScanParams{}, criteria, QStringList{folder}, LogOnlyEnv(), window.Handle(),
        [](TScanResult& s, TMediaType t) { return std::make_unique<TSyntheticPool>(s, t); });
}

// A page whose groups pair the files in turn; each file's class as given.
TScanResultPage* ShowFiles(TScanResult& scan, TGridPageHost& host, const QString& folder,
                           const std::vector<std::pair<QByteArray, TMediaType>>& files) {
    TScanResultPage* page = CreateScanResultTab(scan, host);
    if (!page) return nullptr;
    host.ShowPage(page);
    TGroupPool& pool = *scan.GetScanFile(mtImage);
    std::vector<TScanItem*> items;
    for (const auto& [name, type] : files) {
        TFoundFile f;
        f.Folder = QFile::encodeName(folder);
        f.Name = name;
        f.FindSize = f.Size = 1000;
        items.push_back(pool.AddItem(0, f));
    }
    TGroupsUpdate update;
    update.Init(mtImage);
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
        update.AddNewGroup(pool.NewGroup(items[i], items[i + 1]));
    page->dgScan->AddGroups(update);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i]->DisplayInfo) items[i]->DisplayInfo->FileClass = files[i].second;
    return page;
}

void PaintOnce(TScanDrawGrid& grid, QImage& image) {
    QPainter painter(&image);
    TPainterCanvas canvas(painter);
    grid.PaintCells(canvas, QRect(0, 0, kFrameWidth, kFrameHeight));
}

double Percentile(std::vector<double> values, int percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

std::vector<std::pair<QByteArray, TMediaType>> MakeImages(const QString& folder, int count) {
    std::vector<std::pair<QByteArray, TMediaType>> files;
    QImage picture(1600, 1200, QImage::Format_RGB32);
    for (int i = 0; i < count; ++i) {
        picture.fill(QColor::fromHsv(i * 7 % 360, 200, 200));
        QPainter(&picture).drawEllipse(i * 13 % 1200, 200, 400, 400);
        const QByteArray name = "pic" + QByteArray::number(i) + ".jpg";
        picture.save(folder + '/' + QString::fromLatin1(name), "JPEG", 85);
        files.emplace_back(name, mtImage);
    }
    return files;
}

// Noise that deflate cannot shrink, so that the decoder reads all along.
bool MakeBigPng(const QString& name) {
    QImage big(kBigSide, kBigSide, QImage::Format_Grayscale8);
    std::uint32_t x = 2463534242u;
    for (int y = 0; y < kBigSide; ++y) {
        uchar* line = big.scanLine(y);
        for (int i = 0; i < kBigSide; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            line[i] = static_cast<uchar>(x);
        }
    }
    QImageWriter writer(name, "png");
    writer.setCompression(1);
    return writer.write(big);
}

double ScrollP99(TGridPageHost& host, TMessageTarget& window, const QString& folder, int count) {
    auto scan = SyntheticScan(folder, window);
    TScanResultPage* page = ShowFiles(*scan, host, folder, MakeImages(folder, count));
    if (!page) return -1;
    TScanDrawGrid& grid = *page->dgScan;
    grid.SetCellsSize(2);
    grid.viewport()->repaint(); // the first paint of a window loads fonts and icons
    std::vector<double> ms;
    for (int row = 1; row < grid.RowCount(); ++row) {
        QElapsedTimer timer;
        timer.start();
        grid.SetTopRow(row);
        QCoreApplication::processEvents(); // the thread's messages, then one paint of the viewport
        ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        QThread::msleep(16 - std::min<qint64>(16, timer.elapsed())); // the frame rate of a screen
    }
    return Percentile(ms, 99);
}

// The cache is emptied first, so that the thread decodes the file anew.
double TeardownMs(TGridPageHost& host, TMessageTarget& window, const QString& folder, const QByteArray& name,
                  TMediaType type, int delayMs) {
    QDir(QFile::decodeName(qgetenv("XDG_CACHE_HOME")) + "/thumbnails").removeRecursively();
    auto scan = SyntheticScan(folder, window);
    TScanResultPage* page = ShowFiles(*scan, host, folder, {{name, type}, {name, type}});
    if (!page) return -1;
    QImage image(kFrameWidth, kFrameHeight, QImage::Format_RGB32);
    PaintOnce(*page->dgScan, image);
    QThread::msleep(static_cast<unsigned long>(delayMs));
    QElapsedTimer timer;
    timer.start();
    scan.reset();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// The time to make the file's thumbnail from scratch, nothing cancelled.
double MakeMs(const QString& folder, const QByteArray& name, TMediaType type) {
    QDir(QFile::decodeName(qgetenv("XDG_CACHE_HOME")) + "/thumbnails").removeRecursively();
    TFreedesktopThumbnails backend;
    std::atomic<bool> cancel{false};
    QImage image;
    int error = 0;
    QElapsedTimer timer;
    timer.start();
    const TThumbnailOutcome outcome =
        backend.Extract(QFile::encodeName(folder) + '/' + name, 128, type, cancel, image, error);
    if (outcome != TThumbnailOutcome::Cached)
        std::fprintf(stderr, "thumb_grid_bench: %s not made\n", name.constData());
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.path() + "/cache"));
    QApplication app(argc, argv);
    SetMainThread();
    InitMessages();
    LoadAVLibraries();
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 2000;
    TLang lang("Lang", "<Corvina>");
    Logs = new TLogs(2, dir.path() + "/Logs.txt");
    lang.SetSource(lsLocalResource);
    AppLang = &lang;
    TQuietWindow window;
    TGridPageHost host;
    host.resize(kFrameWidth, kFrameHeight);
    host.show();

    const QString images = dir.path() + "/images";
    QDir().mkpath(images);
    const int opensBefore = ThumbnailGuiThreadExtracts();
    const double p99 = ScrollP99(host, window, images, count);
    const int opens = ThumbnailGuiThreadExtracts() - opensBefore;

    const QString big = dir.path() + "/big";
    QDir().mkpath(big);
    double teardown = 0;
    double pngMs = 0, videoMs = 0;
    if (MakeBigPng(big + "/huge.png")) {
        pngMs = MakeMs(big, "huge.png", mtImage);
        for (int delay : kTeardownDelaysMs)
            teardown = std::max(teardown, TeardownMs(host, window, big, "huge.png", mtImage, delay));
    } else {
        std::fprintf(stderr, "thumb_grid_bench: no 100-megapixel PNG\n");
    }
    if (RunFfmpeg(LavfiInput("testsrc2=size=640x360:rate=30:duration=120") + X264() +
                  QStringList{"-g", "100000", big + "/long.mp4"})) {
        videoMs = MakeMs(big, "long.mp4", mtVideo);
        for (int delay : kTeardownDelaysMs)
            teardown = std::max(teardown, TeardownMs(host, window, big, "long.mp4", mtVideo, delay));
    } else {
        std::fprintf(stderr, "thumb_grid_bench: no long video (ffmpeg tool)\n");
    }

    std::printf("grid_scroll_frame_ms_p99: %.2f\n", p99);
    std::printf("gui_thread_file_opens: %d\n", opens);
    std::printf("grid_teardown_ms_max: %.1f\n", teardown);
    std::printf("thumb_big_png_make_ms: %.0f\n", pngMs);
    std::printf("thumb_long_video_make_ms: %.0f\n", videoMs);
    AppLang = nullptr;
    delete Logs;
    Logs = nullptr;
    return 0;
}
