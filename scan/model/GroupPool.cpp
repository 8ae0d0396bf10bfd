#include "scan/model/GroupPool.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "scan/model/Device.h"

#include <QFile>

#include <algorithm>
#include <unordered_set>

namespace nsScan {

namespace {

constexpr int kLineBadDeviceIndex = 118;
constexpr int kLineChangedDuringScan = 548;
constexpr int kLineEnded = 546;
constexpr int kLineNeverHandedOut = 547;

} // namespace

void TGroupPool::Log(int line, const char* function, const UnicodeString& description, int level,
                     const UnicodeString& dump) const {
    if (Scan && Scan->Env.Log)
        Scan->Env.Log->Log("ScanGroup", line, function, description, level, dump, -1, false);
}

TGroupPool::TGroupPool(TMediaType poolType, const TDeviceList* devices)
    : Groups(std::make_unique<TGroup_GroupItems>(this)), PoolType(poolType) {
    for (int i = 0; devices && i < devices->GetDeviceCount(); ++i) {
        const TDevice* device = devices->GetDeviceAt(i);
        AddDevice(QString::number(i) + "-" + device->GetDevicePathsText(), device->GetMaxThreads(poolType));
    }
}

TGroupPool::~TGroupPool() {
    ClearPool();
}

void TGroupPool::ClearPool() {
    Groups->Clear();
    Devices.clear();
}

// A budget of 0 or less from the settings would refuse every worker.
TGroopPoolDevice* TGroupPool::AddDevice(UnicodeString name, std::int32_t budget) {
    Devices.push_back(std::make_unique<TGroopPoolDevice>(std::move(name), this, std::max(budget, 1)));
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

// Each group remembers what the scan's counters hold of it, and a merge adds
// only the difference: a member that another worker added before the group's
// creator merged is counted once, by whichever merge comes first.
namespace {

// Under the group's lock: what the counters lack of the group; marks it counted.
void SettleGroup(TGroupItems& group, std::int32_t& count, std::int64_t& volume) {
    TGroupItems::TLockGuard guard(group, true);
    const std::int32_t members = group.Count() - 1;
    count += members - group.CountedMembers;
    volume += group.DuplVolume - group.CountedVolume;
    group.CountedMembers = members;
    group.CountedVolume = group.DuplVolume;
}

} // namespace

void TGroupPool::MergeUpdate(TGroupsUpdate& update) {
    std::int32_t count = 0;
    std::int64_t volume = 0;
    std::unordered_set<TGroupItems*> settled;
    const auto settle = [&](TGroupItems* group) {
        if (settled.insert(group).second) SettleGroup(*group, count, volume);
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

// The group's lock and the counter lock are never held together.
void TGroupPool::SettleCounters(TGroupItems& group) {
    std::int32_t count = 0;
    std::int64_t volume = 0;
    SettleGroup(group, count, volume);
    if (count != 0 || volume != 0) Scan->AddDuplicates(count, volume);
}

void TGroupPool::RecheckUpdate(TGroupsUpdate& update) {
    std::vector<TScanItem*> brought;
    for (TGroupItems* group : update.NewGroups) {
        TGroupItems::TLockGuard guard(*group, true);
        brought.insert(brought.end(), group->Items.begin(), group->Items.end());
    }
    brought.insert(brought.end(), update.JoinedItems.begin(), update.JoinedItems.end());
    std::vector<TScanItem*> changed;
    for (TScanItem* item : brought)
        if (LookAgain(*item)) changed.push_back(item);
    if (!changed.empty()) {
        // A media worker matches under Lock: no match reads a group while it shrinks.
        std::lock_guard<std::mutex> guard(Lock);
        for (TScanItem* item : changed) {
            Log(kLineChangedDuringScan, "RecheckUpdate",
                "File changed during the scan, left out of its group", llWarning,
                "Filename=" + QFile::decodeName(GetFilePath(item->File)));
            if (item->Group) item->Group->RemoveFromGroup(item, true);
        }
    }
    for (TScanItem* item : changed) {
        item->MakeRowObsolete();
        item->SetStatus(isExcludedThisScan);
    }
    std::erase_if(update.JoinedItems, [](const TScanItem* item) { return !item->Group; });
    for (TScanItem* item : update.JoinedItems) {
        TGroupItems* group = item->Group;
        TGroupItems::TLockGuard guard(*group, true);
        if (group->Withheld && group->Count() > 1) {
            group->Withheld = false;
            update.AddNewGroup(group);
        }
    }
    std::erase_if(update.JoinedItems, [&](const TScanItem* item) { return update.HasNewGroup(item->Group); });
    std::erase_if(update.NewGroups, [](TGroupItems* group) {
        TGroupItems::TLockGuard guard(*group, true);
        group->Withheld = group->Count() < 2;
        return group->Withheld;
    });
}

// On the thread of the last worker, under the scan's pool-state lock.
void TGroupPool::OnEndedScan(bool keepItems) {
    const std::int32_t previous = State.exchange(psEnded, std::memory_order_acq_rel);
    int freed = 0, remaining = 0;
    for (const auto& share : Devices) {
        if (!keepItems) freed += share->FreeUngrouped();
        remaining += share->Remaining();
    }
    const QString pool = QString::number(PoolType);
    if (remaining > 0 && previous != psAborting)
        Log(kLineNeverHandedOut, "OnEndedScan", "GP(" + pool + ") Items never analysed", llWarning,
            QString::number(remaining));
    Log(kLineEnded, "OnEndedScan", "GP(" + pool + ") Deleted useless items", llInfo,
        QString::number(freed) + "/" + QString::number(GetItemCount()));
    Scan->RunNextScanFile(psEnded);
}

void TGroupPool::SetAllPaused() {
    State.store(psAllPaused, std::memory_order_release);
    Scan->RunNextScanFile(psAllPaused);
}

int TGroupPool::GetItemCount() const {
    int count = 0;
    for (const auto& share : Devices)
        count += static_cast<int>(share->Items.size());
    return count;
}

void TGroupPool::GetTotals(std::int32_t& treated, std::int32_t& items) const {
    for (const auto& share : Devices) {
        treated += share->Treated.load(std::memory_order_relaxed);
        items += static_cast<std::int32_t>(share->Items.size());
    }
}

void TGroupPool::LoadItemRows(bool createMissing, bool clearObsolete) {
    for (const auto& share : Devices) {
        for (const auto& item : share->Items) {
            if (!item) continue;
            bool written = item->LoadRow();
            if (createMissing && item->RowId == 0) {
                written = true; // CreateRow fills the copy
                if (!item->CreateRow(false)) item->LoadRow();
            }
            if (clearObsolete && written && item->RowId == 0)
                item->Row = TDBTFRow{}; // an obsolete row's values
        }
    }
}

void TGroupPool::SetItemsStatus(std::uint8_t status) {
    for (const auto& share : Devices)
        for (const auto& item : share->Items)
            if (item) item->SetStatus(status);
}

void TGroupPool::CollectItems(std::vector<TScanItem*>& list) const {
    for (const auto& share : Devices)
        for (const auto& item : share->Items)
            list.push_back(item.get());
}

// A name without an extension matches no listed extension (every list holds "|").
int TGroupPool::GetCrcPercent(const TScanItem& item, const TCrcCoverage& rule) {
    constexpr int kWhole = 100;
    if (rule.Coverage100 == kWhole) return kWhole;
    if (item.File.FindSize < static_cast<std::uint64_t>(static_cast<std::int64_t>(rule.Threshold)))
        return kWhole;
    if (rule.ListExt.isEmpty()) return kWhole;
    const UnicodeString extension = TFileExtType::ExtensionOf(item.File.Name);
    const bool listed = !extension.isEmpty() && rule.ListExt.contains(extension + "|");
    if (rule.ListExt.startsWith('-')) return listed ? kWhole : rule.Coverage100;
    if (rule.ListExt.startsWith('+')) return listed ? rule.Coverage100 : kWhole;
    return kWhole;
}

TGroopPoolDevice::TGroopPoolDevice(UnicodeString name, TGroupPool* owner, std::int32_t budget)
    : Name(std::move(name)), Budget(budget), Owner(owner) {}

TGroopPoolDevice::~TGroopPoolDevice() = default;

// An item that left a group (its file changed) stays: the view may have met it there.
int TGroopPoolDevice::FreeUngrouped() {
    int freed = 0;
    for (std::unique_ptr<TScanItem>& item : Items) {
        if (item && !item->Group && !item->DisplayInfo) {
            item.reset();
            ++freed;
        }
    }
    return freed;
}

int TGroopPoolDevice::Remaining() const {
    return static_cast<int>(Items.size()) - 1 - LastIndex;
}

} // namespace nsScan
