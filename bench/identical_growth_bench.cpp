// Identical-file scan of many unique files of one size: how its time grows
// from 10,000 to 100,000 files. The files differ within their first 4 KiB, so
// only the head values are read; each scan has a fresh database and 4 threads.
// Prints identical_same_size_growth_10k_to_100k (the 100,000-file scan's time
// divided by the 10,000-file scan's; 10 means linear growth).
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/control/ScanHarness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int kSmall = 10000;
constexpr int kLarge = 100000;
constexpr int kPerFolder = 1000;
constexpr std::size_t kFileSize = 1000;

// File n holds n's bytes repeated: no two files are equal.
void WriteFiles(const QString& root, int from, int to) {
    std::string data(kFileSize, '\0');
    for (int n = from; n < to; ++n) {
        const QString folder = root + "/d" + QString::number(n / kPerFolder);
        if (n % kPerFolder == 0 || n == from) QDir().mkpath(folder);
        for (std::size_t i = 0; i < kFileSize; i += sizeof(n))
            std::memcpy(&data[i], &n, std::min(sizeof(n), kFileSize - i));
        const std::string path = (folder + "/f" + QString::number(n)).toStdString();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            std::perror(path.c_str());
        if (fd >= 0) close(fd);
    }
}

double ScanSeconds(const QString& path) {
    QTemporaryDir db;
    QString out, err;
    QTextStream o(&out), e(&err);
    QElapsedTimer t;
    t.start();
    if (nsScan::RunScanHarness({"--crc", "--threads", "4", "--db", db.path(), path}, o, e) != 0) {
        std::fprintf(stderr, "%s", qPrintable(err));
        return -1;
    }
    return static_cast<double>(t.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SetMainThread();
    InitMessages();
    QTemporaryDir dir;
    const QString root = dir.path();
    WriteFiles(root + "/all/small", 0, kSmall);
    WriteFiles(root + "/all/rest", kSmall, kLarge);
    const double small = ScanSeconds(root + "/all/small");
    const double large = ScanSeconds(root + "/all");
    if (small <= 0 || large <= 0) return 1;
    std::printf("identical_same_size_10k_s: %.3f\n", small);
    std::printf("identical_same_size_100k_s: %.3f\n", large);
    std::printf("identical_same_size_growth_10k_to_100k: %.2f\n", large / small);
    return 0;
}
