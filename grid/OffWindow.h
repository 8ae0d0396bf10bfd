// Disk work of the window's dialogs and commands, off the window's thread.
//
// A look at a file (its lstat, its type, whether a folder exists) may wait for
// as long as a network mount whose server stopped answering: the window's
// thread never makes it. RunOffWindow runs the work on a thread of its own,
// which nobody joins, and posts its result to a message target: msg with
// lParam the result (a T*, which the target's Dispatch takes; freed by the
// post's fallback when the target is gone). The call object returned is the
// owner's: once it goes (the dialog closes), a result that comes later is
// dropped on the worker without a post, so that a read which returns during
// the program's end touches nothing of the window.
#pragma once

#include "platform/MessageFallback.h"
#include "platform/Thread.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace nsScan {

class TOffWindowCall {
public:
    TOffWindowCall() = default;
    explicit TOffWindowCall(std::shared_ptr<std::atomic<bool>> abandoned) : Abandoned(std::move(abandoned)) {}
    TOffWindowCall(TOffWindowCall&&) = default;
    TOffWindowCall& operator=(TOffWindowCall&& other) {
        Abandon();
        Abandoned = std::move(other.Abandoned);
        return *this;
    }
    ~TOffWindowCall() { Abandon(); }
    // The result, when it comes, is dropped.
    void Abandon() {
        if (Abandoned) Abandoned->store(true);
        Abandoned.reset();
    }

private:
    std::shared_ptr<std::atomic<bool>> Abandoned;
};

// owner: the name an exception that ends the work is logged under (nothing is posted then).
template <class T>
TOffWindowCall RunOffWindow(const char* owner, HWND target, unsigned msg, WPARAM wParam,
                            std::function<std::unique_ptr<T>()> work) {
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::thread([owner, target, msg, wParam, abandoned, work = std::move(work)] {
        std::unique_ptr<T> result;
        RunThreadBody(owner, [&] { result = work(); });
        if (!result || abandoned->load()) return;
        T* payload = result.release();
        PostMessage(target, msg, wParam, reinterpret_cast<LPARAM>(payload), [payload] { delete payload; });
    }).detach();
    return TOffWindowCall(abandoned);
}

} // namespace nsScan
