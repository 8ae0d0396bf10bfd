/*
 * Tests TFileLockGuard on a flock lock of a file in a temporary folder. A free lock is taken and
 * released with the guard's scope. A lock held elsewhere makes the guard wait until its bound in
 * milliseconds runs out, or until a cancel flag given through TFileLockCancelScope ends the wait
 * early.
 */
#include "core/FileLock.h"
#include "tests/support/LockHolder.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class FileLock : public ::testing::Test {
protected:
    void SetUp() override {
        path = QFile::encodeName(dir.path()) + "/lock";
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { ::close(fd); }
    QTemporaryDir dir;
    QByteArray path;
    int fd = -1;
};

} // namespace

TEST_F(FileLock, AFreeLockIsTakenAndLetGoWithTheGuard) {
    {
        TFileLockGuard guard(fd, 100);
        EXPECT_TRUE(guard.Locked());
        // Another open file description of the same file cannot take it meanwhile.
        const int other = ::open(path.constData(), O_RDWR | O_CLOEXEC);
        // flock locks belong to the open file description, so a second open of the same file
        // conflicts even within this process.
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
    const int other = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    // Once the guard is destroyed, the lock is free again.
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

TEST_F(FileLock, AHeldLockRefusesAfterTheBoundOrAtCancel) {
    TLockHolder holder(path);
    ASSERT_TRUE(holder.Holding);

    const auto start = std::chrono::steady_clock::now();
    TFileLockGuard timedOut(fd, 200);
    EXPECT_EQ(timedOut.Result(), TFileLockResult::TimedOut);
    // TimedOut comes only after the full bound has been waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    // The thread's cancel flag, set while it waits, ends the wait long before the bound.
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.store(true);
    });
    TFileLockCancelScope scope(&cancel);
    // The bound is 60000 ms; the flag set after about 50 ms must end the wait with Cancelled and
    // ECANCELED.
    TFileLockGuard cancelled(fd, 60000);
    canceller.join();
    EXPECT_EQ(cancelled.Result(), TFileLockResult::Cancelled);
    EXPECT_EQ(cancelled.Error(), ECANCELED);
}
