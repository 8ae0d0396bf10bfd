// TWaitForObjects: a thread that waits on up to 64 handles at once (file
// descriptors here: signalled means readable) and reports each one that is
// signalled, by a callback run on the GUI thread (Synchronize) or by posting
// WM_WAIT_OBJECT to a window.
//
// Slot 0 is the thread's own control event. The owner adds and removes handles
// (the change is seen after Wake), wakes the thread and stops it. Modes after a
// report: 0 end, 1 keep waiting on the whole set, 2 wait on the control event
// alone until the next Wake.
//
// The owner owns the object: it ends it with Stop, then WaitFor and delete; a
// Wake after Stop (from a report served meanwhile) is ignored.
// Finished() tells whether the thread has ended on its own (a failed wait, or
// mode 0 after a report). After RemoveHandle and Wake, WaitSetReread() returns
// once the thread has let go of the removed handle, so that it can be closed.
#pragma once

#include "platform/Sync.h"
#include "platform/Thread.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

constexpr unsigned WM_WAIT_OBJECT = WM_USER + 17;

class TWaitForObjects : public TThread {
public:
    // kind: 0 signalled, 1 time-out (handle 0, value 0), 2 abandoned.
    using TReportCallback = std::function<void(HANDLE handle, unsigned userValue, int kind)>;

    TWaitForObjects(DWORD timeOutMs, bool waitAll, HWND targetWindow, TReportCallback callback, int mode);
    ~TWaitForObjects() override;

    // 0 added, 1 set full, 2 waiting on the whole set and not forced, 3 already there.
    int AddHandle(HANDLE handle, unsigned userValue, bool force);
    // 0 removed, 1 not registered, 2 waiting on the whole set and not forced.
    int RemoveHandle(HANDLE handle, bool force);
    void Wake();
    void Stop();
    // Returns once the thread has re-read its set after the last Wake (or has ended).
    void WaitSetReread();

    unsigned HandleCount() const;

protected:
    void Execute() override;
    UnicodeString OwnerName() const override { return "WaitForObjects"; }

private:
    enum class TWaitSet { None, All, ControlOnly };

    void ApplyMode();
    void Report(HANDLE handle, unsigned value, int kind);

    TEvent Control;
    const DWORD WaitTimeOut;
    const bool WaitAll;
    const HWND TargetWindow;
    const TReportCallback ReportCallback;
    const int WaitMode;

    mutable std::mutex HandleSetMutex;
    std::condition_variable RereadCond;
    std::array<HANDLE, 64> WaitHandles{};
    std::array<unsigned, 64> UserValues{};
    unsigned FHandleCount = 1;
    TWaitSet WaitSet = TWaitSet::None;
    bool ControlRequest = false;
    bool Stopping = false;     // Stop was called; Wake no longer re-arms
    unsigned WakeRequests = 0; // Wake calls that asked for a re-read
    unsigned WakeServed = 0;   // re-reads the thread has done
    std::atomic<bool> InCallback{false};
};
