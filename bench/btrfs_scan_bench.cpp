// Identical-file scan of the same tree on a local btrfs volume, on an ext4 one and through an overlay over
// that ext4 volume: 20,000 small files (10,000 pairs of copies of 2 KiB, each pair its own contents, in 100
// folders), written in a subvolume of a btrfs loop volume (whose files' device no mount line names) and on
// an ext4 loop volume, which is also the lower layer of an overlay with an upper layer (as a container's or
// an overlay root's), all mounted in a mount namespace of the process's own. The overlay's files are closed
// by the close helper, as any stacking volume's. Needs root, loop devices, mkfs.btrfs, mkfs.ext4 and the
// overlay file system; says why and prints no time when they are missing.
//
// The three are scanned in turn, kRounds times each, with fresh tables each time; prints the median of
// each: btrfs_scan_s, ext4_scan_s, overlay_scan_s, the ratios btrfs_to_ext4 and overlay_to_ext4 (1.0: as
// fast), the groups found on each (of 10,000), and the reads of the mount table made for the closes of one
// btrfs scan.
#include "platform/Messages.h"
#include "platform/ShareClose.h"
#include "platform/Thread.h"
#include "scan/control/ScanHarness.h"
#include "tests/support/LoopVolume.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPairs = 10000;
constexpr int kFolders = 100;
constexpr int kBytes = 2048;
constexpr int kRounds = 5;
constexpr int kVolumeMegabytes = 1024;

bool WriteTree(const QString& root) {
    for (int i = 0; i < kPairs; ++i) {
        const QString folder = root + "/d" + QString::number(i % kFolders);
        if (i < kFolders && !QDir().mkpath(folder)) return false;
        const QByteArray bytes = QByteArray::number(i).leftJustified(kBytes, '.');
        for (const char* copy : {"/a", "/b"}) {
            QFile f(folder + copy + QString::number(i));
            if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return false;
        }
    }
    ::sync();
    return true;
}

struct TRun {
    double Seconds = 0;
    int Groups = -1;
    int TableReads = 0;
};

TRun ScanOnce(const QString& root, const QString& db) {
    TRun run;
    QString out, err;
    QTextStream o(&out), e(&err);
    const int readsBefore = ShareCloseMountTableReads();
    QElapsedTimer clock;
    clock.start();
    const int code = nsScan::RunScanHarness({"--crc", "--db", db, root}, o, e);
    run.Seconds = clock.elapsed() / 1000.0;
    run.TableReads = ShareCloseMountTableReads() - readsBefore;
    if (code != 0) std::fprintf(stderr, "scan failed: %s\n", qPrintable(err));
    for (const QString& line : out.split('\n'))
        if (line.startsWith("groups: ")) run.Groups = line.mid(8).toInt();
    QDir(db).removeRecursively();
    return run;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SetMainThread();
    InitMessages();
    QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/ext4");
    TBtrfsVolume btrfs(dir.path(), kVolumeMegabytes);
    TLoopVolume ext4(QFile::encodeName(dir.path() + "/ext4"), "ext4", kVolumeMegabytes);
    if (btrfs.Sub.isEmpty() || ext4.Path().isEmpty()) {
        std::printf("btrfs_scan: not measured: %s\n",
                    qPrintable(btrfs.Sub.isEmpty() ? btrfs.Why() : ext4.Why()));
        return 0;
    }
    const QString roots[] = {QFile::decodeName(btrfs.Sub) + "/tree", QFile::decodeName(ext4.Path()) + "/tree",
                             dir.path() + "/overlay"};
    for (int volume = 0; volume < 2; ++volume)
        if (!WriteTree(roots[volume])) {
            std::fprintf(stderr, "cannot write the tree in %s\n", qPrintable(roots[volume]));
            return 1;
        }
    QDir().mkpath(roots[2]);
    const TOverlay overlay(QFile::encodeName(roots[1]), QFile::encodeName(roots[2]),
                           TOverlay::TLayers::Upper);
    if (overlay.Path().isEmpty()) {
        std::printf("btrfs_scan: not measured: the kernel could not mount an overlay over ext4\n");
        return 0;
    }
    constexpr int kVolumes = 3;
    std::vector<double> seconds[kVolumes];
    TRun last[kVolumes];
    for (int round = 0; round < kRounds; ++round)
        for (int volume = 0; volume < kVolumes; ++volume) {
            last[volume] = ScanOnce(roots[volume], dir.path() + "/db");
            seconds[volume].push_back(last[volume].Seconds);
        }
    const double onBtrfs = Median(seconds[0]), onExt4 = Median(seconds[1]), onOverlay = Median(seconds[2]);
    std::printf("btrfs_scan_files: %d\n", 2 * kPairs);
    std::printf("btrfs_scan_s: %.3f\n", onBtrfs);
    std::printf("ext4_scan_s: %.3f\n", onExt4);
    std::printf("overlay_scan_s: %.3f\n", onOverlay);
    std::printf("btrfs_to_ext4: %.2f\n", onExt4 > 0 ? onBtrfs / onExt4 : 0.0);
    std::printf("overlay_to_ext4: %.2f\n", onExt4 > 0 ? onOverlay / onExt4 : 0.0);
    std::printf("btrfs_scan_groups: %d\n", last[0].Groups);
    std::printf("ext4_scan_groups: %d\n", last[1].Groups);
    std::printf("overlay_scan_groups: %d\n", last[2].Groups);
    std::printf("btrfs_scan_mount_table_reads: %d\n", last[0].TableReads);
    return 0;
}
