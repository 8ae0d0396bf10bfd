// Synchronisation objects: manual-reset events, waits on several handles,
// critical sections and the one-byte spin lock.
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
    HANDLE Handle() const { return fd_; }

private:
    HANDLE fd_;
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

// A recursive lock, as a Windows critical section.
class TCriticalSection {
public:
    void Enter() { m_.lock(); }
    void Leave() { m_.unlock(); }
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

// One-byte spin lock: test-and-set with acquire order in a busy loop, clear with release.
class TSpinLock {
public:
    void Acquire() {
        while (flag_.test_and_set(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    void Release() {
        flag_.clear(std::memory_order_release);
    }
    void lock() {
        Acquire();
    }
    void unlock() {
        Release();
    }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

using TSpinGuard = std::lock_guard<TSpinLock>;
