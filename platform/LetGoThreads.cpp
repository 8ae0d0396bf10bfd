/*
 * Counts each detached thread from before it is made until its body has run, so Join can wait on
 * the count reaching zero.
 */
#include "platform/LetGoThreads.h"

#include "platform/Thread.h"

#include <thread>
#include <utility>

void TLetGoThreads::Start(const UnicodeString& owner, std::function<void()> free,
                          const std::function<void(const std::system_error&)>& failed) {
    {
        const std::lock_guard<std::mutex> guard(Lock);
        // Counted before the thread exists, so Join never sees zero while one is starting.
        ++Count;
    }
    try {
        std::thread([this, owner, free = std::move(free)] {
            RunThreadBody(owner, free);
            Ended();
        }).detach();
    } catch (const std::system_error& e) {
        {
            const std::lock_guard<std::mutex> guard(Lock);
            // The thread was never made, so Ended will not run for it.
            --Count;
        }
        failed(e);
    }
}

void TLetGoThreads::Ended() {
    const std::lock_guard<std::mutex> guard(Lock);
    --Count;
    AllEnded.notify_all();
}

int TLetGoThreads::Running() const {
    const std::lock_guard<std::mutex> guard(Lock);
    return Count;
}

bool TLetGoThreads::Join(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(Lock);
    return AllEnded.wait_until(lock, until, [this] { return Count == 0; });
}
