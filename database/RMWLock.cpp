#include "database/RMWLock.h"

#include "platform/Thread.h"

#include <utility>
#include <vector>

std::uint32_t DBLiteThreadId() {
    static thread_local const std::uint32_t id = static_cast<std::uint32_t>(GetCurrentThreadId());
    return id;
}

// Read depth of the calling thread on this lock; a thread reads few tables at once.
int& TRMWLock::ReadDepth() {
    static thread_local std::vector<std::pair<const TRMWLock*, int>> depths;
    for (auto& d : depths)
        if (d.first == this) return d.second;
    for (auto& d : depths)
        if (d.second == 0) {
            d.first = this;
            return d.second;
        }
    depths.emplace_back(this, 0);
    return depths.back().second;
}

TRMWLock::TReaderSlot& TRMWLock::OwnSlot() {
    static std::atomic<unsigned> next{0};
    static thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % kReaderSlots;
    return slots_[slot];
}

bool TRMWLock::NoReaders() const {
    for (const TReaderSlot& s : slots_)
        if (s.Readers.load() != 0) return false;
    return true;
}

// The waiting count first: a writer is counted there from before it looks at the slots until after it
// has named itself in writer_, so a reader that finds no writer waiting and then none named has entered
// after the last writer looked, or before the next one will. Read the other way round, a reader could
// find writer_ empty just before a writer named itself and the count empty just after.
bool TRMWLock::ReadersMayEnter() const {
    return waitingWriters_.load() == 0 && writer_.load() == 0;
}

// A reader announces itself in its slot, then looks for a writer; a writer announces
// itself, then looks at the slots. Both in sequential order, so one always sees the other.
void TRMWLock::BeginRead() {
    const std::uint32_t self = DBLiteThreadId();
    if (writer_.load() == self) {
        ++writerReads_;
        return;
    }
    int& depth = ReadDepth();
    if (depth > 0) {
        ++depth; // a nested read never waits
        return;
    }
    TReaderSlot& slot = OwnSlot();
    for (;;) {
        slot.Readers.fetch_add(1);
        if (ReadersMayEnter()) break;
        slot.Readers.fetch_sub(1);
        std::unique_lock lock(mutex_);
        changed_.notify_all(); // a writer may be waiting for this slot
        changed_.wait(lock, [&] { return ReadersMayEnter(); });
    }
    depth = 1;
}

void TRMWLock::EndRead() {
    const std::uint32_t self = DBLiteThreadId();
    if (writer_.load() == self && writerReads_ > 0) {
        --writerReads_;
        return;
    }
    int& depth = ReadDepth();
    if (depth == 0) return; // unbalanced: nothing held
    if (--depth > 0) return;
    OwnSlot().Readers.fetch_sub(1);
    if (waitingWriters_.load() != 0) {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
}

void TRMWLock::BeginWrite() {
    const std::uint32_t self = DBLiteThreadId();
    if (writer_.load() == self) {
        ++writeDepth_;
        return;
    }
    std::unique_lock lock(mutex_);
    waitingWriters_.fetch_add(1);
    changed_.wait(lock, [&] { return writer_.load() == 0 && NoReaders(); });
    writer_.store(self);
    waitingWriters_.fetch_sub(1);
    writeDepth_ = 1;
}

void TRMWLock::EndWrite() {
    const std::uint32_t self = DBLiteThreadId();
    if (writer_.load() != self) return;
    if (--writeDepth_ > 0) return;
    std::lock_guard lock(mutex_);
    writerReads_ = 0;
    writer_.store(0);
    changed_.notify_all();
}
