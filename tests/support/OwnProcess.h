// A process of the test, signalled through a pidfd taken while it is known to be alive: a signal reaches
// that process while it lives and nothing once it has ended, whatever its pid has become since. QProcess's
// processId() is 0 once its process has ended, and kill(0, ...) signals the test's whole process group
// (ctest and make with it); a pid kept past its process's end may name another process by then. A test
// that asks for a process it does not have fails, and goes on. For the test programs (it fails the test).
#pragma once

#include <QProcess>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

class TOwnProcess {
public:
    // What program runs now; none (the test fails) when it runs nothing.
    explicit TOwnProcess(const QProcess& program)
        : TOwnProcess(program.state() == QProcess::Running ? static_cast<pid_t>(program.processId()) : 0) {}
    // A process alive now: a child of the test not yet waited for (fork's pid), or one just found; none
    // (the test fails) when pid <= 0.
    explicit TOwnProcess(pid_t pid) {
        if (pid <= 0) {
            ADD_FAILURE() << "the test has no process to signal (pid " << pid << ")";
            return;
        }
        Fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // A kernel without pidfds: the pid, still that process's now.
        if (Fd < 0 && errno == ENOSYS) Pid = pid;
    }
    ~TOwnProcess() {
        if (Fd >= 0) ::close(Fd);
    }
    TOwnProcess(const TOwnProcess&) = delete;
    TOwnProcess& operator=(const TOwnProcess&) = delete;

    // Sends sig: false when the process has ended since, or none is held.
    bool Signal(int sig) const {
        if (Fd >= 0) return ::syscall(SYS_pidfd_send_signal, Fd, sig, nullptr, 0) == 0;
        return Pid > 0 && ::kill(Pid, sig) == 0;
    }

private:
    int Fd = -1;
    pid_t Pid = 0;
};

// sig sent to what program runs now; the test fails when it runs nothing.
inline bool SignalProcess(const QProcess& program, int sig) {
    return TOwnProcess(program).Signal(sig);
}
