// Identical-file scan against the least work any tool must do, on a seeded
// tree made in a temporary folder: 20,000 files of 1 byte to 8 MiB, a third in
// groups of 2 to 6 copies, decoys of the same size, files that share their
// first 4 KiB with a copy but differ later, and empty files. The page cache is
// warm (the files were just written) and every scan has a fresh database.
//
// The least work: walk and stat every file, read the first 4 KiB of every file
// whose size is shared, read whole every file whose size and first 4 KiB are
// shared. Prints identical_scan_files_per_s and identical_scan_vs_least_work
// (the scan's time divided by the least work's, best of seven runs each, the
// two taken in turn: a run takes a fifth of a second, so fewer reads move by
// more than the difference they are meant to show).
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/control/ScanHarness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFiles = 20000;
constexpr int kFolders = 200;
constexpr std::uint64_t kHead = 4096;
constexpr std::uint64_t kMaxSize = 8u << 20;
constexpr std::uint64_t kSmallMax = 256u << 10;
constexpr double kLargeShare = 0.01;
constexpr double kEmptyShare = 0.01;
constexpr std::size_t kBlock = 1u << 20;
constexpr int kRuns = 7;

std::mt19937_64 Rng(20261212);

std::uint64_t RandomSize() {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const bool large = u(Rng) < kLargeShare;
    const double lo = large ? std::log(double(kSmallMax)) : 0.0;
    const double hi = std::log(double(large ? kMaxSize : kSmallMax));
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::exp(lo + u(Rng) * (hi - lo))));
}

std::string RandomBytes(std::uint64_t size) {
    std::string s(size, '\0');
    std::uint64_t x = Rng();
    for (std::uint64_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&s[i], &x, std::min<std::uint64_t>(8, size - i));
    }
    return s;
}

class TTree {
public:
    explicit TTree(const QString& root) : Root(root.toStdString()) {
        for (int f = 0; f < kFolders; ++f)
            QDir().mkpath(root + "/d" + QString::number(f));
    }
    void Write(const std::string& data) {
        const std::string path =
            Root + "/d" + std::to_string(Count % kFolders) + "/f" + std::to_string(Count);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            std::perror(path.c_str());
        if (fd >= 0) close(fd);
        ++Count;
    }
    int Count = 0;

private:
    std::string Root;
};

void MakeTree(const QString& root) {
    TTree tree(root);
    std::uniform_int_distribution<int> copies(2, 6);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    while (tree.Count < kFiles) {
        const double kind = u(Rng);
        if (kind < kEmptyShare) {
            tree.Write({});
        } else if (kind < 0.12) { // a group of copies with a same-size decoy and a head-sharer
            const std::string data = RandomBytes(RandomSize());
            for (int c = copies(Rng); c > 0; --c)
                tree.Write(data);
            tree.Write(RandomBytes(data.size()));
            if (data.size() > kHead) {
                std::string later = data;
                later.replace(kHead, later.size() - kHead, RandomBytes(later.size() - kHead));
                tree.Write(later);
            }
        } else {
            tree.Write(RandomBytes(RandomSize()));
        }
    }
}

// ---- the least work ----

struct TFile {
    std::string Path;
    std::uint64_t Size;
};
std::vector<TFile>* Walked = nullptr;

int OnEntry(const char* path, const struct stat* st, int type, FTW*) {
    if (type == FTW_F && S_ISREG(st->st_mode))
        Walked->push_back({path, static_cast<std::uint64_t>(st->st_size)});
    return 0;
}

std::uint64_t ReadRange(const std::string& path, std::uint64_t length, std::vector<char>& buffer) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint64_t sum = 0, done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, buffer.data(), std::min<std::uint64_t>(kBlock, length - done), done);
        if (n <= 0) break;
        sum += static_cast<unsigned char>(buffer[static_cast<std::size_t>(n - 1)]);
        done += static_cast<std::uint64_t>(n);
    }
    close(fd);
    return sum;
}

std::uint64_t LeastWork(const QString& root) {
    std::vector<TFile> files;
    Walked = &files;
    nftw(root.toStdString().c_str(), OnEntry, 64, FTW_PHYS);
    std::map<std::uint64_t, int> sizes;
    for (const TFile& f : files)
        ++sizes[f.Size];
    std::vector<char> buffer(kBlock);
    std::map<std::pair<std::uint64_t, std::size_t>, std::vector<const TFile*>> heads;
    for (const TFile& f : files) {
        if (f.Size == 0 || sizes[f.Size] < 2) continue;
        const int fd = open(f.Path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = pread(fd, buffer.data(), kHead, 0);
        close(fd);
        const std::size_t hash =
            std::hash<std::string_view>()(std::string_view(buffer.data(), std::max<ssize_t>(n, 0)));
        heads[{f.Size, hash}].push_back(&f);
    }
    std::uint64_t sum = 0;
    for (const auto& [key, same] : heads)
        if (same.size() > 1 && key.first > kHead)
            for (const TFile* f : same)
                sum += ReadRange(f->Path, f->Size, buffer);
    return sum;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SetMainThread();
    InitMessages();
    // An argument names a folder to keep the tree in (made when missing), for profiling.
    QTemporaryDir dir;
    const QString root = argc > 1 ? QString::fromLocal8Bit(argv[1]) : dir.path() + "/tree";
    if (!QDir(root).exists()) MakeTree(root);

    // The two are timed in turn, so that a change in the machine's load reaches both.
    double least = 1e9;
    double scan = 1e9;
    QString identified;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer t;
        t.start();
        volatile std::uint64_t sink = LeastWork(root);
        (void)sink;
        least = std::min(least, t.nsecsElapsed() / 1e9);

        QString out, err;
        QTextStream o(&out), e(&err);
        t.restart();
        if (nsScan::RunScanHarness({"--crc", root}, o, e) != 0) {
            std::fprintf(stderr, "%s", qPrintable(err));
            return 1;
        }
        scan = std::min(scan, t.nsecsElapsed() / 1e9);
        for (const QString& line : out.split('\n'))
            if (line.startsWith("files_identified: ")) identified = line.mid(18);
    }
    std::printf("identical_scan_files: %s\n", qPrintable(identified));
    std::printf("identical_scan_s: %.3f\n", scan);
    std::printf("least_work_s: %.3f\n", least);
    std::printf("identical_scan_files_per_s: %.0f\n", identified.toDouble() / scan);
    std::printf("identical_scan_vs_least_work: %.2f\n", scan / least);
    return 0;
}
