#include "core/Timerex.h"

#include "platform/Messages.h"

TTimerEx::TTimerEx(DWORD intervalMs, bool oneShot, bool freeOnTerminate)
    : TThread(false), event_(false), interval_(intervalMs), oneShot_(oneShot) {
    FreeOnTerminate = freeOnTerminate;
}

TTimerEx::~TTimerEx() = default;

void TTimerEx::SetTarget(HWND window, unsigned msg, WPARAM wParam, LPARAM lParam) {
    msg_ = msg;
    wParam_ = wParam;
    lParam_ = lParam;
    window_.store(window); // published last: the thread reads the rest after it
}

void TTimerEx::Start(int tag) {
    tag_ = tag;
    if (currentWait_.load() != interval_) {
        currentWait_.store(interval_);
        event_.SetEvent();
    }
}

void TTimerEx::Stop() {
    if (currentWait_.load() != INFINITE) {
        currentWait_.store(INFINITE);
        event_.SetEvent();
    }
}

void TTimerEx::Terminate() {
    TThread::Terminate();
    event_.SetEvent();
}

void TTimerEx::Execute() {
    do {
        switch (event_.WaitFor(currentWait_.load())) {
        case TWaitResult::wrSignaled:
        case TWaitResult::wrAbandoned:
            event_.ResetEvent();
            break;
        case TWaitResult::wrTimeout:
            if (oneShot_) TThread::Terminate();
            if (HWND window = window_.load()) {
                if (!PostMessage(window, msg_, wParam_, lParam_) && onPostFailed_) onPostFailed_();
            }
            break;
        case TWaitResult::wrError:
            TThread::Terminate();
            break;
        }
    } while (!Terminated());
}
