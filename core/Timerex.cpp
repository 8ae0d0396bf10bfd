/*
 * Runs a timer thread whose one event both signals changes and times the waits. Start and Stop set
 * the wait to Interval or INFINITE and signal the event, so Execute begins a fresh wait with the
 * new time-out; each time-out posts the target message.
 */
#include "core/Timerex.h"

#include "platform/MessageFallback.h"

TTimerEx::TTimerEx(DWORD intervalMs, bool oneShot, bool freeOnTerminate)
    : TThread(false), Event(false), Interval(intervalMs), OneShot(oneShot) {
    FreeOnTerminate = freeOnTerminate;
}

TTimerEx::~TTimerEx() = default;

void TTimerEx::SetTarget(HWND window, unsigned msg, WPARAM wParam, LPARAM lParam) {
    Msg = msg;
    WParam = wParam;
    LParam = lParam;
    Window.store(window); // published last: the thread reads the rest after it
}

// A Start while already running at Interval changes only Tag and does not restart the count.
void TTimerEx::Start(int tag) {
    Tag = tag;
    if (CurrentWait.load() != Interval) {
        CurrentWait.store(Interval);
        Event.SetEvent();
    }
}

void TTimerEx::Stop() {
    if (CurrentWait.load() != INFINITE) {
        CurrentWait.store(INFINITE);
        Event.SetEvent();
    }
}

void TTimerEx::Terminate() {
    TThread::Terminate();
    Event.SetEvent();
}

void TTimerEx::Execute() {
    do {
        // A signal only resets the event and restarts the wait. A one-shot marks itself terminated
        // before posting, so the loop ends after that one post.
        switch (Event.WaitFor(CurrentWait.load())) {
        case TWaitResult::wrSignaled:
        case TWaitResult::wrAbandoned:
            Event.ResetEvent();
            break;
        case TWaitResult::wrTimeout:
            if (OneShot) TThread::Terminate();
            if (HWND window = Window.load()) {
                PostMessage(window, Msg, WParam, LParam, OnPostFailed);
            }
            break;
        case TWaitResult::wrError:
            TThread::Terminate();
            break;
        }
    } while (!Terminated());
}
