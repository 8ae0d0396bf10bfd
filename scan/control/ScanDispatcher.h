// TScanDispatcher: the window side of the scans' messages, without widgets.
//
// It owns the scans handed to it and answers their messages on the GUI
// thread: WM_START_WORKER starts the pool, WM_SCAN_STATUS goes to the scan's
// OnChangeStatus (then to OnScanEnded), WM_CLOSE_SCAN_TAB frees the scan
// (FreeScan: one whose workers were let go is freed once they end). A
// message for a scan that is gone, such as a second close, is dropped, so a
// scan is freed once. The headless harness, the tests and the main window's
// scan session use it.
#pragma once

#include "platform/Messages.h"
#include "scan/control/ScanResult.h"

#include <functional>
#include <memory>
#include <vector>

namespace nsScan {

class TScanDispatcher : public TMessageTarget {
public:
    TScanDispatcher() = default;
    ~TScanDispatcher() override;

    TScanResult* Add(std::unique_ptr<TScanResult> scan);
    bool Contains(const TScanResult* scan) const;
    int Count() const { return static_cast<int>(Scans.size()); }
    // Asks every scan to close (a scan that is still running refuses).
    void CloseAll();
    // Stops and frees every scan (the window's close); a worker still in a read after
    // kLetGoAfterMs is let go.
    void Clear();
    void Dispatch(TMessage& message) override;

    // After each report has been applied.
    std::function<void(TScanResult*)> OnScanEnded;

private:
    TScanResult* Find(WPARAM scan) const;

    std::vector<std::unique_ptr<TScanResult>> Scans;
};

} // namespace nsScan
