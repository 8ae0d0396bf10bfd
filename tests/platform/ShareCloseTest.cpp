// The closes of files read from a share that holds them, and the end of a process that a share holds: a
// reader never waits in a close, and a process ends at once whatever its threads and its closes wait on,
// its noted locks let go while the share still holds its files.
#include "platform/ShareClose.h"
#include "platform/ProcessEnd.h"

#include "TestSupport.h"
#include "tests/support/LinkVolume.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kHoldMs = 30000; // the volume fails what it holds then: code that waits on it fails the test
constexpr int kEndMs = 3000;   // well above a sound end, well below the hold

// A volume of the test with one file, "f.bin", of a few pages.
struct TShare {
    TShare()
        : At(QFile::encodeName(Dir.path() + "/share")), Backing(QFile::encodeName(Dir.path() + "/backing")) {
        QDir().mkpath(QFile::decodeName(At));
        QDir().mkpath(QFile::decodeName(Backing));
        QFile f(QFile::decodeName(Backing + "/f.bin"));
        if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(20000, 'x'));
        f.close();
        Volume = std::make_unique<TLinkVolume>(At, Backing);
        if (Volume->Mounted()) Volume->Watchdog(kHoldMs);
    }
    int Open() const { return ::open((At + "/f.bin").constData(), O_RDONLY | O_CLOEXEC); }
    QTemporaryDir Dir;
    const QByteArray At, Backing;
    std::unique_ptr<TLinkVolume> Volume;
};

// Waits, up to ms, until done.
bool WaitFor(const std::function<bool()>& done, int ms = kHoldMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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

// A process ends while what it read from a share is held (a thread in a stream's read that holds the
// stream's lock, or the close of a file that a reader handed over): it is gone within the bound with its
// exit code, and the lock it noted is free while the share still holds its file.
TEST(ProcessEnd, AProcessEndsAtOnceWhateverItsShareHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const struct {
        const char* Name;
        std::function<void(TLinkVolume&)> Hold;
        std::function<int(const TLinkVolume&)> Held;
        // In the process, with the share's file open: leaves what the share then holds.
        std::function<void(int fd)> Leave;
    } cases[] = {
        {"a thread in a stream's read", [](TLinkVolume& v) { v.HoldReads(); },
         [](const TLinkVolume& v) { return v.HeldReads(); },
         [](int fd) {
             std::FILE* stream = fdopen(fd, "rb");
             if (!stream) _exit(20);
             std::thread([stream] {
                 char bytes[100];
                 [[maybe_unused]] const std::size_t n = std::fread(bytes, 1, sizeof bytes, stream);
             }).detach();
         }},
        {"a close handed over", [](TLinkVolume& v) { v.HoldCloses(); },
         [](const TLinkVolume& v) { return v.HeldFlushes(); }, [](int fd) { CloseReadFile(fd); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TShare share;
        if (!share.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        const QByteArray lockPath = QFile::encodeName(share.Dir.path() + "/lock");
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        c.Hold(*share.Volume);
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(10);
            NoteLockDescriptor(lock);
            const int fd = share.Open();
            if (fd < 0) _exit(11);
            c.Leave(fd);
            char byte;
            if (read(go[0], &byte, 1) != 1) _exit(12);
            // As the program's end: the closes under way are waited for a moment, then left to the closer.
            if (!EndShareCloser(500)) EndProcessLeavingOpenFiles(0);
            EndProcessLeavingOpenFiles(0);
        }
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
        ::close(childFd);
        ::close(go[0]);
        ::close(go[1]);
    }
}

// A device number a local mount had is given out again to the next mount, a share's too: a close on the
// share that has it now never waits, though a close on the local mount was done at once.
TEST(ShareClose, AShareGivenTheNumberOfALocalMountGoneIsStillAShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    QTemporaryDir dir;
    const QByteArray local = QFile::encodeName(dir.path() + "/local");
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(local)));
    ASSERT_EQ(::mount("tmpfs", local.constData(), "tmpfs", 0, "size=1m"), 0);
    struct stat localSt {};
    const int localFd = ::open((local + "/f").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(localFd, 0);
    ASSERT_EQ(::fstat(localFd, &localSt), 0);
    CloseReadFile(localFd); // the local mount's number is now known, as local
    ASSERT_EQ(::umount(local.constData()), 0);
    TShare share;
    if (!share.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    const int fd = share.Open();
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    if (st.st_dev != localSt.st_dev) {
        ::close(fd);
        GTEST_SKIP() << "the share got another device number (a mount elsewhere took the freed one)";
    }
    share.Volume->HoldCloses();
    const int pendingBefore = ReadFileClosesPending();
    CloseReadFile(fd);
    EXPECT_FALSE(share.Volume->FailedByWatchdog()) << "the reader waited for the share";
    EXPECT_EQ(ReadFileClosesPending(), pendingBefore + 1) << "the close was not handed over";
    share.Volume->ReleaseHeld();
    EXPECT_TRUE(WaitFor([&] { return ReadFileClosesPending() == pendingBefore; }));
}
