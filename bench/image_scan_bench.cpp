// Speed of the image analyser; prints "name: value" lines.
//
//   image_match_10k_s, image_match_100k_s   matching 10,000 and 100,000 synthetic hashes
//                                           (straight into the pool, no decoding), level 3,
//                                           rotations and negatives on, ranges of 19 images
//   image_match_growth_10k_to_100k          the second over the first
//   image_scan_per_s                        generated photographs (6 to 24 megapixels)
//                                           fingerprinted per second by a whole scan, cold
//                                           database, all workers
//   image_rescan_speedup_x                  the same scan again on the kept database, over the first
//   image_scan_groups, image_rescan_groups  groups found among the photographs, all different: 0
//   damaged_image_peak_mib                  the peak memory of scan_bench scanning, alone, a folder of
//                                           damaged pictures: a 120 x 90 PNG whose text chunk declares
//                                           0x7FFFFFF0 bytes and swallows the picture, alone, as an
//                                           icon's entry and as an Apple icon file's (.icns and
//                                           .tif); 280 bytes of a progressive CMYK JPEG of
//                                           14100 x 14100 pixels whose data ends in a marker, named .jpg
//                                           and .tif; arithmetic-coded CMYK JPEGs of that size,
//                                           baseline and progressive, closed by a marker 40 bytes into
//                                           their data; a 32 KB 24-bit bitmap whose header says 1,048,696
//                                           pixels wide; a 14142 x 14142 PNG header over a 16 x 16
//                                           picture's data
//
//   image_scan_bench [--photos N] [--skip-scan] [--damaged-only]
#include "ImageFixtures.h"
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/analysers/ScanFileImage.h"
#include "scan/control/ScanHarness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

using namespace nsScan;

namespace {

constexpr int kRangeItems = 19;

// ---- matching ----

TImageHash RandomHash(std::mt19937_64& rng) {
    TImageHash h;
    for (std::size_t i = 0; i < h.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(h.data() + i, &v, 8);
    }
    return h;
}

// Flips up to maxBits random bits in each half of every variant.
TImageHash Near(TImageHash h, int maxBits, std::mt19937_64& rng) {
    for (int half = 0; half < 14; half++) {
        std::uint64_t v;
        std::memcpy(&v, h.data() + 8 * half, 8);
        for (int b = static_cast<int>(rng() % (maxBits + 1)); b > 0; b--)
            v ^= std::uint64_t{1} << (rng() % 64);
        std::memcpy(h.data() + 8 * half, &v, 8);
    }
    return h;
}

// A photo collection: about three in five pictures alone, the others in sets
// of two to five, an original with near copies (re-encoded, resized), negatives
// and turned or mirrored copies; in random order.
std::vector<TImageHash> SyntheticHashes(int count) {
    std::mt19937_64 rng(42);
    std::vector<TImageHash> hashes;
    hashes.reserve(static_cast<std::size_t>(count) + 4);
    while (static_cast<int>(hashes.size()) < count) {
        const TImageHash original = RandomHash(rng);
        hashes.push_back(original);
        if (rng() % 5 < 3) continue;
        for (int copies = 1 + static_cast<int>(rng() % 4); copies > 0; copies--) {
            TImageHash h = Near(original, 5, rng);
            if (rng() % 4 == 0)
                for (auto& b : h)
                    b = static_cast<std::uint8_t>(~b);
            else if (rng() % 3 == 0)
                std::swap_ranges(h.begin() + 16, h.begin() + 32, h.begin() + 16 * (2 + rng() % 5));
            hashes.push_back(h);
        }
    }
    hashes.resize(static_cast<std::size_t>(count));
    std::shuffle(hashes.begin(), hashes.end(), rng);
    return hashes;
}

double MatchSeconds(int count) {
    TScanCriteria criteria{};
    criteria.SimilarFiles = criteria.Images = 1;
    criteria.Sensibility = 3;
    criteria.ImageRotSym = criteria.Negative = 1;
    TScanHost host(TScanParams{}, criteria);
    TScanFileImage pool(&host);
    pool.AddDevice("0-/", 1);
    TFoundFile found;
    found.Folder = "/photos";
    found.FindSize = found.Size = 3000000;
    for (const TImageHash& h : SyntheticHashes(count)) {
        found.Name = "p" + QByteArray::number(pool.GetItemCount()) + ".jpg";
        TScanItem* item = pool.AddItem(0, found);
        std::memcpy(item->Row.Hash, h.data(), h.size());
        item->Row.HashSet = item->Row.InfoSet = 1;
        item->Row.Width = 4000;
        item->Row.Height = 3000;
    }
    QElapsedTimer timer;
    timer.start();
    int groups = 0;
    for (int first = 0; first < count; first += kRangeItems) {
        const TWorkRange range{first, std::min(first + kRangeItems, count) - 1, &pool.Devices[0]->Items,
                               pool.Devices[0].get()};
        if (const auto update = pool.MatchImageRange(range))
            groups += static_cast<int>(update->NewGroups.size());
    }
    const double seconds = static_cast<double>(timer.nsecsElapsed()) * 1e-9;
    std::printf("image_match_%dk_groups: %d\n", count / 1000, groups);
    return seconds;
}

// ---- whole scans ----

// A photograph-like picture: a small random scene of gradients and soft
// shapes, scaled up, with grain.
QImage Photo(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    QImage small(96, 64, QImage::Format_RGB32);
    const int r0 = rng() % 256, g0 = rng() % 256, b0 = rng() % 256;
    for (int y = 0; y < small.height(); y++)
        for (int x = 0; x < small.width(); x++)
            small.setPixel(x, y, qRgb((r0 + x * 2) % 256, (g0 + y * 3) % 256, (b0 + x + y) % 256));
    for (int k = 0; k < 8; k++) {
        const int cx = rng() % 96, cy = rng() % 64, r = 4 + rng() % 14;
        const QRgb c = qRgb(rng() % 256, rng() % 256, rng() % 256);
        for (int y = std::max(0, cy - r); y < std::min(64, cy + r); y++)
            for (int x = std::max(0, cx - r); x < std::min(96, cx + r); x++)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r) small.setPixel(x, y, c);
    }
    QImage image = small.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_RGB888);
    std::uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; y++) {
        std::uint8_t* line = image.scanLine(y);
        for (int i = 0; i < 3 * width; i++) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            line[i] =
                static_cast<std::uint8_t>(std::clamp(line[i] + static_cast<int>(state % 13) - 6, 0, 255));
        }
    }
    return image;
}

void MakePhotos(const QString& folder, int count) {
    const int sizes[][2] = {{3000, 2000}, {3000, 2000}, {4000, 3000}, {6000, 4000}};
    std::vector<std::thread> threads;
    const int n = std::max(1u, std::thread::hardware_concurrency());
    for (int t = 0; t < n; t++)
        threads.emplace_back([&, t] {
            for (int i = t; i < count; i += n) {
                const int* size = sizes[i % 4];
                Photo(size[0], size[1], static_cast<unsigned>(i + 1))
                    .save(folder + QString("/p%1.jpg").arg(i, 3, 10, QChar('0')), "JPG", 85);
            }
        });
    for (std::thread& t : threads)
        t.join();
}

double AnalyseSeconds(const QStringList& args, QString& groups) {
    QString out, err;
    QTextStream o(&out), e(&err);
    if (RunScanHarness(args, o, e) != 0) {
        std::fprintf(stderr, "scan failed: %s\n", qUtf8Printable(err));
        return 0;
    }
    for (const QString& line : out.split('\n'))
        if (line.startsWith("groups: ")) groups = line.mid(8);
    for (const QString& line : out.split('\n'))
        if (line.startsWith("analyse_s: ")) return line.mid(11).toDouble();
    return 0;
}

// ---- damaged pictures ----

void BenchDamagedPictures() {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/damaged";
    QDir().mkpath(folder);
    WriteFile(folder + "/swallowing.png", SwallowingPngBytes());
    WriteFile(folder + "/cut.jpg", HugeCutJpegBytes(true));
    WriteFile(folder + "/swallowing.ico", IconBytes({SwallowingPngBytes()}));
    WriteFile(folder + "/swallowing.icns", IcnsBytes({{"ic08", SwallowingPngBytes()}}));
    WriteFile(folder + "/swallowing-icns.tif", IcnsBytes({{"ic08", SwallowingPngBytes()}}));
    WriteFile(folder + "/cut.tif", HugeCutJpegBytes(true));
    WriteFile(folder + "/cut-arithmetic.jpg", HugeCutArithmeticJpegBytes(false));
    WriteFile(folder + "/cut-arithmetic-progressive.jpg", HugeCutArithmeticJpegBytes(true));
    WriteFile(folder + "/wide.bmp", WideBitmapBytes());
    WriteFile(folder + "/large.png", PngWithSides(PngBytes({16, 16, 2, 8, Pattern, {}}), 14142, 14142));
    QProcess scan;
    scan.start(QCoreApplication::applicationDirPath() + "/scan_bench",
               {"--mode", "similar", "--media", "images", "--db", dir.path() + "/db", folder});
    if (!scan.waitForFinished(600000) || scan.exitCode() != 0) {
        std::printf("damaged_image_peak_mib: skipped (the scan failed: %s)\n",
                    qUtf8Printable(scan.readAllStandardError().trimmed()));
        return;
    }
    for (const QByteArray& line : scan.readAllStandardOutput().split('\n'))
        if (line.startsWith("max_rss_mib: "))
            std::printf("damaged_image_peak_mib: %s\n", line.mid(13).constData());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SetMainThread();
    InitMessages();
    int photos = 200;
    bool scan = true, match = true;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--photos") && i + 1 < argc) photos = std::atoi(argv[++i]);
        if (!std::strcmp(argv[i], "--skip-scan")) scan = false;
        if (!std::strcmp(argv[i], "--damaged-only")) scan = match = false;
    }
    BenchDamagedPictures();
    std::fflush(stdout);
    if (!match) return 0;
    const double small = MatchSeconds(10000);
    const double large = MatchSeconds(100000);
    std::printf("image_match_10k_s: %.3f\n", small);
    std::printf("image_match_100k_s: %.3f\n", large);
    std::printf("image_match_growth_10k_to_100k: %.2f\n", large / small);
    std::fflush(stdout);
    if (!scan) return 0;

    QTemporaryDir dir;
    const QString folder = dir.path() + "/photos", db = dir.path() + "/db";
    QDir().mkpath(folder);
    MakePhotos(folder, photos);
    const QStringList args = {"--mode",      "similar", "--media", "images", "--rotations",
                              "--negatives", "--db",    db,        folder};
    QString groups, regroups;
    const double first = AnalyseSeconds(args, groups);
    const double second = AnalyseSeconds(args, regroups);
    std::printf("image_scan_photos: %d\n", photos);
    std::printf("image_scan_groups: %s\n", qUtf8Printable(groups)); // all photographs differ: 0
    std::printf("image_rescan_groups: %s\n", qUtf8Printable(regroups));
    std::printf("image_scan_s: %.3f\n", first);
    std::printf("image_rescan_s: %.3f\n", second);
    if (first > 0) std::printf("image_scan_per_s: %.1f\n", photos / first);
    if (second > 0) std::printf("image_rescan_speedup_x: %.1f\n", first / second);
    return 0;
}
