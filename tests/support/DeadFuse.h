// A FUSE mount that never answers, as a dead sshfs or a hard NFS server
// looks: /dev/fuse is opened and mounted on an empty folder, and its requests
// are never read, so every lookup or getattr below it blocks until Abort
// closes the device (the kernel then aborts the connection: every call below
// it fails with ENOTCONN, before and after); it is detached when it goes. Needs root; the mount is made in
// the test process's own mount namespace. The test's own thread must never look below it before Abort. A
// watchdog may abort it from another thread after a bound, so that a test of code that waits on the mount
// fails rather than hangs.
#pragma once

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// The calling thread's own mount namespace, made once (the threads it starts later share it).
inline bool TestMountNamespace() {
    static const bool made =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}

class TDeadFuse {
public:
    // at: a folder that exists.
    explicit TDeadFuse(const QByteArray& at) : At(at) {
        if (!TestMountNamespace()) return;
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        const std::string data = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
        if (::mount("corvina-test", at.constData(), "fuse", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
            ::close(fd);
            return;
        }
        Fd.store(fd);
        Made = true;
    }
    ~TDeadFuse() {
        StopWatchdog();
        Abort();
        if (Made) ::umount2(At.constData(), MNT_DETACH);
    }
    TDeadFuse(const TDeadFuse&) = delete;
    TDeadFuse& operator=(const TDeadFuse&) = delete;

    bool Mounted() const { return Made; }
    // Any thread, any number of times: the calls waiting below the mount fail, as every later one does.
    void Abort() {
        const int fd = Fd.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    bool WasAbortedByWatchdog() const { return ByWatchdog.load(); }
    // Aborts the mount after ms, unless StopWatchdog comes first.
    void Watchdog(int ms) {
        StopWatchdog();
        Stop = false;
        Guard = std::thread([this, ms] {
            std::unique_lock<std::mutex> lock(Lock);
            if (!Wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Stop; })) {
                ByWatchdog.store(Fd.load() >= 0);
                Abort();
            }
        });
    }
    void StopWatchdog() {
        {
            const std::lock_guard<std::mutex> lock(Lock);
            Stop = true;
        }
        Wake.notify_all();
        if (Guard.joinable()) Guard.join();
    }

private:
    QByteArray At;
    std::atomic<int> Fd{-1};
    bool Made = false;
    std::atomic<bool> ByWatchdog{false};
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stop = false;
    std::thread Guard;
};
