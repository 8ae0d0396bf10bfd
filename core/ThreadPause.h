// TThreadPause: base of the long-running worker threads.
//
// A controller on another thread asks the thread to pause (Pause), lets it go
// on (Resume) or ends it (Terminate); the thread stops only at its own safe
// points, in PauseManual, where it waits on a manual-reset run event.
//
//   Paused  0 running, 1 pause requested, 2 the thread saw it and is about to wait
//
// A thread built without an event gets one (signalled) at its first Pause; from
// the second Pause on, Pause resets it, except after Terminate, which stays final.
#pragma once

#include "platform/Sync.h"
#include "platform/Thread.h"

#include <atomic>

class TThreadPause : public TThread {
public:
    explicit TThreadPause(bool withEvent);
    ~TThreadPause() override;

    void Pause();
    void Resume();
    void Terminate() override;
    void SetLogPause(bool value) { LogPause.store(value); }

    std::atomic<int> Paused{0};

protected:
    // The wait point; called by the thread itself.
    void PauseManual();

    std::atomic<bool> LogPause{true};

private:
    std::atomic<TEvent*> RunEvent{nullptr};
};
