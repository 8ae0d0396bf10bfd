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

void TRMWLock::BeginRead() {
    const std::uint32_t self = DBLiteThreadId();
    std::unique_lock lock(mutex_);
    if (writer_ == self) {
        ++writerReads_;
        return;
    }
    int& depth = ReadDepth();
    if (depth == 0) changed_.wait(lock, [&] { return writer_ == 0 && waitingWriters_ == 0; });
    ++depth;
    ++readers_;
}

void TRMWLock::EndRead() {
    const std::uint32_t self = DBLiteThreadId();
    std::unique_lock lock(mutex_);
    if (writer_ == self && writerReads_ > 0) {
        --writerReads_;
        return;
    }
    int& depth = ReadDepth();
    if (depth == 0) return; // unbalanced: nothing held
    --depth;
    if (--readers_ == 0) changed_.notify_all();
}

void TRMWLock::BeginWrite() {
    const std::uint32_t self = DBLiteThreadId();
    std::unique_lock lock(mutex_);
    if (writer_ == self) {
        ++writeDepth_;
        return;
    }
    ++waitingWriters_;
    changed_.wait(lock, [&] { return writer_ == 0 && readers_ == 0; });
    --waitingWriters_;
    writer_ = self;
    writeDepth_ = 1;
}

void TRMWLock::EndWrite() {
    const std::uint32_t self = DBLiteThreadId();
    std::unique_lock lock(mutex_);
    if (writer_ != self) return;
    if (--writeDepth_ == 0) {
        writer_ = 0;
        writerReads_ = 0;
        changed_.notify_all();
    }
}
