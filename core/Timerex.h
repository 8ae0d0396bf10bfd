// TTimerEx: a timer on a thread of its own that posts a window message at each
// time-out, periodic or once.
//
// Start and Stop may be called any number of times; a one-shot timer ends after
// its first time-out. Made with NewThread<TTimerEx>(interval, oneShot). By
// default the timer frees itself when its thread ends, and nobody may touch it
// afterwards (PostMessageDelayed's one-shots). An owner that keeps a periodic
// timer passes freeOnTerminate = false and ends it with Terminate, WaitFor and
// delete, so it never holds a pointer to a freed timer.
#pragma once

#include "platform/Sync.h"
#include "platform/Thread.h"

#include <atomic>
#include <functional>

class TTimerEx : public TThread {
public:
    TTimerEx(DWORD intervalMs, bool oneShot, bool freeOnTerminate = true);
    ~TTimerEx() override;

    void SetTarget(HWND window, unsigned msg, WPARAM wParam, LPARAM lParam);
    // Runs on the timer thread when a post fails (the target is gone).
    void SetOnPostFailed(std::function<void()> fn) { onPostFailed_ = std::move(fn); }
    void Start(int tag);
    void Stop();
    void Terminate() override;
    bool Running() const { return currentWait_.load() != INFINITE; }

protected:
    void Execute() override;
    UnicodeString OwnerName() const override { return "Timerex"; }

private:
    TEvent event_;
    int tag_ = 0;
    const DWORD interval_;
    std::atomic<DWORD> currentWait_{INFINITE};
    const bool oneShot_;
    std::atomic<HWND> window_{0};
    unsigned msg_ = 0;
    WPARAM wParam_ = 0;
    LPARAM lParam_ = 0;
    std::function<void()> onPostFailed_;
};
