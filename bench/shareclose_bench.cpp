// Identical-file scan of a share whose closes answer late: 3,000 small files (1,500 pairs of copies of
// 1 KiB, each pair its own contents) on the tests' FUSE volume (mounted as fuse.sshfs), each close of a
// descriptor answered 2 ms late, as a share over a network answers. Needs root (the volume is mounted in a
// mount namespace of the process's own).
//
// Prints, for a scan at the hard limit of descriptors: shareclose_files_per_s (the files over the scan's
// wall time), shareclose_peak_open_descriptors (sampled from /proc/self/fd every millisecond, the scan's
// tables and the program's own included), shareclose_groups (of 1,500) and shareclose_unmount_after_ms
// (from the scan's end until a plain unmount of the share succeeds: the closes it left behind); then
// shareclose_groups_at_1024 for a second scan at a soft limit of 1,024 descriptors, a desktop's usual one.
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/control/ScanHarness.h"
#include "tests/support/LinkVolume.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kPairs = 1500;
constexpr int kLateMs = 2;
constexpr int kUnmountBoundMs = 60000;

// The descriptors the process has open now.
int OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1; // the listing's own
}

struct TRun {
    double Seconds = 0;
    int Groups = -1;
    int PeakDescriptors = 0;
    qint64 UnmountAfterMs = -1;
};

// One scan of a fresh share over backing, at the soft limit of descriptors given (0: the hard limit).
TRun ScanOnce(const QString& root, const QString& backing, rlim_t softLimit) {
    TRun run;
    const QString share = root + "/share";
    QDir().mkpath(share);
    TLinkVolume::TOptions options;
    options.Subtype = "sshfs";
    TLinkVolume volume(QFile::encodeName(share), QFile::encodeName(backing), options);
    if (!volume.Mounted()) {
        std::fprintf(stderr, "no FUSE mount could be made (needs root)\n");
        return run;
    }
    volume.AnswerClosesLate(kLateMs);
    struct rlimit before {};
    getrlimit(RLIMIT_NOFILE, &before);
    struct rlimit limit = before;
    limit.rlim_cur = softLimit ? std::min(softLimit, before.rlim_max) : before.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::atomic<bool> sampling{true};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            const int now = OpenDescriptors();
            if (now > peak.load()) peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    QString out, err;
    QTextStream o(&out), e(&err);
    QElapsedTimer clock;
    clock.start();
    const int code = nsScan::RunScanHarness({"--crc", "--db", root + "/db", share}, o, e);
    run.Seconds = clock.elapsed() / 1000.0;
    clock.restart();
    while (::umount2(QFile::encodeName(share).constData(), 0) != 0 && clock.elapsed() < kUnmountBoundMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (clock.elapsed() < kUnmountBoundMs) run.UnmountAfterMs = clock.elapsed();
    sampling.store(false);
    sampler.join();
    setrlimit(RLIMIT_NOFILE, &before);
    run.PeakDescriptors = peak.load();
    if (code != 0) std::fprintf(stderr, "scan failed: %s\n", qPrintable(err));
    for (const QString& line : out.split('\n'))
        if (line.startsWith("groups: ")) run.Groups = line.mid(8).toInt();
    QDir(root + "/db").removeRecursively();
    return run;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SetMainThread();
    InitMessages();
    QTemporaryDir dir;
    const QString backing = dir.path() + "/backing";
    for (int i = 0; i < kPairs; ++i) {
        const QString folder = backing + "/d" + QString::number(i % 30);
        QDir().mkpath(folder);
        const QByteArray bytes = QByteArray::number(i).leftJustified(1024, '.');
        for (const char* copy : {"/a", "/b"}) {
            QFile f(folder + copy + QString::number(i));
            if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
                return 1;
            }
        }
    }
    const TRun free = ScanOnce(dir.path() + "/free", backing, 0);
    const TRun few = ScanOnce(dir.path() + "/few", backing, 1024);
    std::printf("shareclose_files: %d\n", 2 * kPairs);
    std::printf("shareclose_files_per_s: %.0f\n", free.Seconds > 0 ? 2 * kPairs / free.Seconds : 0.0);
    std::printf("shareclose_peak_open_descriptors: %d\n", free.PeakDescriptors);
    std::printf("shareclose_groups: %d\n", free.Groups);
    std::printf("shareclose_unmount_after_ms: %lld\n", static_cast<long long>(free.UnmountAfterMs));
    std::printf("shareclose_groups_at_1024: %d\n", few.Groups);
    std::printf("shareclose_peak_open_descriptors_at_1024: %d\n", few.PeakDescriptors);
    return 0;
}
