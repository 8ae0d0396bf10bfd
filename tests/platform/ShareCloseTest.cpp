// The closes of files read from a share that holds them, and the end of a process that a share holds: a
// reader never waits in a close, and a process ends at once whatever its threads and its closes wait on,
// its noted locks let go while the share still holds its files.
#include "platform/ShareClose.h"
#include "platform/MountLayers.h"
#include "platform/ProcessEnd.h"

#include "TestSupport.h"
#include "tests/support/HeldShare.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/LocalFolder.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/QuietThreads.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nsHeldShare;

namespace {

constexpr int kEndMs = 3000; // well above a sound end, well below the hold

// Starts the test program again, to run the disabled test named alone: everything it is given is made
// before the fork, so that nothing is allocated between fork and exec. Its process id, -1 when none.
pid_t StartTestAgain(const char* test) {
    const QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
    const QByteArray filter = QByteArray("--gtest_filter=") + test;
    const QByteArray disabled = "--gtest_also_run_disabled_tests";
    char* const argv[] = {const_cast<char*>(self.constData()), const_cast<char*>(filter.constData()),
                          const_cast<char*>(disabled.constData()), nullptr};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        ::execv(argv[0], argv);
        _exit(30);
    }
    return child;
}

// A file of a few bytes at path; false when it could not be written.
bool WriteFile(const QByteArray& path) {
    QFile f(QFile::decodeName(path));
    return f.open(QIODevice::WriteOnly) && f.write("bytes") == 5;
}

// Whether fd is still a descriptor of the file st describes (once closed, its number may be given to
// another file: the helper's own descriptors are made meanwhile).
bool StillOpen(int fd, const struct stat& st) {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// A read-only overlay at at, in the test's own mount namespace: mounted with options as they stand, or with
// the new mount calls, its first lower layer a detached clone of the folder layer given by descriptor
// (lowerdir+) and its second the folder second by path. Why() is empty once it is mounted.
class TNamedOverlay {
public:
    TNamedOverlay(const QByteArray& at, const QByteArray& options) : At(at) {
        if (!TestMountNamespace())
            Reason = "no mount namespace of the test's own";
        else if (::mount("overlay", at.constData(), "overlay", 0, options.constData()) != 0)
            Reason = "the kernel could not mount the overlay: " + QByteArray(std::strerror(errno));
    }
    struct TDetached {};
    TNamedOverlay(const QByteArray& at, const QByteArray& layer, const QByteArray& second, TDetached)
        : At(at) {
        if (!TestMountNamespace()) {
            Reason = "no mount namespace of the test's own";
            return;
        }
        const int tree = ::open_tree(AT_FDCWD, layer.constData(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
        const int fs = ::fsopen("overlay", FSOPEN_CLOEXEC);
        int mount = -1;
        if (tree < 0 || fs < 0)
            Reason = "the kernel lacks the new mount calls: " + QByteArray(std::strerror(errno));
        else if (::fsconfig(fs, FSCONFIG_SET_FD, "lowerdir+", nullptr, tree) != 0)
            Reason = "the kernel takes no layer by descriptor: " + QByteArray(std::strerror(errno));
        else if (::fsconfig(fs, FSCONFIG_SET_STRING, "lowerdir+", second.constData(), 0) != 0 ||
                 ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0 ||
                 (mount = ::fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_RDONLY)) < 0 ||
                 ::move_mount(mount, "", AT_FDCWD, at.constData(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
            Reason = "the kernel could not mount the overlay: " + QByteArray(std::strerror(errno));
        for (const int fd : {tree, fs, mount})
            if (fd >= 0) ::close(fd);
    }
    ~TNamedOverlay() {
        if (Reason.isEmpty()) ::umount2(At.constData(), MNT_DETACH);
    }
    TNamedOverlay(const TNamedOverlay&) = delete;
    TNamedOverlay& operator=(const TNamedOverlay&) = delete;
    const QByteArray& Why() const { return Reason; }

private:
    const QByteArray At;
    QByteArray Reason;
};

// A stacking volume (an overlay) holds path or a folder above it, as when the temporary folder is on a
// container's root.
bool BelowAStackingVolume(const QByteArray& path) {
    for (const TMountRecord& mount : ReadMountRecords()) {
        const QByteArray point = QByteArray::fromStdString(mount.Point);
        if (StackingType(mount.Type.data(), static_cast<int>(mount.Type.size())) &&
            (point == "/" || path == point || path.startsWith(point + "/")))
            return true;
    }
    return false;
}

} // namespace

// A reader's close of a file whose share holds its closes (FLUSH) returns at once, for a descriptor and for
// a stream made over one; the close is done once the share answers.
TEST(ShareClose, AReaderNeverWaitsInTheCloseOfAFileTheShareHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const struct {
        const char* Name;
        std::function<void(int fd)> Close;
    } cases[] = {
        {"descriptor", [](int fd) { CloseReadFile(fd); }},
        {"stream",
         [](int fd) {
             std::FILE* stream = fdopen(fd, "rb");
             ASSERT_NE(stream, nullptr);
             char bytes[100];
             EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, stream), sizeof bytes);
             CloseReadStream(stream);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TShare share;
        if (!share.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        const int fd = share.Open();
        ASSERT_GE(fd, 0);
        share.Volume->HoldCloses();
        const int pendingBefore = ReadFileClosesPending();
        c.Close(fd);
        EXPECT_FALSE(share.Volume->FailedByWatchdog()) << "the reader waited for the share";
        EXPECT_TRUE(WaitFor([&] { return share.Volume->HeldFlushes() == 1; }))
            << "the close never reached the share";
        EXPECT_EQ(ReadFileClosesPending(), pendingBefore + 1);
        share.Volume->ReleaseHeld();
        EXPECT_TRUE(WaitFor([&] { return ReadFileClosesPending() == pendingBefore; }));
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is still open";
    }
}

// A file read through an overlay is closed as a file of its layers' volumes: one whose layer is a share,
// whether named by its path, through a symbolic link, through another overlay over the share or through a
// read-only bind mount of it, as the share's file (the overlay passes its close on to the share's: FUSE's
// FLUSH), its close handed over so that the reader's returns at once, what is learnt of its layers learnt
// without a look at the share; so is one whose layer this process cannot follow as its mounter did: a
// lowerdir ending in a backslash (the kernel keeps the layer), a layer named through /proc/self/fd/N or
// /dev/fd/N (the mounter's descriptor N, which here is a local folder's), or a detached clone of the share's
// folder given by descriptor. One whose layers are local is closed at once on the reader's thread.
TEST(ShareClose, AnOverlaysFileIsClosedAsItsLayersFileIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    enum class TLayer {
        None,
        Share,
        ShareFolder,
        Local,
        Link,
        Overlay,
        Bind,
        Backslash,
        ProcFd,
        DevFd,
        Detached
    };
    const struct {
        const char* Name;
        TLayer Layer;
        bool Local;
        bool HoldsLooks; // the share holds every look, its top's too, from the close on
    } cases[] = {
        {"the share's own file", TLayer::None, false, false},
        {"an overlay over the share", TLayer::Share, false, false},
        {"an overlay over a folder of the share, which holds every look", TLayer::ShareFolder, false, true},
        {"an overlay over a link to the share", TLayer::Link, false, false},
        {"an overlay over an overlay over the share", TLayer::Overlay, false, false},
        {"an overlay over a read-only bind mount of the share", TLayer::Bind, false, true},
        {"an overlay whose lowerdir ends in a backslash after the share's folder", TLayer::Backslash, false,
         true},
        {"an overlay over /proc/self/fd/N", TLayer::ProcFd, false, true},
        {"an overlay over /dev/fd/N", TLayer::DevFd, false, true},
        {"an overlay over a detached clone of the share's folder", TLayer::Detached, false, true},
        {"an overlay over a local folder", TLayer::Local, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TShare share;
        if (!share.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        // The local layers, and the overlays' own folders, off the temporary folder, which may be on an
        // overlay.
        const TLocalFolder folder;
        if (!folder.Mounted()) GTEST_SKIP() << folder.Why().toStdString();
        const QString dir = folder.path();
        const QByteArray local = QFile::encodeName(dir + "/local"), link = QFile::encodeName(dir + "/link");
        const QByteArray empty = QFile::encodeName(dir + "/empty"), layer = share.At + "/layer";
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(local)) && WriteFile(local + "/f.bin"));
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(empty)));
        ASSERT_EQ(::symlink(share.At.constData(), link.constData()), 0);
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(share.Backing + "/layer")) &&
                    WriteFile(share.Backing + "/layer/f.bin"));
        std::vector<std::unique_ptr<TOverlay>> overlays;
        const auto over = [&](const QByteArray& lower) {
            const QByteArray at = QFile::encodeName(dir + "/overlay" + QString::number(overlays.size()));
            QDir().mkpath(QFile::decodeName(at));
            overlays.push_back(std::make_unique<TOverlay>(lower, at));
            return overlays.back()->Path();
        };
        const QByteArray named = QFile::encodeName(dir + "/named"), bind = QFile::encodeName(dir + "/bind");
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(named)) && QDir().mkpath(QFile::decodeName(bind)));
        std::unique_ptr<TNamedOverlay> namedOverlay;
        // The mounter's descriptor N of the share's folder, which is then a local folder's.
        int mountersFd = -1;
        QByteArray top = share.At;
        if (c.Layer == TLayer::Share || c.Layer == TLayer::Overlay) top = over(share.At);
        if (c.Layer == TLayer::Overlay && !top.isEmpty()) top = over(top);
        if (c.Layer == TLayer::Link) top = over(link);
        if (c.Layer == TLayer::Local) top = over(local);
        if (c.Layer == TLayer::ShareFolder) top = over(layer);
        if (c.Layer == TLayer::Bind) {
            ASSERT_EQ(::mount(layer.constData(), bind.constData(), nullptr, MS_BIND, nullptr), 0);
            ASSERT_EQ(::mount(nullptr, bind.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                      0);
            top = over(bind);
        }
        if (c.Layer == TLayer::Backslash)
            namedOverlay = std::make_unique<TNamedOverlay>(named, "lowerdir=" + empty + ":" + layer + "\\");
        if (c.Layer == TLayer::ProcFd || c.Layer == TLayer::DevFd) {
            mountersFd = ::open(layer.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(mountersFd, 0);
            const QByteArray through = c.Layer == TLayer::ProcFd ? "/proc/self/fd/" : "/dev/fd/";
            namedOverlay = std::make_unique<TNamedOverlay>(
                named, "lowerdir=" + through + QByteArray::number(mountersFd) + ":" + empty);
            const int localFd = ::open(local.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(localFd, 0);
            ASSERT_EQ(::dup3(localFd, mountersFd, O_CLOEXEC), mountersFd);
            ::close(localFd);
        }
        if (c.Layer == TLayer::Detached)
            namedOverlay = std::make_unique<TNamedOverlay>(named, layer, empty, TNamedOverlay::TDetached{});
        if (namedOverlay) {
            if (c.Layer == TLayer::Detached && !namedOverlay->Why().isEmpty()) {
                std::printf("skipped row \"%s\": %s\n", c.Name, namedOverlay->Why().constData());
                if (mountersFd >= 0) ::close(mountersFd);
                continue;
            }
            ASSERT_TRUE(namedOverlay->Why().isEmpty()) << namedOverlay->Why().constData();
            top = named;
        }
        if (top.isEmpty()) GTEST_SKIP() << "the kernel could not mount an overlay";
        const int fd = ::open((top + "/f.bin").constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        share.Volume->HoldCloses();
        if (c.HoldsLooks) share.Volume->HoldLookups(true);
        const int pendingBefore = ReadFileClosesPending();
        bool ended = false;
        {
            TCloseOnAThread close(fd);
            ended = WaitFor([&] { return close.Done(); }, kEndMs);
            EXPECT_TRUE(ended) << "the reader waited in the close";
            EXPECT_EQ(share.Volume->HeldLookups(), 0) << "the share was asked of its entries";
            if (!ended) share.Volume->ReleaseHeld(); // so that it ends
        }
        if (ended && c.Local) {
            EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the local overlay's file was left to the helper";
            EXPECT_EQ(ReadFileClosesPending(), pendingBefore);
        }
        if (ended && !c.Local) {
            EXPECT_EQ(ReadFileClosesPending(), pendingBefore + 1) << "the close was not handed over";
            EXPECT_TRUE(WaitFor([&] { return share.Volume->HeldFlushes() == 1; }))
                << "the close never reached the share";
        }
        share.Volume->ReleaseHeld();
        EXPECT_TRUE(WaitFor([&] { return ReadFileClosesPending() == pendingBefore; }, kEndMs));
        EXPECT_TRUE(WaitFor([&] { return fcntl(fd, F_GETFD) == -1; }, kEndMs))
            << "the descriptor stayed open";
        EXPECT_FALSE(share.Volume->FailedByWatchdog());
        if (mountersFd >= 0) ::close(mountersFd);
        namedOverlay.reset();
        overlays.clear();
        if (c.Layer == TLayer::Bind) ::umount2(bind.constData(), MNT_DETACH);
    }
}

// The close of a local file is done at once while a reader's walk of an overlay's layers waits for the
// share, and so is another reader's close of that overlay's file: a first overlay over the share, and a
// second one stacked on a folder of it, whose walk looks through the first at the share (which holds every
// look) once the first is taken as local: the share unmounted from under it by a plain umount (its layer's
// path now the folder below), or its layer named through /proc/self/fd/N (the mounter's descriptor N, now a
// local folder's; that first overlay is now taken as a share's, and the walk stops there).
TEST(ShareClose, ALocalCloseIsDoneAtOnceWhileTheWalkOfAnOverlaysLayersIsHeld) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    enum class TFirst { Unmounted, ProcFd };
    const struct {
        const char* Name;
        TFirst First;
    } cases[] = {
        {"the first overlay's layer named through /proc/self/fd/N", TFirst::ProcFd},
        {"the share unmounted from under the first overlay", TFirst::Unmounted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The local folders, the overlays' own and the share's mount point (the first overlay's layer once
        // the share is gone) off the temporary folder, which may be on an overlay.
        const TLocalFolder folder;
        if (!folder.Mounted()) GTEST_SKIP() << folder.Why().toStdString();
        const QString dir = folder.path();
        // The walk stops at a stacking volume above the local folder, without looking through the first
        // overlay (the last row).
        if (c.First == TFirst::Unmounted && BelowAStackingVolume(QFile::encodeName(dir)))
            GTEST_SKIP() << "the temporary folder lies on a stacking volume, whose layers the walk of the "
                            "second overlay's would meet first";
        TShare share(dir);
        if (!share.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        const QByteArray local = QFile::encodeName(dir + "/local"), empty = QFile::encodeName(dir + "/empty");
        const QByteArray first = QFile::encodeName(dir + "/first"),
                         second = QFile::encodeName(dir + "/second");
        for (const QByteArray& folder : {local, empty, first, second})
            ASSERT_TRUE(QDir().mkpath(QFile::decodeName(folder)));
        ASSERT_TRUE(WriteFile(local + "/plain.bin"));
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(share.Backing + "/layer")) &&
                    WriteFile(share.Backing + "/layer/f.bin"));
        std::unique_ptr<TOverlay> firstOverlay;
        std::unique_ptr<TNamedOverlay> firstNamed;
        int mountersFd = -1;
        if (c.First == TFirst::Unmounted) {
            firstOverlay = std::make_unique<TOverlay>(share.At, first);
            if (firstOverlay->Path().isEmpty())
                GTEST_SKIP() << "the kernel could not mount an overlay over FUSE";
            ASSERT_EQ(::umount(share.At.constData()), 0) << std::strerror(errno);
        } else {
            mountersFd = ::open(share.At.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(mountersFd, 0);
            firstNamed = std::make_unique<TNamedOverlay>(
                first, "lowerdir=/proc/self/fd/" + QByteArray::number(mountersFd) + ":" + empty);
            ASSERT_TRUE(firstNamed->Why().isEmpty()) << firstNamed->Why().constData();
            const int localFd = ::open(local.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(localFd, 0);
            ASSERT_EQ(::dup3(localFd, mountersFd, O_CLOEXEC), mountersFd);
            ::close(localFd);
        }
        TOverlay secondOverlay(first + "/layer", second);
        ASSERT_FALSE(secondOverlay.Path().isEmpty()) << "the kernel could not mount the second overlay";
        const int stacked = ::open((second + "/f.bin").constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(stacked, 0);
        // Another reader's descriptor of the stacked overlay's file: its close waits for no walk either.
        const int again = ::open((second + "/f.bin").constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(again, 0);
        const int plain = ::open((local + "/plain.bin").constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(plain, 0);
        struct stat stackedFile {
        }, plainFile{};
        ASSERT_EQ(::fstat(stacked, &stackedFile), 0);
        ASSERT_EQ(::fstat(plain, &plainFile), 0);
        share.Volume->HoldLookups(true);
        {
            TCloseOnAThread walk(stacked);
            // The walk either waits in a look at the share, or took the first overlay as one that may wait.
            EXPECT_TRUE(WaitFor([&] { return walk.Done() || share.Volume->HeldLookups() > 0; }, kEndMs));
            if (c.First == TFirst::Unmounted) {
                EXPECT_GT(share.Volume->HeldLookups(), 0)
                    << "the walk did not look through the first overlay";
            }
            {
                TCloseOnAThread close(plain), closeAgain(again);
                EXPECT_TRUE(WaitFor([&] { return close.Done(); }, kEndMs))
                    << "the close of a local file waited for the walk of the overlay's layers";
                EXPECT_TRUE(WaitFor([&] { return !StillOpen(plain, plainFile); }, kEndMs))
                    << "the local file stayed open";
                EXPECT_TRUE(WaitFor([&] { return closeAgain.Done(); }, kEndMs))
                    << "another reader's close of the stacked overlay's file waited for the walk";
                share.Volume->ReleaseHeld();
                EXPECT_TRUE(WaitFor([&] { return close.Done() && closeAgain.Done(); }));
            }
            EXPECT_TRUE(WaitFor([&] { return walk.Done(); }, kEndMs)) << "the walk's reader was left waiting";
        }
        EXPECT_TRUE(WaitFor(
            [&] { return !StillOpen(stacked, stackedFile) && !StillOpen(again, stackedFile); }, kEndMs))
            << "the stacked overlay's files stayed open";
        EXPECT_FALSE(share.Volume->FailedByWatchdog());
        if (mountersFd >= 0) ::close(mountersFd);
    }
}

// A process ends while what it read from a share is held (a thread in a stream's read that holds the
// stream's lock, the close of a file that a reader handed over, or a reader past the closes that may wait
// for the share, which waits for room; the close of a file read through an overlay over the share, which
// the overlay passes on to the share): it is gone within the bound with its exit code, and the lock it
// noted is free while the share still holds its file. The ending process is the test program started
// again: a fork of this one, whose volume's threads may hold the allocator's lock at the fork, could wait
// for good at its first allocation.
namespace {

struct TEndRow {
    const char* Name;
    std::function<void(TLinkVolume&)> Hold;
    std::function<int(const TLinkVolume&)> Held;
    // In the process, with the share's file open (open: opens it again): leaves what the share then holds.
    std::function<void(int fd, const std::function<int()>& open)> Leave;
    bool ThroughOverlay = false; // the file is opened through an overlay whose lower layer is the share
};

// What a process leaves held on the share, row by row; each row's Leave runs in the ending process.
const std::vector<TEndRow>& EndRows() {
    static const std::vector<TEndRow> rows = {
        {"a thread in a stream's read", [](TLinkVolume& v) { v.HoldReads(); },
         [](const TLinkVolume& v) { return v.HeldReads(); },
         [](int fd, const std::function<int()>&) {
             std::FILE* stream = fdopen(fd, "rb");
             if (!stream) _exit(20);
             std::thread([stream] {
                 char bytes[100];
                 [[maybe_unused]] const std::size_t n = std::fread(bytes, 1, sizeof bytes, stream);
             }).detach();
         }},
        {"a close handed over", [](TLinkVolume& v) { v.HoldCloses(); },
         [](const TLinkVolume& v) { return v.HeldFlushes(); },
         [](int fd, const std::function<int()>&) { CloseReadFile(fd); }},
        {"a reader past the closes that may wait", [](TLinkVolume& v) { v.HoldCloses(); },
         [](const TLinkVolume& v) { return v.HeldFlushes(); },
         [](int fd, const std::function<int()>& open) {
             CloseReadFile(fd);
             for (int i = 1; i < kShareClosesWaitingAtMost; ++i)
                 CloseReadFile(open());
             static std::atomic<pid_t> past{0};
             std::thread([fd = open()] {
                 past.store(static_cast<pid_t>(::gettid()));
                 CloseReadFile(fd);
             }).detach();
             for (int i = 0; i < 5000 && (past.load() == 0 || !TaskSleeps(past.load())); ++i)
                 ::usleep(1000);
         }},
        {"a close handed over, of an overlay's file over the share", [](TLinkVolume& v) { v.HoldCloses(); },
         [](const TLinkVolume& v) { return v.HeldFlushes(); },
         [](int fd, const std::function<int()>&) { CloseReadFile(fd); }, true},
    };
    return rows;
}

// The row, a descriptor of the share's file (the started program's own test set-up takes the FUSE mounts
// out of its sight, not the overlays over them: an overlay's layer is a folder of the share, which goes out
// of its sight with the share), the path of the file through the overlay, the lock's path and the go pipe.
constexpr char kEndRowVar[] = "CORVINA_TEST_END_ROW";
constexpr char kEndShareVar[] = "CORVINA_TEST_END_SHARE";
constexpr char kEndOverlayVar[] = "CORVINA_TEST_END_OVERLAY";
constexpr char kEndLockVar[] = "CORVINA_TEST_END_LOCK";
constexpr char kEndGoVar[] = "CORVINA_TEST_END_GO";

} // namespace

TEST(ProcessEnd, AProcessEndsAtOnceWhateverItsShareHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const std::vector<TEndRow>& rows = EndRows();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        const TEndRow& c = rows[row];
        SCOPED_TRACE(c.Name);
        TShare share;
        if (!share.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        std::unique_ptr<TOverlay> overlay;
        if (c.ThroughOverlay) {
            const QByteArray at = QFile::encodeName(share.Dir.path() + "/overlay");
            ASSERT_TRUE(QDir().mkpath(QFile::decodeName(at)) &&
                        QDir().mkpath(QFile::decodeName(share.Backing + "/layer")));
            ASSERT_TRUE(QFile::copy(QFile::decodeName(share.Backing + "/f.bin"),
                                    QFile::decodeName(share.Backing + "/layer/f.bin")));
            overlay = std::make_unique<TOverlay>(share.At + "/layer", at);
            if (overlay->Path().isEmpty()) GTEST_SKIP() << "the kernel could not mount an overlay over FUSE";
        }
        const QByteArray overlayFile = overlay ? overlay->Path() + "/f.bin" : QByteArray();
        const QByteArray lockPath = QFile::encodeName(share.Dir.path() + "/lock");
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        const int goRead = fcntl(go[0], F_DUPFD, 0); // kept by the program started
        ASSERT_GE(goRead, 0);
        const int shareFd = ::open((share.At + "/f.bin").constData(), O_RDONLY); // kept too
        ASSERT_GE(shareFd, 0);
        ::setenv(kEndRowVar, QByteArray::number(static_cast<qulonglong>(row)).constData(), 1);
        ::setenv(kEndShareVar, QByteArray::number(shareFd).constData(), 1);
        if (overlay) ::setenv(kEndOverlayVar, overlayFile.constData(), 1);
        ::setenv(kEndLockVar, lockPath.constData(), 1);
        ::setenv(kEndGoVar, QByteArray::number(goRead).constData(), 1);
        c.Hold(*share.Volume);
        const pid_t child = StartTestAgain("ProcessEnd.DISABLED_EndsAtOnceChild");
        ASSERT_GE(child, 0);
        ::unsetenv(kEndRowVar);
        ::unsetenv(kEndShareVar);
        ::unsetenv(kEndOverlayVar);
        ::unsetenv(kEndLockVar);
        ::unsetenv(kEndGoVar);
        ::close(goRead);
        const int childFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        EXPECT_TRUE(WaitFor([&] { return c.Held(*share.Volume) > 0; })) << "the share held nothing";
        ASSERT_EQ(write(go[1], "e", 1), 1);
        struct pollfd gone {};
        gone.fd = childFd;
        gone.events = POLLIN;
        const bool ended = poll(&gone, 1, kEndMs) == 1;
        EXPECT_TRUE(ended) << "the process was still there " << kEndMs << " ms after its end";
        if (!ended) {
            share.Volume->FailHeld(); // what it waits on fails, so that it can be killed
            kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (ended) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            const int lock = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
            EXPECT_TRUE(WaitFor([&] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }, kEndMs))
                << "the process's lock was kept";
            ::close(lock);
            EXPECT_FALSE(share.Volume->FailedByWatchdog());
        }
        share.Volume->ReleaseHeld();
        ::close(shareFd); // once nothing is held: its close asks the share
        ::close(childFd);
        ::close(go[0]);
        ::close(go[1]);
    }
}

// The ending process of the test above, started by it: takes its lock, opens the share's file, leaves what
// its row holds, and ends as the program does once told to.
TEST(ProcessEnd, DISABLED_EndsAtOnceChild) {
    const char* row = std::getenv(kEndRowVar);
    const char* shared = std::getenv(kEndShareVar);
    const char* lockPath = std::getenv(kEndLockVar);
    const char* go = std::getenv(kEndGoVar);
    if (!row || !shared || !lockPath || !go)
        GTEST_SKIP() << "started only by AProcessEndsAtOnceWhateverItsShareHolds";
    const std::size_t index = std::strtoul(row, nullptr, 10);
    if (index >= EndRows().size()) _exit(13);
    const int lock = ::open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(10);
    NoteLockDescriptor(lock);
    // Each descriptor of the file a close of its own, which asks the share as a close of an open does.
    const int base = std::atoi(shared);
    const char* overlayFile = std::getenv(kEndOverlayVar);
    const std::function<int()> open = [base, overlayFile] {
        return overlayFile ? ::open(overlayFile, O_RDONLY | O_CLOEXEC) : fcntl(base, F_DUPFD_CLOEXEC, 0);
    };
    const int fd = open();
    if (fd < 0) _exit(11);
    EndRows()[index].Leave(fd, open);
    char byte;
    if (read(std::atoi(go), &byte, 1) != 1) _exit(12);
    // As the program's end: the closes under way are waited for a moment, then left to the closer.
    if (!EndShareCloser(500)) EndProcessLeavingOpenFiles(0);
    EndProcessLeavingOpenFiles(0);
}

namespace {

// The mount id of fd's mount, -1 when the kernel gives none.
long long MountIdOf(int fd) {
    struct statx st {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID)) return -1;
    return static_cast<long long>(st.stx_mnt_id);
}

// A share mounted with the id of a local mount just gone, whose file's close was learnt as local; null when
// no share got it in a few tries (a mount elsewhere on the machine took the freed id). fd: a descriptor of
// the share's file.
std::unique_ptr<TShare> ShareWithTheIdOfALocalMountGone(const QByteArray& local, int& fd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (::mount("tmpfs", local.constData(), "tmpfs", 0, "size=1m") != 0) return nullptr;
        const int localFd = ::open((local + "/f").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const long long id = MountIdOf(localFd);
        CloseReadFile(localFd); // the local mount's id is now known, as local
        ::umount2(local.constData(), MNT_DETACH);
        auto share = std::make_unique<TShare>();
        if (!share->Volume->Mounted()) return nullptr;
        fd = share->Open();
        if (id >= 0 && MountIdOf(fd) == id) return share;
        ::close(fd);
    }
    return nullptr;
}

} // namespace

// A mount id a local mount had is given out again to the next mount, a share's too: a close on the share
// that has it now never waits, though a close on the local mount was done at once; also when a process
// forked from this one has closed a file meanwhile (its watch of the mounts is its own).
TEST(ShareClose, AShareGivenTheMountIdOfALocalMountGoneIsStillAShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    ASSERT_TRUE(TestMountNamespace());
    for (const bool fork : {false, true}) {
        SCOPED_TRACE(fork ? "a forked child's close between" : "this process alone");
        const TLocalFolder dir;
        if (!dir.Mounted()) GTEST_SKIP() << dir.Why().toStdString();
        const QByteArray local = QFile::encodeName(dir.path() + "/local");
        const QByteArray elsewhere = QFile::encodeName(dir.path() + "/elsewhere");
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(local)) && WriteFile(elsewhere));
        int fd = -1;
        const std::unique_ptr<TShare> share = ShareWithTheIdOfALocalMountGone(local, fd);
        if (!share) GTEST_SKIP() << "no share got the mount id of the local mount gone";
        if (fork) {
            std::fflush(nullptr);
            WaitUntilOtherThreadsSleep();
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const int other = ::open(elsewhere.constData(), O_RDONLY | O_CLOEXEC);
                CloseReadFile(other);
                _exit(other >= 0 && fcntl(other, F_GETFD) == -1 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        share->Volume->HoldCloses();
        const int pendingBefore = ReadFileClosesPending();
        bool ended = false;
        {
            TCloseOnAThread close(fd);
            ended = WaitFor([&] { return close.Done(); }, kEndMs);
            EXPECT_TRUE(ended)
                << "the close of the share's file waited: its mount was taken for the local one";
            if (!ended) share->Volume->ReleaseHeld(); // so that it ends
        }
        if (ended) {
            EXPECT_EQ(ReadFileClosesPending(), pendingBefore + 1) << "the close was not handed over";
        }
        share->Volume->ReleaseHeld();
        EXPECT_TRUE(WaitFor([&] { return ReadFileClosesPending() == pendingBefore; }, kEndMs));
        EXPECT_FALSE(share->Volume->FailedByWatchdog());
    }
}

// A process that entered another mount namespace after its first close watches the mounts of its new
// namespace: a local mount made there is learnt as local, its file closed at once and no helper made. The
// process is the test program started again, so that its first close is the one made here.
namespace {

constexpr char kNamespaceVar[] = "CORVINA_TEST_NAMESPACE_DIR";

} // namespace

TEST(ShareClose, AProcessInAnotherMountNamespaceWatchesItsMounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const TLocalFolder dir; // the process's first close is of a local file too
    if (!dir.Mounted()) GTEST_SKIP() << dir.Why().toStdString();
    const QByteArray path = QFile::encodeName(dir.path());
    ::setenv(kNamespaceVar, path.constData(), 1);
    const pid_t child = StartTestAgain("ShareClose.DISABLED_InAnotherMountNamespaceChild");
    ::unsetenv(kNamespaceVar);
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the process in its new namespace took a local file for one whose close may wait (its output "
           "above says how): "
        << status;
}

TEST(ShareClose, DISABLED_InAnotherMountNamespaceChild) {
    const char* dir = std::getenv(kNamespaceVar);
    if (!dir) GTEST_SKIP() << "started only by AProcessInAnotherMountNamespaceWatchesItsMounts";
    const QByteArray first = QByteArray(dir) + "/first", local = QByteArray(dir) + "/local";
    ASSERT_TRUE(WriteFile(first) && QDir().mkpath(QFile::decodeName(local)));
    CloseReadFile(::open(first.constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", local.constData(), "tmpfs", 0, "size=1m"), 0);
    ASSERT_TRUE(WriteFile(local + "/f"));
    const int fd = ::open((local + "/f").constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CloseReadFile(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the local file was left to the helper";
    EXPECT_EQ(ShareCloserProcess(), 0) << "a helper was made for the close of a local file";
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPrivateMemoryLetGo = false;
#else
constexpr bool kPrivateMemoryLetGo = true;
#endif

// The state letter of each task of process pid that still runs (its first thread may have ended before
// the others).
QByteArray TaskStates(pid_t pid) {
    QByteArray states;
    for (const QString& task :
         QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QString("/proc/%1/task/%2/stat").arg(pid).arg(task));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        const int after = text.lastIndexOf(')');
        if (after >= 0 && text.size() > after + 2) states += text[after + 2];
    }
    return states;
}

// Whether the process pid is gone or has ended (a zombie not yet reaped).
bool Ended(pid_t pid) {
    const QByteArray states = TaskStates(pid);
    for (const char state : states)
        if (state != 'Z' && state != 'X') return false;
    return true;
}

// The resident memory of process pid in KiB (read from one of its tasks that still runs), -1 when none.
long ResidentKiB(pid_t pid) {
    for (const QString& task :
         QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(QString("/proc/%1/task/%2/status").arg(pid).arg(task));
        if (!status.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace

// The close helper killed from outside: the closes from then on still close their descriptors (by a helper
// made again), and never on the reader's thread while the share holds them.
TEST(ShareClose, AHelperKilledFromOutsideLeavesNoLaterDescriptorOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TShare share;
    if (!share.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    const int first = share.Open();
    ASSERT_GE(first, 0);
    CloseReadFile(first);
    const pid_t helper = ShareCloserProcess();
    ASSERT_GT(helper, 0) << "no helper was made for a file on a share";
    ASSERT_NE(helper, ::getpid());
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return Ended(helper); }, kEndMs)) << "the helper outlived SIGKILL";
    int fds[3];
    struct stat st[3]{};
    for (int i = 0; i < 3; ++i) {
        fds[i] = share.Open();
        ASSERT_GE(fds[i], 0);
        ASSERT_EQ(::fstat(fds[i], &st[i]), 0);
    }
    share.Volume->HoldCloses();
    for (const int fd : fds)
        CloseReadFile(fd);
    EXPECT_FALSE(share.Volume->FailedByWatchdog()) << "the reader waited for the share";
    share.Volume->ReleaseHeld();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(WaitFor([&] { return !StillOpen(fds[i], st[i]); }, kEndMs))
            << "descriptor " << i << " stayed open";
}

// The types of the mount table whose closes may wait for a server (the shares', and the stacking volumes',
// whose layers may be shares), and local ones whose closes never do.
TEST(ShareClose, TheMountTypesOfSharesAreKnownByName) {
    const struct {
        const char* Type;
        bool Share;
    } cases[] = {
        {"nfs", true},       {"nfs4", true},       {"cifs", true},     {"smb3", true},
        {"fuse", true},      {"fuse.sshfs", true}, {"fuseblk", true},  {"fuse.rclone", true},
        {"9p", true},        {"ceph", true},       {"virtiofs", true}, {"ext4", false},
        {"xfs", false},      {"btrfs", false},     {"tmpfs", false},   {"vfat", false},
        {"exfat", false},    {"ntfs3", false},     {"f2fs", false},    {"overlay", true},
        {"ecryptfs", true},  {"aufs", true},       {"proc", false},    {"iso9660", false},
        {"squashfs", false}, {"devtmpfs", false},  {"nfsd", false},    {"fusectl", false},
        {"shiftfs", true},   {"unionfs", true},    {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CloseMayWaitOnMountType(c.Type), c.Share) << '"' << c.Type << '"';
}

// A process that reads files on a share ends while the share holds the close of one of them, by SIGKILL,
// by an exit from within a library, or by a crash: what the next start needs is let go within the bound
// (its noted locks, a table's lock held by its shared mapping, a connection such as the display's) and so
// is its memory, while the share still holds its file.
TEST(ProcessEnd, AProcessGoneAnyWayKeepsNothingButItsShareFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    enum class TWay { Kill, Exit, Crash };
    const struct {
        const char* Name;
        TWay Way;
    } cases[] = {{"SIGKILL", TWay::Kill}, {"an exit from a library", TWay::Exit}, {"a crash", TWay::Crash}};
    constexpr std::size_t kMemory = 64 << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TShare share;
        if (!share.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        const QByteArray lockPath = QFile::encodeName(share.Dir.path() + "/lock");
        const QByteArray tablePath = QFile::encodeName(share.Dir.path() + "/table");
        int talk[2], go[2], display[2];
        ASSERT_EQ(pipe2(talk, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, display), 0);
        share.Volume->HoldCloses();
        std::fflush(nullptr);
        WaitUntilOtherThreadsSleep();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(display[0]);
            const struct rlimit noCore {};
            setrlimit(RLIMIT_CORE, &noCore);
            const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(10);
            NoteLockDescriptor(lock);
            const int table = ::open(tablePath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (table < 0 || ftruncate(table, 65536) != 0 || flock(table, LOCK_EX) != 0) _exit(11);
            NoteLockDescriptor(table);
            if (mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_SHARED, table, 0) == MAP_FAILED) _exit(12);
            void* memory = mmap(nullptr, kMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) _exit(13);
            std::memset(memory, 1, kMemory);
            const int fd = share.Open();
            if (fd < 0) _exit(14);
            CloseReadFile(fd);
            const int helper = ShareCloserProcess();
            if (write(talk[1], &helper, sizeof helper) != sizeof helper) _exit(15);
            char byte;
            if (read(go[0], &byte, 1) != 1) _exit(16);
            if (c.Way == TWay::Exit) _exit(3);
            if (c.Way == TWay::Crash) raise(SIGSEGV);
            pause();
            _exit(17);
        }
        ::close(display[1]);
        const int childFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        int helper = 0;
        ASSERT_EQ(read(talk[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
        EXPECT_GT(helper, 0) << "no helper was made";
        EXPECT_TRUE(WaitFor([&] { return share.Volume->HeldFlushes() > 0; })) << "the share held no close";
        if (c.Way == TWay::Kill)
            kill(child, SIGKILL);
        else
            ASSERT_EQ(write(go[1], "e", 1), 1);
        struct pollfd gone {};
        gone.fd = childFd;
        gone.events = POLLIN;
        const bool ended = poll(&gone, 1, kEndMs) == 1;
        EXPECT_TRUE(ended) << "the process was still there " << kEndMs << " ms after its end";
        if (ended) {
            const int lock = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
            EXPECT_TRUE(WaitFor([&] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }, kEndMs))
                << "the process's lock was kept";
            ::close(lock);
            const int table = ::open(tablePath.constData(), O_RDWR | O_CLOEXEC);
            EXPECT_TRUE(WaitFor([&] { return flock(table, LOCK_EX | LOCK_NB) == 0; }, kEndMs))
                << "the table's lock was kept by its mapping";
            ::close(table);
            EXPECT_TRUE(WaitFor(
                [&] {
                    char byte;
                    return recv(display[0], &byte, 1, MSG_DONTWAIT) == 0;
                },
                kEndMs))
                << "the connection was kept";
            // The sanitizers' shadow memory is anonymous too: there the process's memory is kept.
            if (helper > 0 && kPrivateMemoryLetGo) {
                EXPECT_TRUE(WaitFor(
                    [&] {
                        const long kib = ResidentKiB(helper);
                        return kib >= 0 && kib < static_cast<long>(kMemory / 1024 / 4);
                    },
                    kEndMs))
                    << "the helper kept the process's memory: " << ResidentKiB(helper) << " KiB";
                EXPECT_FALSE(Ended(helper)) << "the helper ended while the share held its close";
            }
            EXPECT_EQ(share.Volume->HeldFlushes(), 1);
            EXPECT_FALSE(share.Volume->FailedByWatchdog());
        }
        share.Volume->ReleaseHeld();
        if (!ended) kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (helper > 0) {
            EXPECT_TRUE(WaitFor([&] { return Ended(helper); }, kEndMs)) << "the helper stayed";
        }
        ::close(childFd);
        for (const int fd : {talk[0], talk[1], go[0], go[1], display[0]})
            ::close(fd);
    }
}

namespace {

// The devices ("major:minor") that lines of the mount table name, and the one of the mount at at.
QSet<QByteArray> MountDevices(const QByteArray& at, QByteArray& atDevice) {
    QSet<QByteArray> devices;
    QFile table("/proc/self/mountinfo");
    if (!table.open(QIODevice::ReadOnly)) return devices;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5) continue;
        devices.insert(fields[2]);
        if (fields[4] == at) atDevice = fields[2];
    }
    return devices;
}

QByteArray DeviceOf(const QByteArray& path) {
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) return {};
    return QByteArray::number(major(st.st_dev)) + ':' + QByteArray::number(minor(st.st_dev));
}

// While it lives, the close helper does nothing: a close handed to it leaves its descriptor open.
struct THelperStopped {
    explicit THelperStopped(pid_t pid) : Pid(pid) {
        if (Pid > 0) ::kill(Pid, SIGSTOP);
    }
    ~THelperStopped() {
        if (Pid > 0) ::kill(Pid, SIGCONT);
    }
    const pid_t Pid;
};

} // namespace

// A file of a local btrfs volume, in its top folder or in a subvolume (whose files' device no line of the
// mount table names), is closed on the reader's thread when CloseReadFile returns, while the close helper
// made for a share is at work; the mount table is not read again for each file.
TEST(ShareClose, ALocalBtrfsFileIsClosedOnTheReadersThread) {
    QTemporaryDir dir;
    TBtrfsVolume btrfs(dir.path());
    if (btrfs.Sub.isEmpty()) GTEST_SKIP() << btrfs.Why().toStdString();
    constexpr int kFiles = 100;
    QList<QByteArray> files;
    for (int i = 0; i < kFiles; ++i) {
        files << btrfs.Sub + "/f" + QByteArray::number(i)
              << btrfs.Volume.Path() + "/f" + QByteArray::number(i);
        ASSERT_TRUE(WriteFile(files[files.size() - 2]) && WriteFile(files.last()));
    }
    QByteArray volumeDevice;
    const QSet<QByteArray> devices = MountDevices(btrfs.Volume.Path(), volumeDevice);
    ASSERT_FALSE(volumeDevice.isEmpty());
    EXPECT_NE(DeviceOf(btrfs.Sub + "/f0"), volumeDevice) << "the subvolume's files have the volume's device";
    EXPECT_FALSE(devices.contains(DeviceOf(btrfs.Sub + "/f0"))) << "a mount names the subvolume's device";
    // A helper at work, made by the close of a share's file, and stopped.
    TShare share;
    if (!share.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    CloseReadFile(share.Open());
    const THelperStopped stopped(ShareCloserProcess());
    const int readsBefore = ShareCloseMountTableReads();
    for (const QByteArray& path : files) {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path.constData();
        CloseReadFile(fd);
        ASSERT_EQ(fcntl(fd, F_GETFD), -1) << path.constData() << " was left to the helper";
    }
    EXPECT_LE(ShareCloseMountTableReads() - readsBefore, 1) << "the mount table was read again per file";
}

// A share holds as many closes as may wait for it, and a reader past them waits for room: a close of a file
// on another share that answers, on a local btrfs volume, or on a local tmpfs, ends at once,
// the share's close once its share answered, the local ones when CloseReadFile returns; also after closes
// on more shares than are counted apart.
TEST(ShareClose, AShareHoldingItsClosesHoldsNoCloseElsewhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    QTemporaryDir dir;
    const TLocalFolder local;
    if (!local.Mounted()) GTEST_SKIP() << local.Why().toStdString();
    TBtrfsVolume btrfs(dir.path());
    TShare other;
    ASSERT_TRUE(other.Volume->Mounted());
    const QByteArray localFile = QFile::encodeName(local.path() + "/local");
    ASSERT_TRUE(WriteFile(localFile));
    const QByteArray btrfsFile = btrfs.Sub + "/f";
    ASSERT_TRUE(btrfs.Sub.isEmpty() || WriteFile(btrfsFile));
    // Closes on more volumes whose closes may wait than have counts of their own (overlays over the other
    // share, each still mounted, so that none has the id of another): each reader gives its count back.
    std::vector<std::unique_ptr<TOverlay>> overlays;
    for (int i = 0; i < 20; ++i) {
        const QByteArray at = QFile::encodeName(dir.path() + "/overlay" + QString::number(i));
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(at)));
        overlays.push_back(std::make_unique<TOverlay>(other.At, at));
        ASSERT_FALSE(overlays.back()->Path().isEmpty()) << "the kernel could not mount an overlay";
        CloseReadFile(::open((at + "/f.bin").constData(), O_RDONLY | O_CLOEXEC));
    }
    ASSERT_TRUE(WaitFor([] { return ReadFileClosesPending() == 0; }, kEndMs));
    TShareAtItsBound held;
    ASSERT_TRUE(held.Hold()) << "the share's closes were not held, or no reader waited past them";
    const struct {
        const char* Name;
        std::function<int()> Open;
        bool Local;
        bool Made;
    } cases[] = {
        {"another share", [&] { return other.Open(); }, false, true},
        {"a btrfs subvolume", [&] { return ::open(btrfsFile.constData(), O_RDONLY | O_CLOEXEC); }, true,
         !btrfs.Sub.isEmpty()},
        {"a local tmpfs", [&] { return ::open(localFile.constData(), O_RDONLY | O_CLOEXEC); }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Made) continue;
        const int fd = c.Open();
        ASSERT_GE(fd, 0);
        bool ended = false;
        {
            TCloseOnAThread close(fd);
            ended = WaitFor([&] { return close.Done(); }, kEndMs);
            EXPECT_TRUE(ended) << "the close waited for the share that holds its own";
            if (ended && c.Local) {
                EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the close was left to the helper";
            }
            if (!ended) held.Share.Volume->ReleaseHeld(); // so that it ends
        }
        if (ended) {
            EXPECT_TRUE(WaitFor([&] { return fcntl(fd, F_GETFD) == -1; }, kEndMs));
        }
    }
    EXPECT_FALSE(held.Past->Done()) << "the reader past the held closes went on";
    held.Share.Volume->ReleaseHeld();
    EXPECT_TRUE(WaitFor([&] { return held.Past->Done(); }, kEndMs));
    EXPECT_TRUE(WaitFor([&] { return ReadFileClosesPending() == 0; }, kEndMs));
    EXPECT_FALSE(held.Share.Volume->FailedByWatchdog());
    if (btrfs.Sub.isEmpty()) GTEST_SKIP() << "the close on btrfs: " << btrfs.Why().toStdString();
}

// The close helper killed while a share holds as many closes as may wait for it and a reader waits past
// them: once its closes ended (with it, so that none is counted as ended), the reader goes on, its file
// closed by a helper made again.
TEST(ShareClose, AReaderWaitingForRoomGoesOnOnceTheHelperIsGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TShareAtItsBound held;
    ASSERT_TRUE(held.Share.Volume->Mounted());
    ASSERT_TRUE(held.Hold()) << "the share's closes were not held, or no reader waited past them";
    const pid_t helper = ShareCloserProcess();
    ASSERT_GT(helper, 0);
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    held.Share.Volume->ReleaseHeld();
    ASSERT_TRUE(WaitFor([&] { return Ended(helper); }, kEndMs)) << "the helper outlived SIGKILL";
    EXPECT_TRUE(WaitFor([&] { return held.Past->Done(); }, kEndMs)) << "the reader still waits for room";
    EXPECT_TRUE(WaitFor([&] { return fcntl(held.PastFd, F_GETFD) == -1; }, kEndMs));
    EXPECT_TRUE(WaitFor([&] { return ReadFileClosesPending() == 0; }, kEndMs));
    EXPECT_GT(ShareCloserProcess(), 0);
    EXPECT_NE(ShareCloserProcess(), helper);
}

namespace {

// A process that has handed the close of a share's file over, and keeps another of its files open, both
// held by the share, is killed: the flock it holds on local, a file it never noted and opened after the
// share's, is let go at once. throughOverlay: the share's file is read through an overlay over the share.
void KilledWhileAShareHoldsLetsGoOf(const QByteArray& local, bool throughOverlay = false) {
    TShare share;
    if (!share.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    std::unique_ptr<TOverlay> overlay;
    if (throughOverlay) {
        const QByteArray at = QFile::encodeName(share.Dir.path() + "/overlay");
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(at)));
        overlay = std::make_unique<TOverlay>(share.At, at);
    }
    if (overlay && overlay->Path().isEmpty())
        GTEST_SKIP() << "the kernel could not mount an overlay over FUSE";
    const QByteArray file = (overlay ? overlay->Path() : share.At) + "/f.bin";
    const auto open = [&file] { return ::open(file.constData(), O_RDONLY | O_CLOEXEC); };
    int talk[2];
    ASSERT_EQ(pipe2(talk, O_CLOEXEC), 0);
    share.Volume->HoldCloses();
    std::fflush(nullptr);
    WaitUntilOtherThreadsSleep();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CloseReadFile(open());
        const int kept = open();
        // Numbered above the share's file (the number of the file closed first may be free again).
        const int opened = ::open(local.constData(), O_RDWR | O_CLOEXEC);
        const int fd = fcntl(opened, F_DUPFD_CLOEXEC, kept + 1);
        ::close(opened);
        if (kept < 0 || fd <= kept || flock(fd, LOCK_EX) != 0) _exit(10);
        const char ready = ShareCloserProcess() > 0 ? 'h' : 'n';
        if (write(talk[1], &ready, 1) != 1) _exit(11);
        pause();
        _exit(12);
    }
    ::close(talk[1]);
    char ready = 0;
    if (read(talk[0], &ready, 1) != 1) {
        int status = 0;
        waitpid(child, &status, 0);
        FAIL() << "the process ended before it was ready: " << status;
    }
    EXPECT_EQ(ready, 'h') << "no helper was made";
    EXPECT_TRUE(WaitFor([&] { return share.Volume->HeldFlushes() > 0; })) << "the share held no close";
    kill(child, SIGKILL);
    const int lock = ::open(local.constData(), O_RDWR | O_CLOEXEC);
    EXPECT_TRUE(WaitFor([&] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }, kEndMs))
        << "the lock was kept while the share held its files";
    ::close(lock);
    EXPECT_FALSE(share.Volume->FailedByWatchdog());
    share.Volume->ReleaseHeld();
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    ::close(talk[0]);
}

} // namespace

TEST(ProcessEnd, AKilledProcessLetsGoOfItsBtrfsFilesWhileAShareHoldsItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    QTemporaryDir dir;
    TBtrfsVolume btrfs(dir.path());
    if (btrfs.Sub.isEmpty()) GTEST_SKIP() << btrfs.Why().toStdString();
    ASSERT_TRUE(WriteFile(btrfs.Sub + "/lock"));
    KilledWhileAShareHoldsLetsGoOf(btrfs.Sub + "/lock");
}

TEST(ProcessEnd, AKilledProcessLetsGoOfALocalFileNumberedAboveAShareFileHeld) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const TLocalFolder dir;
    if (!dir.Mounted()) GTEST_SKIP() << dir.Why().toStdString();
    const QByteArray local = QFile::encodeName(dir.path() + "/lock");
    ASSERT_TRUE(WriteFile(local));
    for (const bool throughOverlay : {false, true}) {
        SCOPED_TRACE(throughOverlay ? "read through an overlay over the share" : "read from the share");
        KilledWhileAShareHoldsLetsGoOf(local, throughOverlay);
    }
}
