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
    TEvent* event = RunEvent.load();
    if (!event) {
        auto* created = new TEvent(true);
        if (RunEvent.compare_exchange_strong(event, created)) return;
        delete created; // made meanwhile by the other side
    }
    event->ResetEvent();
    // After Terminate the event stays set, or the thread would wait at its next wait point for good.
    if (Terminated()) event->SetEvent();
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
    if (LogPause.load()) LogEntry("ThreadPause", 44, "PauseManual", "Thread pausing", llInfo, "", -1, false);
    if (TEvent* event = RunEvent.load()) event->WaitFor(INFINITE);
    if (LogPause.load()) LogEntry("ThreadPause", 49, "PauseManual", "Thread resuming", llInfo, "", -1, false);
    // A pause requested while the wait was ending is kept for the next safe point.
    int expected = seen;
    if (!Paused.compare_exchange_strong(expected, 0) && expected != 1) Paused.store(0);
}
