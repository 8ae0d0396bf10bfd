#include "scan/control/ScanDispatcher.h"

#include <algorithm>

namespace nsScan {

TScanDispatcher::~TScanDispatcher() {
    Clear();
}

void TScanDispatcher::Clear() {
    // Scans still running are stopped before their pools are freed.
    for (const auto& scan : Scans)
        scan->Stop();
    Scans.clear();
}

TScanResult* TScanDispatcher::Add(std::unique_ptr<TScanResult> scan) {
    Scans.push_back(std::move(scan));
    return Scans.back().get();
}

bool TScanDispatcher::Contains(const TScanResult* scan) const {
    return Find(reinterpret_cast<WPARAM>(scan)) != nullptr;
}

TScanResult* TScanDispatcher::Find(WPARAM scan) const {
    for (const auto& s : Scans)
        if (reinterpret_cast<WPARAM>(s.get()) == scan) return s.get();
    return nullptr;
}

void TScanDispatcher::CloseAll() {
    for (const auto& scan : Scans)
        scan->PostCloseRequest();
}

void TScanDispatcher::Dispatch(TMessage& message) {
    TScanResult* scan = Find(message.WParam);
    if (!scan) return;
    switch (message.Msg) {
    case WM_START_WORKER:
        scan->StartWorker(static_cast<int>(message.LParam));
        break;
    case WM_SCAN_STATUS:
        scan->OnChangeStatus(static_cast<std::int32_t>(message.LParam));
        if (OnScanEnded) OnScanEnded(scan);
        break;
    case WM_CLOSE_SCAN_TAB:
        Scans.erase(std::find_if(Scans.begin(), Scans.end(), [&](const auto& s) { return s.get() == scan; }));
        break;
    default:
        break;
    }
}

} // namespace nsScan
