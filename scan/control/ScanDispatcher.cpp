#include "scan/control/ScanDispatcher.h"

#include <algorithm>
#include <chrono>

namespace nsScan {

TScanDispatcher::~TScanDispatcher() {
    Clear();
}

void TScanDispatcher::Clear() {
    // Scans still running are stopped before their pools are freed; a worker that a read still holds
    // once the stop has had its time is let go, and its scan freed once it ends.
    for (const auto& scan : Scans)
        scan->Stop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLetGoAfterMs);
    for (const auto& scan : Scans)
        scan->EndWorkers(until);
    std::vector<std::unique_ptr<TScanResult>> scans;
    scans.swap(Scans);
    for (auto& scan : scans)
        FreeScan(std::move(scan));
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
        // Letting go reports nothing itself: the pool's end that follows does.
        if (OnScanEnded && message.LParam != srLetGo) OnScanEnded(scan);
        break;
    case WM_CLOSE_SCAN_TAB: {
        const auto it =
            std::find_if(Scans.begin(), Scans.end(), [&](const auto& s) { return s.get() == scan; });
        std::unique_ptr<TScanResult> closed = std::move(*it);
        Scans.erase(it);
        FreeScan(std::move(closed));
        break;
    }
    default:
        break;
    }
}

} // namespace nsScan
