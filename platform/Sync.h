// Synchronisation objects: manual-reset events, waits on several handles,
// critical sections and the one-byte spin lock, and the scoped guards through
// which every lock is taken.
//
// An event is an eventfd, so that it can be waited on together with other file
// descriptors (a directory watch, a socket): signalled means readable.
#pragma once

#include "platform/Types.h"

#include <atomic>
#include <mutex>

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

class TEvent {
public:
    // Manual-reset: stays signalled until ResetEvent.
    explicit TEvent(bool initialState = false);
    ~TEvent();
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    TWaitResult WaitFor(DWORD timeoutMs = INFINITE);
    HANDLE Handle() const { return Fd; }

private:
    HANDLE Fd;
};

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Waits until one handle (or, with waitAll, every handle) is readable.
// WAIT_OBJECT_0 + i: handle i is readable (the lowest such i);
// WAIT_ABANDONED_0 + i: handle i was hung up or failed;
// WAIT_TIMEOUT; WAIT_FAILED for a bad argument or an invalid handle.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs);

// A recursive lock, as a Windows critical section. Take it through TCriticalSectionGuard.
class TCriticalSection {
public:
    void Enter() { Mutex.lock(); }
    void Leave() { Mutex.unlock(); }
    void lock() { Mutex.lock(); }
    void unlock() { Mutex.unlock(); }

private:
    std::recursive_mutex Mutex;
};

// One-byte spin lock: test-and-set with acquire order in a busy loop, clear with
// release. Take it through TSpinGuard. Under contention the loop reads the flag
// until it looks free before trying again, pausing a little longer after each
// failed try (up to kMaxPauses), so that waiters do not keep stealing the cache
// line from the holder. It never yields the processor.
class TSpinLock {
public:
    void Acquire() {
        unsigned pauses = 1;
        while (Flag.test_and_set(std::memory_order_acquire)) {
            do {
                for (unsigned i = 0; i < pauses; ++i)
                    CpuPause();
                if (pauses < kMaxPauses) pauses *= 2;
            } while (Flag.test(std::memory_order_relaxed));
        }
    }
    bool TryAcquire() { return !Flag.test_and_set(std::memory_order_acquire); }
    void Release() { Flag.clear(std::memory_order_release); }
    void lock() { Acquire(); }
    bool try_lock() { return TryAcquire(); }
    void unlock() { Release(); }

private:
    static constexpr unsigned kMaxPauses = 64;
    static void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield" ::: "memory");
#endif
    }

    std::atomic_flag Flag = ATOMIC_FLAG_INIT;
};

// The scoped guards: every lock is taken through one, so that no early return
// or exception can leave it held.
using TSpinGuard = std::lock_guard<TSpinLock>;
using TCriticalSectionGuard = std::lock_guard<TCriticalSection>;

// Lets go of a held lock for the guard's scope and takes it again on leaving,
// also by an exception: for a call that must not run under the lock (a
// callback, a wait that serves other work). Lock is any lockable, such as a
// std::unique_lock or a TSpinLock.
template <class Lock> class TUnlockGuard {
public:
    explicit TUnlockGuard(Lock& held) : Held(held) { Held.unlock(); }
    ~TUnlockGuard() { Held.lock(); }
    TUnlockGuard(const TUnlockGuard&) = delete;
    TUnlockGuard& operator=(const TUnlockGuard&) = delete;

private:
    Lock& Held;
};
