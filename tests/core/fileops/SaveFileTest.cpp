// A saved file reaches its name only once its bytes are synced: on a local
// folder, where it is an unnamed file linked in, and on a FUSE volume, where it
// is a hidden file renamed over the name; with the name free and taken.
#include "core/fileops/SaveFile.h"
#include "core/fileops/FileOps.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// A sync of a file, as the test program's fsync saw it.
struct TSync {
    ino_t Inode = 0;
    nlink_t Links = 0; // its names then: 0 for an unnamed file
    bool AtTheName = false;
};

std::atomic<bool> Watching{false};
std::mutex SyncsLock;
std::vector<TSync> Syncs;
QByteArray WatchedName;  // the path the save is to reach
dev_t WatchedDevice = 0; // its folder's volume: a sync of another's file (the FUSE server's) is not noted

} // namespace

// The test program's own fsync (it stands for the C library's in every call of the program): while a test
// watches, each sync is noted with the file's names then.
extern "C" int fsync(int fd) {
    if (Watching.load()) {
        struct stat st {
        }, there{};
        if (::fstat(fd, &st) == 0 && st.st_dev == WatchedDevice) {
            const bool atName = ::lstat(WatchedName.constData(), &there) == 0 && there.st_dev == st.st_dev &&
                                there.st_ino == st.st_ino;
            const std::lock_guard<std::mutex> guard(SyncsLock);
            Syncs.push_back({st.st_ino, st.st_nlink, atName});
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

TEST(SaveFileTest, TheFileIsSyncedBeforeItTakesItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const struct {
        const char* name;
        bool fuse; // a volume without unnamed files: a hidden file renamed over the name
        bool taken;
    } cases[] = {
        {"a local folder, the name free", false, false},
        {"a local folder, the name taken", false, true},
        {"a FUSE volume, the name free", true, false},
        {"a FUSE volume, the name taken", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        ASSERT_TRUE(MakeFolders(d + "/v" + tag, 0755));
        const TLinkTop top(d + "/v" + tag, c.fuse);
        ASSERT_TRUE(top.FoldersMade);
        if (!top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray path = top.Top + "/out.csv";
        if (c.taken) WriteFile(path, "older export");
        {
            const std::lock_guard<std::mutex> guard(SyncsLock);
            Syncs.clear();
            WatchedName = path;
            WatchedDevice = LStat(top.Top).st_dev;
        }
        const int volumeSyncs = c.fuse ? top.Volume->Syncs() : 0;
        Watching = true;
        TSaveFile save(QFile::decodeName(path));
        const bool saved = save.Open() && save.Write("a;b\n", 4) && save.Commit();
        Watching = false;
        ASSERT_TRUE(saved) << save.ErrorString().toStdString();
        ASSERT_EQ(Contents(path), "a;b\n");
        const ino_t made = LStat(path).st_ino;
        const std::lock_guard<std::mutex> guard(SyncsLock);
        bool before = false;
        for (const TSync& sync : Syncs)
            if (sync.Inode == made && !sync.AtTheName) {
                before = true;
                if (!c.fuse) {
                    EXPECT_EQ(sync.Links, 0u) << "an unnamed file got a name before its sync";
                }
            }
        EXPECT_TRUE(before) << "the file took its name unsynced (" << Syncs.size() << " syncs)";
        if (c.fuse) {
            EXPECT_GT(top.Volume->Syncs(), volumeSyncs) << "the volume was never asked to sync";
        }
    }
}

} // namespace
