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
    // Runs when a posted message never reaches its target: on the timer thread when
    // the post fails, on the GUI thread when the target goes with it queued.
    void SetOnPostFailed(std::function<void()> fn) { OnPostFailed = std::move(fn); }
    void Start(int tag);
    void Stop();
    void Terminate() override;
    bool Running() const { return CurrentWait.load() != INFINITE; }

protected:
    void Execute() override;
    UnicodeString OwnerName() const override { return "Timerex"; }

private:
    TEvent Event;
    int Tag = 0;
    const DWORD Interval;
    std::atomic<DWORD> CurrentWait{INFINITE};
    const bool OneShot;
    std::atomic<HWND> Window{0};
    unsigned Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    std::function<void()> OnPostFailed;
};
