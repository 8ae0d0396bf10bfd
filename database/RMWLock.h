// TRMWLock: the lock of one table. Many readers or one writer; unlike
// std::shared_mutex, the writing thread may take the write lock again and may
// read while it writes, and a reading thread may read again. Waiting writers
// hold back new readers (not nested reads), so a writer is never starved.
// A reader must not ask for the write lock while it reads.
//
// Readers do not share one mutex: each thread counts its reads in a slot of its
// own cache line, and only a writer adds them up, so lookups from many threads
// run side by side. The mutex serves writers and readers that must wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// The calling thread's system id, as row locks and view slots record it.
std::uint32_t DBLiteThreadId();

class TRMWLock {
public:
    TRMWLock() = default;
    TRMWLock(const TRMWLock&) = delete;
    TRMWLock& operator=(const TRMWLock&) = delete;

    void BeginRead();
    void EndRead();
    void BeginWrite();
    void EndWrite();

    // A thread whose id is captured here skips BeginWrite/EndWrite (the guards test it). Always 0.
    std::uint32_t CaptureWriterId = 0;

private:
    static constexpr int kReaderSlots = 64;
    struct alignas(64) TReaderSlot {
        std::atomic<int> Readers{0};
    };
    int& ReadDepth();
    TReaderSlot& OwnSlot();
    bool NoReaders() const;
    bool ReadersMayEnter() const;

    TReaderSlot slots_[kReaderSlots];
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<std::uint32_t> writer_{0};
    std::atomic<int> waitingWriters_{0};
    // Touched by the writing thread only.
    int writeDepth_ = 0;
    int writerReads_ = 0;
};

// Shared side for a scope.
class TDBReadGuard {
public:
    explicit TDBReadGuard(TRMWLock& lock) : lock_(lock) { lock_.BeginRead(); }
    ~TDBReadGuard() { lock_.EndRead(); }
    TDBReadGuard(const TDBReadGuard&) = delete;
    TDBReadGuard& operator=(const TDBReadGuard&) = delete;

private:
    TRMWLock& lock_;
};

// Exclusive side for a scope, skipped for the captured writer.
class TDBWriteGuard {
public:
    explicit TDBWriteGuard(TRMWLock& lock) : lock_(lock), taken_(lock.CaptureWriterId != DBLiteThreadId()) {
        if (taken_) lock_.BeginWrite();
    }
    ~TDBWriteGuard() {
        if (taken_) lock_.EndWrite();
    }
    TDBWriteGuard(const TDBWriteGuard&) = delete;
    TDBWriteGuard& operator=(const TDBWriteGuard&) = delete;

private:
    TRMWLock& lock_;
    bool taken_;
};
