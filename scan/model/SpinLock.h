// The scan engine's one-byte spin lock, with back-off.
//
// Groups, the group list and the scan's counters guard short, memory-only
// steps with it: test-and-set with acquire order, clear with release order.
// A waiter spins with the processor's pause hint, then yields its time slice,
// so that a holder that was preempted gets to run. Take it only through a
// guard (TScanSpinGuard, or a lock guard of a class that owns one), so that an
// exception never leaves it held.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace nsScan {

class TScanSpinLock {
public:
    void lock() {
        int spins = 0;
        while (flag_.test_and_set(std::memory_order_acquire)) {
            if (++spins < kSpinsBeforeYield) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else {
                std::this_thread::yield();
            }
        }
    }
    bool try_lock() {
        return !flag_.test_and_set(std::memory_order_acquire);
    }
    void unlock() {
        flag_.clear(std::memory_order_release);
    }

private:
    static constexpr int kSpinsBeforeYield = 64;
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

using TScanSpinGuard = std::lock_guard<TScanSpinLock>;

} // namespace nsScan
