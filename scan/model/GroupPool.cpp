#include "scan/model/GroupPool.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"

#include <unordered_set>

namespace nsScan {

namespace {

constexpr int kLineBadDeviceIndex = 118;

} // namespace

TGroopPoolDevice::TGroopPoolDevice(UnicodeString name, TGroupPool* owner, std::int32_t budget)
    : Name(std::move(name)), Budget(budget), Owner(owner) {}

TGroopPoolDevice::~TGroopPoolDevice() = default;

int TGroopPoolDevice::FreeUngrouped() {
    int freed = 0;
    for (std::unique_ptr<TScanItem>& item : Items) {
        if (item && !item->Group) {
            item.reset();
            ++freed;
        }
    }
    return freed;
}

TGroupPool::TGroupPool(TMediaType poolType)
    : Groups(std::make_unique<TGroup_GroupItems>(this)), PoolType(poolType) {}

TGroupPool::~TGroupPool() {
    ClearPool();
}

void TGroupPool::ClearPool() {
    Groups->Clear();
    Devices.clear();
}

TGroopPoolDevice* TGroupPool::AddDevice(UnicodeString name, std::int32_t budget) {
    Devices.push_back(std::make_unique<TGroopPoolDevice>(std::move(name), this, budget));
    return Devices.back().get();
}

TScanItem* TGroupPool::AddItem(int deviceIndex, const TFoundFile& found) {
    if (deviceIndex < 0 || deviceIndex >= static_cast<int>(Devices.size()))
        throw ExceptionEx("ScanGroup", kLineBadDeviceIndex, "AddItem",
                          QString("List index out of bounds (%1)").arg(deviceIndex), llError, "", -1);
    TGroopPoolDevice* share = Devices[static_cast<std::size_t>(deviceIndex)].get();
    share->Items.push_back(std::make_unique<TScanItem>(share, found));
    return share->Items.back().get();
}

TGroupItems* TGroupPool::NewGroup(TScanItem* first, TScanItem* second) {
    auto group = std::make_unique<TGroupItems>(this, first, second);
    TGroupItems* made = group.get();
    Groups->Add(std::move(group));
    return made;
}

int TGroupPool::GetItemCount() const {
    int count = 0;
    for (const auto& share : Devices)
        count += static_cast<int>(share->Items.size());
    return count;
}

// Each group remembers what the scan's counters hold of it, and a merge adds
// only the difference: a member that another worker added before the group's
// creator merged is counted once, by whichever merge comes first.
void TGroupPool::MergeUpdate(TGroupsUpdate& update) {
    std::int32_t count = 0;
    std::int64_t volume = 0;
    std::unordered_set<TGroupItems*> settled;
    const auto settle = [&](TGroupItems* group) {
        if (!settled.insert(group).second) return;
        TGroupItems::TLockGuard guard(*group, true);
        const std::int32_t members = group->Count() - 1;
        count += members - group->CountedMembers;
        volume += group->DuplVolume - group->CountedVolume;
        group->CountedMembers = members;
        group->CountedVolume = group->DuplVolume;
    };
    for (TGroupItems* group : update.NewGroups) {
        group->UpdateReferent();
        settle(group);
    }
    const bool challenge = !Scan->Criteria.ExactContent;
    for (TScanItem* item : update.JoinedItems)
        if (challenge) item->Group->ChooseReferent(item, true);
    for (TScanItem* item : update.JoinedItems)
        settle(item->Group);
    Scan->AddDuplicates(count, volume);
}

} // namespace nsScan
