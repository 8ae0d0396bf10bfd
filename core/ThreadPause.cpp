#include "core/ThreadPause.h"

#include "core/Logs.h"

TThreadPause::TThreadPause(bool withEvent) : TThread(false) {
    if (withEvent) RunEvent.store(new TEvent(true));
}

TThreadPause::~TThreadPause() {
    delete RunEvent.load();
}

void TThreadPause::Pause() {
    Paused.store(1);
    if (TEvent* event = RunEvent.load()) {
        event->ResetEvent();
        return;
    }
    auto* created = new TEvent(true);
    TEvent* expected = nullptr;
    if (!RunEvent.compare_exchange_strong(expected, created)) {
        delete created; // made meanwhile by the other side
        expected->ResetEvent();
    }
}

void TThreadPause::Resume() {
    if (TEvent* event = RunEvent.load()) event->SetEvent();
}

void TThreadPause::Terminate() {
    TThread::Terminate();
    if (TEvent* event = RunEvent.load()) event->SetEvent();
}

void TThreadPause::PauseManual() {
    const int seen = Paused.load();
    if (LogPause.load()) Logs->Log("ThreadPause", 44, "PauseManual", "Thread pausing", llInfo, "", -1, false);
    if (TEvent* event = RunEvent.load()) event->WaitFor(INFINITE);
    if (LogPause.load())
        Logs->Log("ThreadPause", 49, "PauseManual", "Thread resuming", llInfo, "", -1, false);
    // A pause requested while the wait was ending is kept for the next safe point.
    int expected = seen;
    if (!Paused.compare_exchange_strong(expected, 0) && expected != 1) Paused.store(0);
}
