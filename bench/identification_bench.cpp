// File identification over a generated tree of 200,000 files in 5,000 folders
// (images, audio, video and text files with sparse sizes above the minimums),
// warm cache, one device thread, against a find-like walk of the same tree
// (readdir and fstatat of every entry, nothing kept). Prints
// identification_files_per_s, plain_walk_files_per_s and
// identification_vs_plain_walk (time of identification / time of the walk), and
// the same ratio for a run that classifies and counts every file but makes no
// scan item (identification_without_items_vs_plain_walk).
//
// On a shared machine the speed drifts between moments: each ratio is taken
// within one round, the run between two walks and divided by their mean, and
// the median over the rounds is printed; the speeds are the best rounds'.
#include "scan/model/Device.h"
#include "scan/model/Fileexttype.h"
#include "scan/model/GroupPool.h"
#include "scan/model/PrepareGroupPool.h"
#include "tests/support/StubPool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace nsScan;

namespace {

constexpr int kTopFolders = 50;
constexpr int kFoldersPerTop = 100; // 5,000 leaf folders
constexpr int kFilesPerFolder = 40; // 200,000 files
constexpr int kRounds = 9;

struct TKind {
    const char* Extension;
    off_t Size;
};
// Every media file is large enough to become an item; text files are only counted.
constexpr TKind kKinds[] = {
    {".jpg", 4096}, {".png", 2048}, {".mp3", 200000}, {".mp4", 2000000}, {".txt", 100}};

using TBenchPool = TStubPool;

class TBenchScan : public TScanContext {
public:
    TBenchScan(const TScanParams& params, const TScanCriteria& criteria, const TScanEnv& env)
        : TScanContext(params, criteria, env) {
        for (int i = 0; i < kPoolTypeCount; ++i) {
            Pools[i] = std::make_unique<TBenchPool>(static_cast<TMediaType>(i), env.Devices);
            Pools[i]->Scan = this;
        }
    }
    TGroupPool* GetScanFile(int index) override { return Pools[index].get(); }
    std::unique_ptr<TBenchPool> Pools[kPoolTypeCount];
};

void Generate(const QByteArray& root) {
    for (int top = 0; top < kTopFolders; ++top) {
        const QByteArray topPath = root + "/top" + QByteArray::number(top);
        mkdir(topPath.constData(), 0700);
        for (int sub = 0; sub < kFoldersPerTop; ++sub) {
            const QByteArray folder = topPath + "/folder" + QByteArray::number(sub);
            mkdir(folder.constData(), 0700);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                const TKind& kind = kKinds[f % std::size(kKinds)];
                const QByteArray path = folder + "/file" + QByteArray::number(f) + kind.Extension;
                const int fd = open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                if (fd < 0 || ftruncate(fd, kind.Size) != 0) std::perror(path.constData());
                if (fd >= 0) close(fd);
            }
        }
    }
}

// The find-like walk: every entry listed and looked at, nothing kept.
long PlainWalk(int dirFd) {
    DIR* dir = fdopendir(dirFd);
    if (!dir) return 0;
    long files = 0;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        struct stat info {};
        if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            const int fd = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) files += PlainWalk(fd);
        } else {
            ++files;
        }
    }
    closedir(dir);
    return files;
}

double Seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double TimePlainWalk(const QByteArray& root, long& files) {
    const auto start = std::chrono::steady_clock::now();
    files = PlainWalk(open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return Seconds(start);
}

// withItems: every media type chosen, so each media file becomes a scan item;
// otherwise every file is classified and counted, and none handed on.
double TimeIdentification(const TScanEnv& env, const QString& root, bool withItems, std::int64_t& files,
                          int& items) {
    TScanCriteria criteria;
    criteria.Images = criteria.Videos = criteria.Audios = withItems ? 1 : 0;
    TBenchScan scan(TScanParams{}, criteria, env);
    const auto start = std::chrono::steady_clock::now();
    TFileIdentification engine(&scan, env.Devices);
    engine.CreateDevicesPath({root});
    engine.Start();
    engine.WaitFor();
    const double seconds = Seconds(start);
    files = engine.FilesTotal();
    items = 0;
    for (const auto& pool : scan.Pools)
        items += pool->GetItemCount();
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString root = dir.path() + "/tree";
    const QByteArray rootBytes = QFile::encodeName(root);
    mkdir(rootBytes.constData(), 0700);
    const auto generating = std::chrono::steady_clock::now();
    Generate(rootBytes);
    std::fprintf(stderr, "tree generated in %.1f s\n", Seconds(generating));

    const TFileExtType types("", "", "", "");
    TDeviceList devices;
    devices.AddLocalPath(root);
    TScanEnv env;
    env.ExtTypes = &types;
    env.Devices = &devices;

    long plainFiles = 0;
    TimePlainWalk(rootBytes, plainFiles); // warms the cache
    double plain = 1e9, identification = 1e9;
    std::int64_t files = 0, classified = 0;
    int items = 0, none = 0;
    std::vector<double> withItems, withoutItems;
    for (int round = 0; round < kRounds; ++round) {
        const double before = TimePlainWalk(rootBytes, plainFiles);
        const double timed = TimeIdentification(env, root, true, files, items);
        const double between = TimePlainWalk(rootBytes, plainFiles);
        const double classifying = TimeIdentification(env, root, false, classified, none);
        const double after = TimePlainWalk(rootBytes, plainFiles);
        withItems.push_back(timed / ((before + between) / 2));
        withoutItems.push_back(classifying / ((between + after) / 2));
        plain = std::min({plain, before, between, after});
        identification = std::min(identification, timed);
    }
    std::fprintf(stderr, "%ld files walked, %lld identified, %d items\n", plainFiles,
                 static_cast<long long>(files), items);
    std::printf("identification_files_per_s: %.0f\n", static_cast<double>(files) / identification);
    std::printf("plain_walk_files_per_s: %.0f\n", static_cast<double>(plainFiles) / plain);
    std::printf("identification_vs_plain_walk: %.2f\n", Median(withItems));
    std::printf("identification_without_items_vs_plain_walk: %.2f\n", Median(withoutItems));
    return 0;
}
