// A child process that holds an exclusive flock on a file until it is killed:
// another process (of the same user or not) stopped while it holds a lock.
#pragma once

#include <QByteArray>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

class TLockHolder {
public:
    // Holding is true once the child holds the lock (the file is made when missing).
    explicit TLockHolder(const QByteArray& path) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        Pid = ::fork();
        if (Pid == 0) {
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
            const char one = 1;
            (void)!::write(ready[1], &one, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char got = 0;
        Holding = Pid > 0 && ::read(ready[0], &got, 1) == 1;
        ::close(ready[0]);
    }
    ~TLockHolder() { Release(); }
    TLockHolder(const TLockHolder&) = delete;
    TLockHolder& operator=(const TLockHolder&) = delete;

    // Ends the child, and with it the lock.
    void Release() {
        if (Pid <= 0) return;
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, nullptr, 0);
        Pid = -1;
        Holding = false;
    }
    bool Holding = false;

private:
    pid_t Pid = -1;
};
