// An exclusive flock(2) taken with a bound: the caller is never held for longer
// than the bound, whoever holds the lock (another process of the user, another
// user on a shared folder, a process stopped under a debugger), and a cancel
// flag ends the wait at once.
//
// The wait polls with LOCK_NB every few milliseconds; flock has no timed form
// and a signal-based time-out would reach other threads. A thread running a
// cancellable command sets its flag for the locks taken below it with
// TFileLockCancelScope, so the functions that lock need no extra parameter;
// the long loops below it (a byte compare, a copy) read the same flag at each
// chunk through CancelRequested.
#pragma once

#include <atomic>

// How long a file lock is waited for before the step is refused.
inline constexpr int kFileLockBoundMs = 5000;

enum class TFileLockResult {
    Locked,
    TimedOut,  // another holder kept it for the whole bound
    Cancelled, // the calling thread's cancel flag was set while it waited
    Failed,    // flock failed (Error holds errno)
};

// Holds the lock from construction to destruction when Locked() is true.
class TFileLockGuard {
public:
    // cancel: null takes the flag of the thread's TFileLockCancelScope, if any.
    explicit TFileLockGuard(int fd, int boundMs = kFileLockBoundMs,
                            const std::atomic<bool>* cancel = nullptr);
    ~TFileLockGuard();
    TFileLockGuard(const TFileLockGuard&) = delete;
    TFileLockGuard& operator=(const TFileLockGuard&) = delete;

    bool Locked() const { return FResult == TFileLockResult::Locked; }
    TFileLockResult Result() const { return FResult; }
    int Error() const { return FError; } // errno: EWOULDBLOCK when timed out, ECANCELED when cancelled

private:
    int Fd;
    TFileLockResult FResult = TFileLockResult::Failed;
    int FError = 0;
};

// While it lives, the file locks taken on this thread end their wait when *cancel is true.
class TFileLockCancelScope {
public:
    explicit TFileLockCancelScope(const std::atomic<bool>* cancel);
    ~TFileLockCancelScope();
    TFileLockCancelScope(const TFileLockCancelScope&) = delete;
    TFileLockCancelScope& operator=(const TFileLockCancelScope&) = delete;

private:
    const std::atomic<bool>* Previous;
};

// True when the flag of the calling thread's TFileLockCancelScope is set.
bool CancelRequested();

// A short English reason for a lock that was not obtained, for logs and statuses.
const char* FileLockReason(TFileLockResult result);
