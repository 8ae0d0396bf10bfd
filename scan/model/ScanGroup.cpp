/*
 * Keeps groups of duplicates in order. A group's vector holds member 0, the master, and then its
 * duplicates. Every step that reorders members passes the old master to MasterChanged, which keeps
 * DuplVolume equal to the sizes of all non-master members. AddToGroup runs the sub-group test
 * outside the lock on a copy of the members, or hands the test to the thread's TDeferredSubGroups
 * for later. JoinSubGroup numbers the sub-group and may move the item beside it, while BeatsMaster
 * decides when a member replaces the master.
 */
#include "scan/model/ScanGroup.h"

#include "scan/model/GroupPool.h"
#include "scan/model/ScanItem.h"

#include <algorithm>

namespace nsScan {

namespace {

// Width and height are read as unsigned 16-bit values before they are multiplied, so 65535 x 65535
// gives 4294836225, which still fits in 32 bits.
std::uint32_t PixelCount(const TScanItem& item) {
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(item.Row.Width)) *
           static_cast<std::uint16_t>(item.Row.Height);
}

std::uint32_t RateOf(const TScanItem& item) {
    return static_cast<std::uint32_t>(item.Row.Rate);
}

// "The best quality": more channels, then a higher rate, then a higher bit rate
// for audio; more pixels, then a higher bit rate for images and videos.
bool BetterQuality(const TScanItem& challenger, const TScanItem& master) {
    // Only the challenger's pool type picks the rule; any other pool type never beats the master.
    if (challenger.PoolType == mtAudio) {
        if (challenger.Row.Channels != master.Row.Channels)
            return challenger.Row.Channels > master.Row.Channels;
        if (RateOf(challenger) != RateOf(master)) return RateOf(challenger) > RateOf(master);
        // Equal channels and rate fall through to bit rate. Every comparison is strict, so a full
        // tie keeps the master.
        return challenger.GetBitRate() > master.GetBitRate();
    }
    if (challenger.PoolType == mtImage || challenger.PoolType == mtVideo) {
        if (PixelCount(challenger) != PixelCount(master)) return PixelCount(challenger) > PixelCount(master);
        return challenger.GetBitRate() > master.GetBitRate();
    }
    return false;
}

// "The largest resolution" or "the highest rate"; reversed for a smaller one.
bool BetterResolutionOrRate(const TScanItem& challenger, const TScanItem& master, bool reversed) {
    std::uint32_t a = 0, b = 0;
    // Video and audio compare rates, and images compare pixel counts. Equal values return false
    // either way, so the master stays.
    if (challenger.PoolType == mtVideo || challenger.PoolType == mtAudio) {
        a = RateOf(challenger);
        b = RateOf(master);
    } else if (challenger.PoolType == mtImage) {
        a = PixelCount(challenger);
        b = PixelCount(master);
    } else {
        return false;
    }
    return reversed ? a < b : a > b;
}

// FindSize is the size that DuplVolume sums.
std::int64_t SizeOf(const TScanItem* item) {
    return static_cast<std::int64_t>(item->File.FindSize);
}

} // namespace

// The criteria come in pairs: 1 prefers an older last-write time and -1 a newer one, 2 a smaller
// size and -2 a larger one, 4 and -4 a larger or smaller resolution or rate, and 5 and -5 a longer
// or shorter duration.
bool BeatsMaster(TReferentCriterion criterion, const TScanItem& challenger, const TScanItem& master) {
    const TItemFile& a = challenger.File;
    const TItemFile& b = master.File;
    switch (criterion) {
    case 1:
        return a.LastWriteTime < b.LastWriteTime;
    case -1:
        return a.LastWriteTime > b.LastWriteTime;
    case 2:
        return a.FindSize < b.FindSize;
    case -2:
        return a.FindSize > b.FindSize;
    case 3:
        return BetterQuality(challenger, master);
    case 4:
        return BetterResolutionOrRate(challenger, master, false);
    case -4:
        return BetterResolutionOrRate(challenger, master, true);
    case 5:
        return challenger.Row.DurationMs > master.Row.DurationMs;
    case -5:
        return challenger.Row.DurationMs < master.Row.DurationMs;
    default:
        return false; // 0 none; -3 has no settled meaning
    }
}

// When lock is false or the pool's work has ended, the unique_lock is built deferred: it owns
// nothing and releases nothing.
TGroupItems::TLockGuard::TLockGuard(TGroupItems& group, bool lock)
    : Guard(lock && !group.Pool->WorkEnded() ? std::unique_lock<TSpinLock>(group.Lock)
                                             : std::unique_lock<TSpinLock>(group.Lock, std::defer_lock)) {}

TGroupItems::TLockGuard::~TLockGuard() = default;

// The second member's sub-group test may read files and throw (a worker let go in that read): the group
// then dies with the throw, so no member may be left pointing at it.
TGroupItems::TGroupItems(TGroupPool* pool, TScanItem* first, TScanItem* second) : Pool(pool) {
    // The first AddToGroup finds the group empty and adds no size; the second adds its own. A new
    // group's DuplVolume is therefore the second file's size.
    try {
        AddToGroup(first, false);
        AddToGroup(second, false);
    } catch (...) {
        // The first item already points here when the second item's test throws. The second item's
        // Group is set only after its test, but both are checked.
        for (TScanItem* item : {first, second})
            if (item->Group == this) item->Group = nullptr;
        throw;
    }
}

int TGroupItems::IndexOf(const TScanItem* item) const {
    const auto found = std::find(Items.begin(), Items.end(), item);
    return found == Items.end() ? -1 : static_cast<int>(found - Items.begin());
}

// When master A (size 10) gives way to B (size 4), A enters the sum and B leaves it, so DuplVolume
// grows by 10 - 4 = 6. An empty group or an unchanged master changes nothing.
void TGroupItems::MasterChanged(const TScanItem* oldMaster) {
    if (Items.empty() || Items.front() == oldMaster) return;
    DuplVolume += SizeOf(oldMaster) - SizeOf(Items.front());
}

void TGroupItems::Insert(int index, TScanItem* item) {
    Items.insert(Items.begin() + index, item);
}

// A non-master leaves the sum with its own size. When the master leaves, the next member becomes
// master and its size leaves the sum instead. When the last member leaves, nothing changes, and an
// item not in the list keeps its Group.
void TGroupItems::RemoveFromGroup(TScanItem* item, bool lock) {
    TLockGuard guard(*this, lock);
    const int index = IndexOf(item);
    if (index < 0) return;
    Items.erase(Items.begin() + index);
    item->Group = nullptr;
    if (index > 0)
        DuplVolume -= SizeOf(item);
    else if (!Items.empty())
        DuplVolume -= SizeOf(Items.front());
}

namespace {

// This is the innermost live deferral on this thread; each deferral keeps the one it hid in
// Previous, so they nest like a stack.
thread_local TDeferredSubGroups* DeferredSubGroups = nullptr;

} // namespace

// The sub-group test may read both files, so it runs on a snapshot of the
// members taken under the lock and released before any comparison.
TScanItem* TGroupItems::FirstEqualMember(TScanItem* item, const std::vector<TScanItem*>& members) {
    // The item itself is skipped, and the first member in snapshot order that the test matches
    // under the item's CRC percentage wins.
    for (TScanItem* member : members)
        if (member != item && TScanItem::SameSubGroup(*item, *member, item->DisplayInfo->CrcPercent))
            return member;
    return nullptr;
}

void TGroupItems::AddToGroup(TScanItem* item, bool lock) {
    // DisplayInfo must exist before the test and JoinSubGroup read it.
    item->InitDisplayInfo();
    TScanItem* equal = nullptr;
    if (Pool->IdentifySubGroups) {
        std::vector<TScanItem*> members;
        {
            TLockGuard guard(*this, lock);
            members = Items;
        }
        // A first member has nothing to compare with, so it is never deferred. Otherwise a live
        // deferral keeps the snapshot, and equal stays null until its Run.
        const bool deferred = !members.empty() && TDeferredSubGroups::Defer(*this, item, members);
        if (!deferred) equal = FirstEqualMember(item, members);
    }
    // Other threads may add members between the snapshot and this point. The item still lands at
    // the end, but its test covered only the snapshot.
    TLockGuard guard(*this, lock);
    item->Group = this;
    if (Items.empty()) {
        Items.push_back(item);
        return;
    }
    // Only the first member stays out of the sum; every later one is a non-master.
    DuplVolume += SizeOf(item);
    Items.push_back(item);
    if (equal) JoinSubGroup(item, equal);
}

void TGroupItems::JoinSubGroup(TScanItem* item, TScanItem* equal) {
    const int at = IndexOf(item);
    // Nothing happens when the item is master or has left, or when equal has left since the
    // snapshot was taken.
    if (at <= 0 || IndexOf(equal) < 0) return;
    std::int16_t& number = equal->DisplayInfo->SubGroup;
    // The first pair found equal takes the next counter value, and later items equal to any of its
    // members share that number.
    if (number == TItemDisplayInfo::kNoSubGroup) number = static_cast<std::int16_t>(SubGroupCounter++);
    item->DisplayInfo->SubGroup = number;
    // Without auto-regroup, the item keeps its place at the end and only carries the number.
    if (!Pool->Scan->Params.IdentifySubGroupsAutoRegroup) return;
    // The item is taken out first so the run after equal is measured without it. Adding Z, equal
    // to A, to [M, A(0), B, C(0)] walks only A's contiguous run and gives [M, A, Z, B, C]. Member
    // 0 never moves here, so no MasterChanged call is needed.
    Items.erase(Items.begin() + at);
    int last = IndexOf(equal);
    while (last + 1 < Count() && Item(last + 1)->DisplayInfo->SubGroup == number)
        ++last;
    Insert(last + 1, item);
}

// Becomes this thread's current deferral and remembers the one it hid.
TDeferredSubGroups::TDeferredSubGroups() : Previous(DeferredSubGroups) {
    DeferredSubGroups = this;
}

TDeferredSubGroups::~TDeferredSubGroups() {
    // Restores the hidden deferral only while this one is still current; after Run has popped it,
    // nothing changes.
    if (DeferredSubGroups == this) DeferredSubGroups = Previous;
}

// The snapshot is taken by value and moved into the join, which owns it until Run.
bool TDeferredSubGroups::Defer(TGroupItems& group, TScanItem* item, std::vector<TScanItem*> members) {
    if (!DeferredSubGroups) return false;
    DeferredSubGroups->Joins.push_back({&group, item, std::move(members)});
    return true;
}

void TDeferredSubGroups::Run() {
    // A member that joins a group during the tests is tested at once.
    if (DeferredSubGroups == this) DeferredSubGroups = Previous;
    // Run already popped this deferral, so no test can add to Joins while the loop reads them;
    // Clear leaves the moved-from vector empty.
    std::vector<TJoin> joins = std::move(Joins);
    Joins.clear();
    for (TJoin& join : joins) {
        // An item that left its group, or moved to another, since it joined is skipped.
        if (join.Item->Group != join.Group) continue;
        TScanItem* equal = join.Group->FirstEqualMember(join.Item, join.Members);
        if (!equal) continue;
        // The test ran without the lock because it may read files. The lock is taken only to join,
        // and membership is checked again under it.
        TGroupItems::TLockGuard guard(*join.Group, true);
        if (join.Item->Group == join.Group) join.Group->JoinSubGroup(join.Item, equal);
    }
}

// Members that share a number keep their current order, so the result is the same on every run.
void TGroupItems::SortGroup() {
    // Members are stable-sorted by ascending sub-group number, and MasterChanged then corrects the
    // volume for the new member 0.
    if (!Pool->IdentifySubGroups) return;
    TLockGuard guard(*this, true);
    const bool anyNumbered = std::any_of(Items.begin(), Items.end(), [](const TScanItem* m) {
        return m->DisplayInfo->SubGroup != TItemDisplayInfo::kNoSubGroup;
    });
    if (!anyNumbered) return;
    TScanItem* oldMaster = Items.front();
    std::stable_sort(Items.begin(), Items.end(), [](const TScanItem* a, const TScanItem* b) {
        return a->DisplayInfo->SubGroup < b->DisplayInfo->SubGroup;
    });
    MasterChanged(oldMaster);
    // With a referent criterion, the old master's sub-group block moves to the front and the old
    // master returns to index 0, so sorting leaves the master unchanged.
    if (Pool->ReferentCriterion == 0) return;
    const auto [first, last] = GetSubGroupRange(oldMaster);
    MoveBlock(first, last, 0);
    if (Items.front() != oldMaster) Exchange(0, IndexOf(oldMaster));
}

// Returns the master from before the exchange. When the item already is master, Exchange(0, 0)
// does nothing and the item itself is returned.
TScanItem* TGroupItems::SetReferent(TScanItem* item, bool lock) {
    TLockGuard guard(*this, lock);
    TScanItem* oldMaster = Items.front();
    const int index = IndexOf(item);
    if (index < 0) return nullptr; // not a member: nothing to exchange
    Exchange(0, index);
    return oldMaster;
}

// Returns false only when a move happened, and the indexes are checked against Count under the
// lock. Moving 2 to 0 in [M, A, B] gives [B, M, A], and the volume gains size(M) - size(B).
bool TGroupItems::MoveItem(int from, int to, bool lock) {
    if (from < 0 || to < 0 || from == to) return true;
    TLockGuard guard(*this, lock);
    if (from >= Count() || to >= Count()) return true;
    TScanItem* oldMaster = Items.front();
    TScanItem* moved = Item(from);
    Items.erase(Items.begin() + from);
    Insert(to, moved);
    MasterChanged(oldMaster);
    return false;
}

// Returns the master the item replaced, or null when the criterion is 0, the item is already
// master or it does not beat the master.
TScanItem* TGroupItems::ChooseReferent(TScanItem* item, bool lock) {
    const TReferentCriterion criterion = Pool->GetReferentCriterion();
    if (criterion == 0) return nullptr;
    TLockGuard guard(*this, lock);
    TScanItem* master = Items.front();
    if (item == master || !BeatsMaster(criterion, *item, *master)) return nullptr;
    Exchange(0, IndexOf(item));
    return master;
}

// When the master is shown as deleted, the first live member takes its place and the deleted
// master is returned. Each later live member is then offered to ChooseReferent in index order, but
// masters that it replaces are not returned.
TScanItem* TGroupItems::UpdateReferent() {
    if (Pool->GetReferentCriterion() == 0) return nullptr;
    TLockGuard guard(*this, true);
    TScanItem* result = nullptr;
    const auto deleted = [](const TScanItem* m) { return m->DisplayInfo->DisplayState == kDisplayDeleted; };
    if (deleted(Items.front()) && Count() >= 2) {
        const auto live =
            std::find_if(Items.begin() + 1, Items.end(), [&](const TScanItem* m) { return !deleted(m); });
        if (live != Items.end()) {
            result = Items.front();
            Exchange(0, static_cast<int>(live - Items.begin()));
        }
    }
    for (int i = 1; i < Count(); ++i)
        if (!deleted(Item(i))) ChooseReferent(Item(i), false);
    return result;
}

// Counts members whose Selected is non-zero, whatever their display state.
int TGroupItems::CountMarked(bool lock) {
    TLockGuard guard(*this, lock);
    return static_cast<int>(std::count_if(Items.begin(), Items.end(),
                                          [](const TScanItem* m) { return m->DisplayInfo->Selected != 0; }));
}

// With includeGone false, members shown as deleted or moved are left out.
int TGroupItems::CountMarkedAlive(bool includeGone) {
    TLockGuard guard(*this, true);
    return static_cast<int>(std::count_if(Items.begin(), Items.end(), [&](const TScanItem* m) {
        const TItemDisplayInfo& info = *m->DisplayInfo;
        const bool gone = info.DisplayState == kDisplayDeleted || info.DisplayState == kDisplayMoved;
        return info.Selected != 0 && (includeGone || !gone);
    }));
}

// A swap that touches index 0 moves sizes in and out of the volume; a swap between two non-masters
// changes nothing.
void TGroupItems::Exchange(int i, int j) {
    if (i == j) return;
    TScanItem* oldMaster = Items.front();
    std::swap(Items[static_cast<std::size_t>(i)], Items[static_cast<std::size_t>(j)]);
    MasterChanged(oldMaster);
}

// Widens from the item's index to the contiguous run with the same number. An item without a
// sub-group gets only its own index.
std::pair<int, int> TGroupItems::GetSubGroupRange(TScanItem* item) const {
    const int p = IndexOf(item);
    int first = p, last = p;
    const std::int16_t number = item->DisplayInfo->SubGroup;
    if (number == TItemDisplayInfo::kNoSubGroup) return {first, last};
    while (first > 0 && Item(first - 1)->DisplayInfo->SubGroup == number)
        --first;
    while (last + 1 < Count() && Item(last + 1)->DisplayInfo->SubGroup == number)
        ++last;
    return {first, last};
}

// dest indexes the list after the block is removed, so MoveBlock(2, 3, 0) on [M, A, B, C] gives
// [B, C, M, A] with B as master.
void TGroupItems::MoveBlock(int first, int last, int dest) {
    if (first == dest) return;
    TScanItem* oldMaster = Items.front();
    const std::vector<TScanItem*> block(Items.begin() + first, Items.begin() + last + 1);
    Items.erase(Items.begin() + first, Items.begin() + last + 1);
    Items.insert(Items.begin() + dest, block.begin(), block.end());
    MasterChanged(oldMaster);
}

// Turning locking on twice keeps the same lock; turning it off frees the lock, and Add then pushes
// without one.
void TGroup_GroupItems::SetLocking(bool on) {
    if (on && !ListLock) ListLock = std::make_unique<TSpinLock>();
    if (!on) ListLock.reset();
}

// Once the workers are gone: nothing else reads the list.
void TGroup_GroupItems::SortBy(const std::function<bool(const TGroupItems&, const TGroupItems&)>& before) {
    // The sort is stable, so groups that compare equal under before keep the order they were added
    // in.
    std::stable_sort(Items.begin(), Items.end(),
                     [&](const auto& a, const auto& b) { return before(*a, *b); });
}

void TGroup_GroupItems::Add(std::unique_ptr<TGroupItems> group) {
    if (!ListLock) {
        Items.push_back(std::move(group));
        return;
    }
    TSpinGuard guard(*ListLock);
    Items.push_back(std::move(group));
}

// Destroys every owned group; the items' Group pointers are not touched here.
void TGroup_GroupItems::Clear() {
    Items.clear();
}

// Empties both lists and sets the pool type for a new range.
void TGroupsUpdate::Init(std::int8_t poolType) {
    NewGroups.clear();
    JoinedItems.clear();
    PoolType = poolType;
}

bool TGroupsUpdate::HasNewGroup(const TGroupItems* group) const {
    return std::find(NewGroups.begin(), NewGroups.end(), group) != NewGroups.end();
}

void TGroupsUpdate::Clear() {
    NewGroups.clear();
    JoinedItems.clear();
}

} // namespace nsScan
