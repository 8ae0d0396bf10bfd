// TGroupPool: the work pool of one media type in one scan, and
// TGroopPoolDevice, one device's share of it.
//
// A scan has four pools (any file, image, video, audio); each analyser pool
// derives from TGroupPool and implements its virtual operations. The base
// holds one share per device of the list its caller gives, each owning the scan items found
// on that device and limiting how many workers read that device at once; the
// hand-out of work ranges (a media worker stays on its share while it has
// work, else moves to the least-loaded one; the any-file pools first merge all
// items into one list sorted by the scan's key and hand out runs of equal
// keys); the pool's groups and the accounting of each range's result into the
// scan's duplicate counters; and the end of the pool.
//
// Locks, in the order in which they may nest: the pool's Lock (a blocking
// mutex held by a media worker during its whole match step, which may read
// files), then a group's spin lock, then the group list's spin lock. A share's
// lock is taken alone. Spin locks guard memory-only steps.
#pragma once

#include "scan/model/CrcCoverage.h"
#include "scan/model/Fileexttype.h"
#include "scan/model/ScanContext.h"
#include "scan/model/ScanGroup.h"
#include "scan/model/ScanItem.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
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
class TGroopPoolDevice;

using TItemList = std::vector<std::unique_ptr<TScanItem>>;

// A media worker's range: items First to Last of a share. Empty: List null.
// Ticket: its place in the order of hand-out, in which ranges are matched.
struct TWorkRange {
    std::int32_t First = -1;
    std::int32_t Last = -1;
    TItemList* List = nullptr;
    TGroopPoolDevice* Device = nullptr;
    std::int64_t Ticket = -1;
    // Items of this range already added to the share's Treated (CountDone).
    std::int32_t Done = 0;
    // One more item of the range is done: the progress moves without waiting for the range's return.
    void CountDone();
};

// An any-file worker's range: runs of neighbours with equal sort keys.
struct TWorkRangeX {
    std::vector<std::pair<std::int32_t, std::int32_t>> Runs; // first and last index of each run
    std::int32_t First = 0;                                  // the first index the cut advanced over
    std::int32_t Consumed = 0;                               // items the cut advanced over
    TItemList* List = nullptr;
    TGroopPoolDevice* Device = nullptr;
};

// One device's share of a pool: the items found on that device, in the order found.
class TGroopPoolDevice {
public:
    static constexpr std::int32_t kOpen = 0;
    static constexpr std::int32_t kFinished = 2;

    TGroopPoolDevice(UnicodeString name, TGroupPool* owner, std::int32_t budget);
    ~TGroopPoolDevice();
    TGroopPoolDevice(const TGroopPoolDevice&) = delete;
    TGroopPoolDevice& operator=(const TGroopPoolDevice&) = delete;

    void TakeRange(TWorkRange& range);
    bool TakeRangeX(TWorkRangeX& range);
    // A worker that ends while it holds a range of this share stops counting on it.
    void DropWorker();
    // The item, or items first to last of this share, are treated: each counts once.
    void CountTreated(const TScanItem& item);
    void CountTreated(std::int32_t first, std::int32_t last);
    // Frees the items that joined no group; their slots stay, null. Returns how many.
    int FreeUngrouped();
    // Items never handed out to a worker.
    int Remaining() const;

    UnicodeString Name;
    std::int32_t Budget;
    // Read without the lock by the least-loaded choice and the progress.
    std::atomic<std::int32_t> Workers{0};
    // Items treated, for the progress and the files a stopped scan did not analyse: those of the ranges
    // that came back, those a worker counted as done in the range it holds (TWorkRange::Done, the runs an
    // any-file worker compared to their end and the items of its range in no run), and the files of the
    // workers let go, counted as not read. Each item counts once (TScanItem::MarkDone).
    std::atomic<std::int32_t> Treated{0};
    std::atomic<std::int32_t> State{kOpen};
    std::int32_t LastIndex = -1;
    TItemList Items; // owned; not changed while workers run
    TGroupPool* Owner;

private:
    // Common steps of a take; false when the share gives no range.
    bool Enter(bool fromHere);
    void CutRange();
    void CutRangeX(TWorkRangeX& range);
    std::int32_t RunEnd(std::int32_t s) const;

    std::mutex CriticalSection;
};

class TGroupPool {
public:
    // One share per device of the list, in its order (none without a list).
    explicit TGroupPool(TMediaType poolType, const TDeviceList* devices = nullptr);
    virtual ~TGroupPool();
    TGroupPool(const TGroupPool&) = delete;
    TGroupPool& operator=(const TGroupPool&) = delete;

    virtual void StartScan() = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    // The sampled-CRC percentage of an item, by the pool kind's rule (GetCrcPercent).
    virtual int GetItemCrcPercent(TScanItem* item) = 0;
    virtual TReferentCriterion GetReferentCriterion() = 0;
    // True when two files are equal bit for bit (the CRC comparison of the analysers).
    virtual bool CompareContents(TScanItem* item, TScanItem* other, int crcPercent) = 0;
    // The recheck's look at a member's file: true when it changed since it was listed.
    virtual bool LookAgain(const TScanItem& item) { return item.ChangedSinceListed(); }

    // Appends a share; the shares' order is the devices' order. Budget at least 1.
    TGroopPoolDevice* AddDevice(UnicodeString name, std::int32_t budget);
    // A new item on the share of the device; ExceptionEx when it cannot be built.
    TScanItem* AddItem(int deviceIndex, const TFoundFile& found);

    // Hand-out of work ranges; an empty answer (List null, or false) ends the worker.
    void GetNextRange(TWorkRange& range);
    bool GetNextRangeX(TWorkRangeX& range);
    // For a worker that ends while it still holds a range (its turn ends too).
    void ReleaseRange(TWorkRange& range);
    // Media ranges are matched in the order they were handed out, so that the
    // groups do not depend on how many workers run or which finishes first.
    // True when the range's turn has come; else waits up to waitMs for it.
    bool WaitTurn(const TWorkRange& range, int waitMs);
    // The range is matched, or given up: the next one may match.
    void EndTurn(TWorkRange& range);
    void ReleaseRangeX(TWorkRangeX& range);
    // Any-file pools, before their rows are loaded: every item onto one share, sorted by the key.
    void MergeDevices();

    TGroupItems* NewGroup(TScanItem* first, TScanItem* second);
    // Accounts a worker's range into the scan's counters; outside the pool's Lock.
    void MergeUpdate(TGroupsUpdate& update);
    // Brings what the scan's counters hold of the group up to its members and
    // volume; the grid calls it after every change of master, so that the next
    // range joining the group does not count the difference again.
    void SettleCounters(TGroupItems& group);
    // Before the update reaches the view: every member it brings is looked at
    // again, and one whose file changed since it was listed leaves its group
    // (logged, its row made obsolete); a group left with one member is kept
    // from the view until another member joins it.
    void RecheckUpdate(TGroupsUpdate& update);
    // keepItems: a worker let go may still hold items, so none is freed.
    void OnEndedScan(bool keepItems = false);
    void SetAllPaused();

    int GetItemCount() const;
    void GetTotals(std::int32_t& treated, std::int32_t& items) const;
    // clearObsolete: the copy of an item left without a row holds nothing afterwards. Only a
    // copy that a row was written into is cleared; the others are still as made (zero),
    // and writing them would make the pages of every item's row.
    void LoadItemRows(bool createMissing, bool clearObsolete = false);
    void SetItemsStatus(std::uint8_t status);
    void CollectItems(std::vector<TScanItem*>& list) const;
    static int GetCrcPercent(const TScanItem& item, const TCrcCoverage& rule);
    // Deletes every group, then every share with its items.
    void ClearPool();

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
    // Workers read it while the grid may give the pool a new rule.
    std::atomic<TReferentCriterion> ReferentCriterion{0};
    TScanContext* Scan = nullptr;

private:
    friend class TGroopPoolDevice;
    // An entry of the pool's scan's log.
    void Log(int line, const char* function, const UnicodeString& description, int level,
             const UnicodeString& dump) const;
    std::atomic<std::int64_t> NextTicket{0};
    std::mutex TurnLock;
    std::condition_variable TurnChanged;
    std::int64_t Turn = 0;             // the ticket whose range matches next
    std::set<std::int64_t> EndedEarly; // tickets ended before their turn

    // The grid treats this value like psEnded.
    static constexpr std::int32_t kPoolStateAborted = 5;
};

// The any-file order: by the key, descending; exact on the lower-case name parts.
int CompareAnyFileItems(const TScanItem& item1, const TScanItem& item2);

} // namespace nsScan
