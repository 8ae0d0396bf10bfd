// TLetGoThreads: the threads that free what was let go while it may still wait
// on a disk. Each runs detached and is counted until it has freed what it
// holds, so that the program's end can wait for them a bounded time.
#pragma once

#include "platform/Types.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>

// Never destroyed: a thread it started may still end while the process exits.
class TLetGoThreads {
public:
    // Runs free on a thread of its own, through RunThreadBody as owner's. When no thread can be made,
    // free never runs (what it would free stays as it is) and failed gets the error.
    void Start(const UnicodeString& owner, std::function<void()> free,
               const std::function<void(const std::system_error&)>& failed);
    // The threads that have not yet freed what they hold.
    int Running() const;
    // Waits until every thread has freed what it holds, or until; false when some have not then.
    bool Join(std::chrono::steady_clock::time_point until);

private:
    void Ended();

    mutable std::mutex Lock;
    std::condition_variable AllEnded;
    int Count = 0;
};
