// TScanContext: what the scan model needs of the scan that owns its pools.
//
// The scan (scan control, a higher layer) derives from it: it keeps the scan's
// own copies of TScanParams and TScanCriteria, never written after
// construction and read by every thread without a lock, and the duplicate
// counters that each worker's merged results add to under the counter lock,
// the counts of what the identification walk could not read and whether it was
// cut short, the step that follows a pool's end or pause, and its four pools.
// It keeps its own copy of the environment its maker hands it (TScanEnv): the
// tables, the log, the media types, the CRC rules and the devices its pools
// share out.
#pragma once

#include "platform/Sync.h"
#include "scan/model/ScanEnv.h"
#include "scan/model/ScanParams.h"

#include <atomic>
#include <cstdint>

namespace nsScan {

class TGroupPool;

class TScanContext {
public:
    TScanContext(const TScanParams& params, const TScanCriteria& criteria, const TScanEnv& env = {})
        : Params(params), Criteria(criteria), Env(env) {}
    virtual ~TScanContext() = default;
    TScanContext(const TScanContext&) = delete;
    TScanContext& operator=(const TScanContext&) = delete;

    // Under the counter lock: adds one range's duplicates.
    void AddDuplicates(std::int32_t count, std::int64_t volume) {
        TSpinGuard guard(CounterLock);
        DuplCount += count;
        DuplVolume += volume;
    }
    // Under the counter lock: a consistent pair.
    void GetDuplicates(std::int32_t& count, std::int64_t& volume) {
        TSpinGuard guard(CounterLock);
        count = DuplCount;
        volume = DuplVolume;
    }

    // A pool's turn ended (its state 7) or all its workers paused (3): the
    // scan starts the next pool, ends, or reports the pause.
    virtual void RunNextScanFile(std::int32_t poolState) {}

    // The pool of a pool type (0 any file, 1 image, 2 video, 3 audio); null
    // when the scan has none. Only reads: identification threads call it at once.
    virtual TGroupPool* GetScanFile(int poolIndex) { return nullptr; }

    const TScanParams Params;
    const TScanCriteria Criteria;
    const TScanEnv Env;
    // The folders and files the identification threads could not open or
    // look at (each logged); final once identification has ended.
    std::atomic<std::int32_t> FoldersNotRead{0};
    std::atomic<std::int32_t> FilesNotRead{0};
    // The identification was ended (Search) before its walks had read every ticked folder: what the
    // scan finds is a part; set before the scan starts.
    std::atomic<bool> WalkCutShort{false};

private:
    TSpinLock CounterLock;
    std::int32_t DuplCount = 0;
    std::int64_t DuplVolume = 0;
};

} // namespace nsScan
