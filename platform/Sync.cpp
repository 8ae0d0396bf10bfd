/*
 * Builds manual-reset events on eventfd and a Windows-style wait on them with poll. An event
 * counts as signalled while its counter is nonzero, so it stays readable until ResetEvent reads
 * the counter back to zero. WaitFor passes its one descriptor to WaitForMultipleObjects and maps
 * the returned code to a TWaitResult.
 */
#include "platform/Sync.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

// When eventfd fails, Fd is -1 and SetEvent and ResetEvent do nothing.
TEvent::TEvent(bool initialState) : Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (initialState) SetEvent();
}

TEvent::~TEvent() {
    if (Fd >= 0) close(Fd);
}

void TEvent::SetEvent() {
    if (Fd < 0) return;
    uint64_t one = 1;
    // A full counter means it is signalled already.
    while (write(Fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void TEvent::ResetEvent() {
    if (Fd < 0) return;
    uint64_t value;
    // Without EFD_SEMAPHORE, one read returns the whole counter and zeroes it, so a single call
    // undoes any number of SetEvent calls. On an unsignalled event the non-blocking read fails
    // with EAGAIN and returns.
    while (read(Fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

TWaitResult TEvent::WaitFor(DWORD timeoutMs) {
    switch (WaitForMultipleObjects(1, &Fd, false, timeoutMs)) {
    case WAIT_OBJECT_0:
        return TWaitResult::wrSignaled;
    case WAIT_TIMEOUT:
        return TWaitResult::wrTimeout;
    case WAIT_ABANDONED_0:
        return TWaitResult::wrAbandoned;
    default:
        return TWaitResult::wrError;
    }
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return WAIT_FAILED;
    std::vector<pollfd> fds(count);
    for (DWORD i = 0; i < count; ++i)
        fds[i] = pollfd{handles[i], POLLIN, 0};

    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so retries after EINTR or unfinished waitAll rounds never
    // stretch the total wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs != INFINITE) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // The remaining time is clamped to 2^30 ms to fit poll's int. For example, 5000 ms
            // with 1200 ms elapsed gives 3800.
            wait = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        for (auto& f : fds)
            f.revents = 0;
        int n = poll(fds.data(), count, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return WAIT_FAILED;
        }
        if (n == 0) return WAIT_TIMEOUT;
        for (DWORD i = 0; i < count; ++i)
            if (fds[i].revents & POLLNVAL) return WAIT_FAILED;
        if (!waitAll) {
            for (DWORD i = 0; i < count; ++i) {
                // The lowest index with any event wins, and readable is checked before hung-up.
                // For example, handle 0 hung up while handle 2 is readable returns
                // WAIT_ABANDONED_0.
                if (fds[i].revents & POLLIN) return WAIT_OBJECT_0 + i;
                if (fds[i].revents & (POLLHUP | POLLERR)) return WAIT_ABANDONED_0 + i;
            }
            continue;
        }
        // All at once: poll again for those not ready yet, keeping the ready ones out.
        bool all = true;
        for (DWORD i = 0; i < count; ++i)
            all = all && (fds[i].revents & POLLIN);
        if (all) return WAIT_OBJECT_0;
        if (timeoutMs != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
        // Ready handles make poll return at once, so this 1 ms pause keeps the loop from spinning
        // while the others are not ready.
        usleep(1000);
    }
}
