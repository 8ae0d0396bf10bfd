// Groups of duplicates: TGroupItems, the list of a pool's groups
// TGroup_GroupItems, and TGroupsUpdate, the result of one work range.
//
// A group is a list of scan items whose member 0 is the master file, the copy
// the user is meant to keep. DuplVolume is always the sum of the listed sizes
// of members 1 to the last. The grid and the master-file rules reorder the
// members; a member leaves only when its file changed before the group was
// handed to the view. The group points to its items; their shares
// own them.
//
// Each group has a spin lock. Every operation that says "lock" takes it through
// TLockGuard unless its pool's work has ended (then only the GUI thread touches
// groups); an operation called inside another's lock passes lock = false. The
// sub-group test of AddToGroup may read files: it runs before the lock is
// taken, on a snapshot of the members. When it throws, the group is as it was
// and the item points to none; a group whose making throws is pointed to by
// neither item.
//
// A range's matching may put those tests off (TDeferredSubGroups): it then makes
// every group of the range without reading a file, and the tests run after it,
// in the order the members joined, each on the members that were there when its
// item joined. A test that never returns then leaves the range's groups whole.
#pragma once

#include "platform/Sync.h"
#include "scan/model/ScanParams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nsScan {

class TGroupPool;
class TScanItem;

// True when the challenger should replace the master under the criterion.
// Strict: on equality the master stays. The challenger's pool type decides.
bool BeatsMaster(TReferentCriterion criterion, const TScanItem& challenger, const TScanItem& master);

class TGroupItems {
public:
    // The first item becomes member 0.
    TGroupItems(TGroupPool* pool, TScanItem* first, TScanItem* second);
    TGroupItems(const TGroupItems&) = delete;
    TGroupItems& operator=(const TGroupItems&) = delete;

    // Takes the group's lock when asked and while the pool works; whether it
    // did is its own business, so it never clears another thread's lock.
    class TLockGuard {
    public:
        TLockGuard(TGroupItems& group, bool lock);
        ~TLockGuard();
        TLockGuard(const TLockGuard&) = delete;
        TLockGuard& operator=(const TLockGuard&) = delete;

    private:
        std::unique_lock<TSpinLock> Guard; // owns the lock only when this guard took it
    };

    void AddToGroup(TScanItem* item, bool lock);
    // The item leaves the group (the next member becomes master when it was); its Group is null.
    void RemoveFromGroup(TScanItem* item, bool lock);
    void SortGroup();
    TScanItem* SetReferent(TScanItem* item, bool lock);
    // True, and nothing changes, for an index out of range or equal indexes.
    bool MoveItem(int from, int to, bool lock);
    TScanItem* UpdateReferent();
    TScanItem* ChooseReferent(TScanItem* item, bool lock);
    int CountMarked(bool lock);
    int CountMarkedAlive(bool includeGone);

    // Unlocked steps, for use inside the operations above or on an ended pool.
    void Exchange(int i, int j);
    std::pair<int, int> GetSubGroupRange(TScanItem* item) const;
    void MoveBlock(int first, int last, int dest);

    int Count() const { return static_cast<int>(Items.size()); }
    TScanItem* Item(int i) const { return Items[static_cast<std::size_t>(i)]; }
    int IndexOf(const TScanItem* item) const;

    std::vector<TScanItem*> Items;
    std::int32_t SubGroupCounter = 0;
    std::int64_t DuplVolume = 0;
    std::uint8_t Hidden = 0;
    TGroupPool* Pool;
    // What the scan's counters already hold of this group (MergeUpdate).
    std::int32_t CountedMembers = 0;
    std::int64_t CountedVolume = 0;
    // Kept from the view when a change left it one member; a member that joins later brings it in.
    bool Withheld = false;

private:
    friend class TDeferredSubGroups;
    // Keeps DuplVolume = total - size(member 0) after member 0 changed from oldMaster.
    void MasterChanged(const TScanItem* oldMaster);
    TScanItem* FirstEqualMember(TScanItem* item, const std::vector<TScanItem*>& members);
    // Under the lock: the item, a member listed after member 0, takes the sub-group of equal (a member)
    // and, when the scan regroups, its place right after that sub-group.
    void JoinSubGroup(TScanItem* item, TScanItem* equal);
    void Insert(int index, TScanItem* item);

    TSpinLock Lock;
};

// While one is alive on a thread, the sub-group tests of the members that join groups there wait
// for Run (a range's matching, which then reads no file). Run may read files and throw; the tests
// after the one that threw do not run, and their members stay in no sub-group.
class TDeferredSubGroups {
public:
    TDeferredSubGroups();
    ~TDeferredSubGroups();
    TDeferredSubGroups(const TDeferredSubGroups&) = delete;
    TDeferredSubGroups& operator=(const TDeferredSubGroups&) = delete;

    // Adds the test of item, joining group with those members before it; false when none is alive.
    static bool Defer(TGroupItems& group, TScanItem* item, std::vector<TScanItem*> members);
    // The tests in the order their members joined; an item that left its group meanwhile is skipped.
    void Run();

private:
    struct TJoin {
        TGroupItems* Group;
        TScanItem* Item;
        std::vector<TScanItem*> Members;
    };
    std::vector<TJoin> Joins;
    TDeferredSubGroups* Previous;
};

// The groups of one pool; owns them.
class TGroup_GroupItems {
public:
    explicit TGroup_GroupItems(TGroupPool* pool) : Pool(pool) {}

    // The any-file pools switch it on: their workers add groups without the pool's Lock.
    void SetLocking(bool on);
    void Add(std::unique_ptr<TGroupItems> group);
    void Clear();
    // Reorders the groups; only when no worker of the pool is left.
    void SortBy(const std::function<bool(const TGroupItems&, const TGroupItems&)>& before);
    int Count() const { return static_cast<int>(Items.size()); }
    TGroupItems* At(int i) const { return Items[static_cast<std::size_t>(i)].get(); }

    TGroupPool* Pool;

private:
    std::unique_ptr<TSpinLock> ListLock;
    std::vector<std::unique_ptr<TGroupItems>> Items;
};

// The result of one work range, from the worker to the GUI thread.
struct TGroupsUpdate {
    void Init(std::int8_t poolType);
    void AddNewGroup(TGroupItems* group) { NewGroups.push_back(group); }
    void AddJoinedItem(TScanItem* item) { JoinedItems.push_back(item); }
    bool HasNewGroup(const TGroupItems* group) const;
    bool IsEmpty() const { return NewGroups.empty() && JoinedItems.empty(); }
    void Clear();

    std::vector<TGroupItems*> NewGroups;
    std::vector<TScanItem*> JoinedItems;
    std::int8_t PoolType = 0;
};

} // namespace nsScan
