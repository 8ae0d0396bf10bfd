// TScanHost: what the analyser pools need of the scan that owns them.
//
// The scan (scan control, a higher layer) derives from it. Besides the records
// and counters of TScanContext it lends its pools the pools lock, which
// serialises every change of a pool's state and worker list (a start, a stop,
// a pause, a resume, a worker's report), and it takes each range's result on
// the GUI thread. The pools lock is a blocking mutex: a report that ends a pool
// frees items and posts the scan's next step while holding it.
#pragma once

#include "scan/model/ScanContext.h"
#include "scan/model/ScanGroup.h"

#include <memory>
#include <mutex>

namespace nsScan {

class TScanHost : public TScanContext {
public:
    using TScanContext::TScanContext;

    // GUI thread, from a worker's blocking hand-over: the window takes the
    // range's groups; the update is freed when this returns. Never pumps events.
    virtual void UpdateDuplCounters(std::unique_ptr<TGroupsUpdate> update) {}

    std::mutex PoolsLock;
};

// Workers per pool: the scan's thread count when above zero, else the processor count.
int GetNbThreads(const TScanParams& params);

} // namespace nsScan
