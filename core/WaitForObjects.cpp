/*
 * Runs the wait thread and the owner-side calls that change what it waits on. The handle arrays,
 * counters and WaitSet are shared under HandleSetMutex, and Execute copies them before each wait,
 * so changes apply at the next pass. A Wake forces that pass by signalling the control event in
 * slot 0, and WakeRequests and WakeServed pair each Wake with the re-read that WaitSetReread waits
 * for. Each signal or time-out first applies the mode, then reports.
 */
#include "core/WaitForObjects.h"

#include "core/Logs.h"
#include "platform/Messages.h"

#include <algorithm>

TWaitForObjects::TWaitForObjects(DWORD timeOutMs, bool waitAll, HWND targetWindow, TReportCallback callback,
                                 int mode)
    : TThread(true), Control(false), WaitTimeOut(timeOutMs), WaitAll(waitAll), TargetWindow(targetWindow),
      ReportCallback(std::move(callback)), WaitMode(mode) {
    // Slot 0 holds the control event for the object's whole life, and FHandleCount starts at 1 to
    // count it.
    WaitHandles[0] = Control.Handle();
}

TWaitForObjects::~TWaitForObjects() = default;

unsigned TWaitForObjects::HandleCount() const {
    std::lock_guard lock(HandleSetMutex);
    return FHandleCount;
}

int TWaitForObjects::AddHandle(HANDLE handle, unsigned userValue, bool force) {
    std::lock_guard lock(HandleSetMutex);
    if (FHandleCount == 64) return 1;
    if (WaitSet == TWaitSet::All && !force) return 2;
    // The search skips slot 0, so the control event can be neither added twice nor removed.
    if (std::find(WaitHandles.begin() + 1, WaitHandles.begin() + FHandleCount, handle) !=
        WaitHandles.begin() + FHandleCount)
        return 3;
    WaitHandles[FHandleCount] = handle;
    UserValues[FHandleCount] = userValue;
    ++FHandleCount;
    return 0;
}

int TWaitForObjects::RemoveHandle(HANDLE handle, bool force) {
    std::lock_guard lock(HandleSetMutex);
    if (WaitSet == TWaitSet::All && !force) return 2;
    auto end = WaitHandles.begin() + FHandleCount;
    auto it = std::find(WaitHandles.begin() + 1, end, handle);
    if (FHandleCount <= 1 || it == end) return 1;
    const auto i = static_cast<unsigned>(it - WaitHandles.begin());
    // Later entries move down one so the set stays contiguous for WaitForMultipleObjects; the
    // freed last slot is then cleared.
    for (unsigned j = i; j + 1 < FHandleCount; ++j) {
        WaitHandles[j] = WaitHandles[j + 1];
        UserValues[j] = UserValues[j + 1];
    }
    --FHandleCount;
    WaitHandles[FHandleCount] = 0;
    UserValues[FHandleCount] = 0;
    return 0;
}

void TWaitForObjects::Wake() {
    {
        std::lock_guard lock(HandleSetMutex);
        // A stop is final: a report served after it (one that re-arms) must not revive the thread.
        if (Stopping) return;
        // Once the thread has started, a re-read is asked for through the control event, and a
        // thread left waiting on the control event alone goes back to the whole set.
        if (WaitSet != TWaitSet::None) {
            ControlRequest = true;
            WaitSet = TWaitSet::All;
            ++WakeRequests;
            Control.SetEvent();
            return;
        }
        WaitSet = TWaitSet::All;
    }
    // The first Wake starts the thread, outside the lock.
    TThread::Start();
}

void TWaitForObjects::Stop() {
    {
        std::lock_guard lock(HandleSetMutex);
        Stopping = true;
        if (WaitSet != TWaitSet::None) {
            // With ControlRequest false, the thread takes the control signal as an order to end,
            // even if a Wake was still pending.
            ControlRequest = false;
            Control.SetEvent();
            return;
        }
    }
    // Never started: nothing waits on the control event.
    TThread::Terminate();
}

void TWaitForObjects::WaitSetReread() {
    // Inside a report the thread is not waiting on any handle.
    if (InCallback.load()) return;
    std::unique_lock lock(HandleSetMutex);
    // Loops until the served count catches up or the thread has ended, so a stopped thread cannot
    // hang the caller. The main thread keeps serving Synchronize requests meanwhile, and other
    // threads recheck every 5 ms.
    while (WakeServed < WakeRequests && !Finished()) {
        if (IsMainThread()) {
            TUnlockGuard unlocked(lock);
            CheckSynchronize(5); // the thread may be reporting to us meanwhile
        } else {
            RereadCond.wait_for(lock, std::chrono::milliseconds(5));
        }
    }
}

void TWaitForObjects::ApplyMode() {
    // This runs before the report, so a Wake made inside the report, which selects the whole set
    // again, is not undone by mode 2. Mode 1 changes nothing.
    if (WaitMode == 2) {
        std::lock_guard lock(HandleSetMutex);
        WaitSet = TWaitSet::ControlOnly;
    } else if (WaitMode == 0) {
        TThread::Terminate();
    }
}

void TWaitForObjects::Report(HANDLE handle, unsigned value, int kind) {
    if (ReportCallback) {
        // InCallback is cleared on both paths, including an exception rethrown to Synchronize, so
        // WaitSetReread does not keep returning early.
        TThread::Synchronize([&] {
            InCallback.store(true);
            try {
                ReportCallback(handle, value, kind);
            } catch (...) {
                InCallback.store(false);
                throw;
            }
            InCallback.store(false);
        });
    } else if (TargetWindow) {
        // The posted message carries the handle and kind, but not the user value.
        PostMessage(TargetWindow, WM_WAIT_OBJECT, static_cast<WPARAM>(handle), kind);
    }
}

void TWaitForObjects::Execute() {
    std::array<HANDLE, 64> handles{};
    std::array<unsigned, 64> values{};
    do {
        DWORD count;
        {
            // The set is copied under the lock, so AddHandle and RemoveHandle may change the
            // arrays while the wait runs on the copy.
            std::lock_guard lock(HandleSetMutex);
            if (WaitSet == TWaitSet::ControlOnly) {
                count = 1;
                handles[0] = Control.Handle();
            } else {
                count = FHandleCount;
                handles = WaitHandles;
                values = UserValues;
            }
        }
        const DWORD result = WaitForMultipleObjects(count, handles.data(), WaitAll, WaitTimeOut);
        if (result == WAIT_TIMEOUT) {
            ApplyMode();
            Report(0, 0, 1);
        } else if (result < WAIT_OBJECT_0 + count) {
            const DWORD i = result - WAIT_OBJECT_0;
            if (i == 0) {
                std::lock_guard lock(HandleSetMutex);
                // A Wake is served by resetting the event and marking every request so far as
                // done; with no request pending, the signal came from Stop.
                if (ControlRequest) {
                    Control.ResetEvent();
                    ControlRequest = false;
                    WakeServed = WakeRequests;
                    RereadCond.notify_all();
                } else {
                    TThread::Terminate();
                }
            } else {
                ApplyMode();
                Report(handles[i], values[i], 0);
            }
        } else if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) {
            const DWORD i = result - WAIT_ABANDONED_0;
            ApplyMode();
            Report(handles[i], values[i], 2);
        } else {
            LogEntry("WaitForObjects", 319, "Execute", "WaitForMultipleObjects error", llError, "", -1,
                     false);
            TThread::Terminate();
        }
    } while (!Terminated());
    // Lets waiting WaitSetReread callers wake and check again.
    std::lock_guard lock(HandleSetMutex);
    RereadCond.notify_all();
}
