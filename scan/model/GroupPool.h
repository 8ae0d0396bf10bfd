// TGroupPool: the work pool of one media type in one scan, and
// TGroopPoolDevice, one device's share of it.
//
// A scan has four pools (any file, image, video, audio); each analyser pool
// derives from TGroupPool and implements its virtual operations. The base
// holds one share per device, each owning the scan items found on that device;
// the pool's groups; and the accounting of each work range's result into the
// scan's duplicate counters.
//
// Locks, in the order in which they may nest: the pool's Lock (a blocking
// mutex held by a media worker during its whole match step, which may read
// files), then a group's spin lock, then the group list's spin lock. Spin
// locks guard memory-only steps; no file is read while one is held.
#pragma once

#include "scan/model/Fileexttype.h"
#include "scan/model/ScanContext.h"
#include "scan/model/ScanGroup.h"
#include "scan/model/ScanItem.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace nsScan {

enum TPoolState : std::int32_t {
    psIdle = 0,
    psRunning = 1,
    psPauseRequested = 2,
    psAllPaused = 3,
    psAborting = 4,
    psEnded = 7,
};

class TGroupPool;

// One device's share of a pool: the items found on that device, in the order found.
class TGroopPoolDevice {
public:
    TGroopPoolDevice(UnicodeString name, TGroupPool* owner, std::int32_t budget);
    ~TGroopPoolDevice();
    TGroopPoolDevice(const TGroopPoolDevice&) = delete;
    TGroopPoolDevice& operator=(const TGroopPoolDevice&) = delete;

    // Frees the items that joined no group; their slots stay, null. Returns how many.
    int FreeUngrouped();

    UnicodeString Name;
    std::int32_t Budget;
    std::vector<std::unique_ptr<TScanItem>> Items;
    TGroupPool* Owner;
};

class TGroupPool {
public:
    explicit TGroupPool(TMediaType poolType);
    virtual ~TGroupPool();
    TGroupPool(const TGroupPool&) = delete;
    TGroupPool& operator=(const TGroupPool&) = delete;

    virtual void StartScan() = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    // The sampled-CRC percentage of an item, by the pool kind's rule.
    virtual int GetItemCrcPercent(TScanItem* item) = 0;
    virtual TReferentCriterion GetReferentCriterion() = 0;
    // True when two files are equal bit for bit (the CRC comparison of the analysers).
    virtual bool CompareContents(TScanItem* item, TScanItem* other, int crcPercent) = 0;

    // Appends a share; the shares' order is the devices' order.
    TGroopPoolDevice* AddDevice(UnicodeString name, std::int32_t budget);
    // A new item on the share of the device; ExceptionEx when it cannot be built.
    TScanItem* AddItem(int deviceIndex, const TFoundFile& found);
    TGroupItems* NewGroup(TScanItem* first, TScanItem* second);
    // Accounts a worker's range into the scan's counters; outside the pool's Lock.
    void MergeUpdate(TGroupsUpdate& update);
    // Deletes every group, then every share with its items.
    void ClearPool();
    int GetItemCount() const;

    bool WorkEnded() const {
        const std::int32_t state = State.load(std::memory_order_acquire);
        return state == psEnded || state == kPoolStateAborted;
    }

    std::vector<std::unique_ptr<TGroopPoolDevice>> Devices;
    std::unique_ptr<TGroup_GroupItems> Groups;
    std::mutex Lock; // a media worker's match step
    std::atomic<std::int32_t> State{psIdle};
    TMediaType PoolType;
    std::uint8_t IdentifySubGroups = 0;
    TReferentCriterion ReferentCriterion = 0;
    TScanContext* Scan = nullptr;

private:
    // The grid treats this value like psEnded.
    static constexpr std::int32_t kPoolStateAborted = 5;
};

} // namespace nsScan
