#include "core/FileLock.h"

#include <cerrno>
#include <chrono>
#include <sys/file.h>
#include <thread>

namespace {

thread_local const std::atomic<bool>* ThreadCancel = nullptr;

constexpr auto kPollStep = std::chrono::milliseconds(10);

} // namespace

TFileLockGuard::TFileLockGuard(int fd, int boundMs, const std::atomic<bool>* cancel) : Fd(fd) {
    if (cancel == nullptr) cancel = ThreadCancel;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            FResult = TFileLockResult::Locked;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            FError = errno;
            FResult = TFileLockResult::Failed;
            return;
        }
        if (cancel != nullptr && cancel->load()) {
            FError = ECANCELED;
            FResult = TFileLockResult::Cancelled;
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            FError = EWOULDBLOCK;
            FResult = TFileLockResult::TimedOut;
            return;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

TFileLockGuard::~TFileLockGuard() {
    if (FResult == TFileLockResult::Locked) ::flock(Fd, LOCK_UN);
}

TFileLockCancelScope::TFileLockCancelScope(const std::atomic<bool>* cancel) : Previous(ThreadCancel) {
    ThreadCancel = cancel;
}

TFileLockCancelScope::~TFileLockCancelScope() {
    ThreadCancel = Previous;
}

bool CancelRequested() {
    return ThreadCancel != nullptr && ThreadCancel->load();
}

const char* FileLockReason(TFileLockResult result) {
    switch (result) {
    case TFileLockResult::Locked:
        return "locked";
    case TFileLockResult::TimedOut:
        return "another process holds its lock";
    case TFileLockResult::Cancelled:
        return "cancelled while waiting for its lock";
    case TFileLockResult::Failed:
        break;
    }
    return "its lock failed";
}
