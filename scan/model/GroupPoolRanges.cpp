// The hand-out of work ranges: media pools cut a share's items by count and
// bytes; any-file pools cut runs of neighbours with equal sort keys.
#include "scan/model/GroupPool.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace nsScan {

namespace {

struct TMediaCut {
    std::int32_t Items;  // most items per range
    std::uint64_t Bytes; // the range's listed sizes stay below this
};

// By pool type: any file (not cut this way), image, video, audio.
constexpr std::array<TMediaCut, 4> kMediaCuts = {{
    {1, 1},
    {20, 100000000},
    {1, 1000000000},
    {15, 80000000},
}};

// Items per any-file range when contents are compared, by the size of a run's first item.
struct TRunLimit {
    std::uint64_t UpTo;
    std::int32_t Items;
};
constexpr std::array<TRunLimit, 5> kAnyFileRunLimits = {{
    {1024, 150},
    {1048576, 100},
    {10485760, 50},
    {104857600, 10},
    {9223372036854775807ull, 2},
}};
constexpr std::int32_t kPropertyRunLimit = 150;

std::int32_t AnyFileRunLimit(std::uint64_t size) {
    for (const TRunLimit& limit : kAnyFileRunLimits)
        if (size <= limit.UpTo) return limit.Items;
    return kAnyFileRunLimits.back().Items;
}

void Clear(TWorkRange& range) {
    range = TWorkRange{};
}

void Clear(TWorkRangeX& range) {
    range.Runs.clear();
    range.Consumed = 0;
    range.List = nullptr;
    range.Device = nullptr;
}

int CompareTexts(const UnicodeString& a, const UnicodeString& b) {
    return a.compare(b, Qt::CaseSensitive);
}

template <class T> int CompareValues(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

// Descending, so that equal keys lie side by side. The texts are lower case
// already and compare exactly: a case-insensitive order could put a text that
// only folds equal (such as U+017F and "s") between two equal ones.
int CompareAnyFileItems(const TScanItem& item1, const TScanItem& item2) {
    switch (item2.SortKey) {
    case skFileSize:
        return CompareValues(item2.File.RealSize, item1.File.RealSize);
    case skFileDate:
        return CompareValues(item2.File.PackedDate, item1.File.PackedDate);
    case skBaseName:
        return CompareTexts(NamePartsOf(item2.File).BaseName, NamePartsOf(item1.File).BaseName);
    case skNameWithExt:
        return CompareTexts(NamePartsOf(item2.File).LowerName, NamePartsOf(item1.File).LowerName);
    case skExtension:
        return CompareTexts(NamePartsOf(item2.File).Extension, NamePartsOf(item1.File).Extension);
    default:
        return 0;
    }
}

void TWorkRange::CountDone() {
    Device->CountTreated(First + Done, First + Done);
    ++Done;
}

void TGroopPoolDevice::CountTreated(const TScanItem& item) {
    if (item.MarkDone()) Treated.fetch_add(1, std::memory_order_relaxed);
}

void TGroopPoolDevice::CountTreated(std::int32_t first, std::int32_t last) {
    for (std::int32_t i = first; i <= last; ++i)
        if (const TScanItem* item = Items[static_cast<std::size_t>(i)].get()) CountTreated(*item);
}

bool TGroopPoolDevice::Enter(bool fromHere) {
    if (State.load(std::memory_order_relaxed) == kFinished) {
        if (fromHere) Workers.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    if (fromHere) return true;
    if (Workers.load(std::memory_order_relaxed) >= Budget) return false;
    Workers.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void TGroopPoolDevice::TakeRange(TWorkRange& range) {
    if (Items.empty()) {
        State.store(kFinished, std::memory_order_relaxed);
        Clear(range);
        return;
    }
    std::lock_guard<std::mutex> guard(CriticalSection);
    const bool fromHere = range.List == &Items;
    // What the worker counted of its range item by item is in Treated already.
    if (fromHere) CountTreated(range.First + range.Done, range.Last);
    if (!Enter(fromHere)) {
        Clear(range);
        return;
    }
    range.First = LastIndex + 1;
    CutRange();
    range.Last = LastIndex;
    range.List = &Items;
    range.Device = this;
    range.Ticket = Owner->NextTicket.fetch_add(1);
    range.Done = 0;
}

void TGroopPoolDevice::CutRange() {
    const auto count = static_cast<std::int32_t>(Items.size());
    if (LastIndex == count - 1) return;
    const TMediaCut& cut = kMediaCuts[static_cast<std::size_t>(std::clamp<int>(Owner->PoolType, 0, 3))];
    const std::int32_t first = ++LastIndex;
    std::uint64_t sum = Items[static_cast<std::size_t>(first)]->File.FindSize;
    while (LastIndex - first + 1 < cut.Items && LastIndex + 1 < count) {
        sum += Items[static_cast<std::size_t>(LastIndex + 1)]->File.FindSize;
        if (sum >= cut.Bytes) break;
        ++LastIndex;
    }
    if (LastIndex >= count - 1) {
        LastIndex = count - 1;
        State.store(kFinished, std::memory_order_relaxed);
    }
}

bool TGroopPoolDevice::TakeRangeX(TWorkRangeX& range) {
    if (Items.empty()) {
        State.store(kFinished, std::memory_order_relaxed);
        Clear(range);
        return false;
    }
    std::lock_guard<std::mutex> guard(CriticalSection);
    const bool fromHere = range.List == &Items;
    // The runs the worker compared to their end are in Treated already.
    if (fromHere) CountTreated(range.First, range.First + range.Consumed - 1);
    if (!Enter(fromHere)) {
        Clear(range);
        return false;
    }
    CutRangeX(range);
    range.List = &Items;
    range.Device = this;
    return true;
}

// The last index of the run of items equal to item s by the sort key.
std::int32_t TGroopPoolDevice::RunEnd(std::int32_t s) const {
    const auto count = static_cast<std::int32_t>(Items.size());
    const TScanItem& head = *Items[static_cast<std::size_t>(s)];
    std::int32_t e = s;
    while (e + 1 < count && CompareAnyFileItems(head, *Items[static_cast<std::size_t>(e + 1)]) == 0)
        ++e;
    return e;
}

// A run is never split: a range may pass its limit by its last run's length.
void TGroopPoolDevice::CutRangeX(TWorkRangeX& range) {
    range.Runs.clear();
    const std::int32_t last = LastIndex;
    const auto count = static_cast<std::int32_t>(Items.size());
    std::int32_t newLast = count - 1;
    const bool contents = Owner->Scan && Owner->Scan->Criteria.ExactContent;
    std::int32_t inRuns = 0;
    for (std::int32_t s = last + 1; last + 2 < count && s < count - 1;) {
        const std::int32_t e = RunEnd(s);
        if (e > s) {
            range.Runs.emplace_back(s, e);
            inRuns += e - s + 1;
        }
        const std::int32_t limit =
            contents ? AnyFileRunLimit(Items[static_cast<std::size_t>(s)]->File.FindSize) : kPropertyRunLimit;
        if (inRuns >= limit) {
            newLast = e;
            break;
        }
        s = e + 1;
    }
    LastIndex = newLast;
    range.First = last + 1;
    range.Consumed = newLast - last;
    // An item in no run has no equal anywhere in the sorted list: nothing is left to do for it.
    std::int32_t next = range.First;
    for (const auto& [first, end] : range.Runs) {
        CountTreated(next, first - 1);
        next = end + 1;
    }
    CountTreated(next, newLast);
    if (LastIndex == count - 1) State.store(kFinished, std::memory_order_relaxed);
}

// A worker holding a range of this share is counted in Workers until it comes back.
void TGroopPoolDevice::DropWorker() {
    std::lock_guard<std::mutex> guard(CriticalSection);
    if (Workers.load(std::memory_order_relaxed) > 0) Workers.fetch_sub(1, std::memory_order_relaxed);
}

void TGroupPool::GetNextRange(TWorkRange& range) {
    TGroopPoolDevice* current = range.Device;
    if (current) {
        current->TakeRange(range);
        if (range.List) return;
    }
    TGroopPoolDevice* best = nullptr;
    std::int32_t bound = 100; // a share at its budget or above is not chosen here
    for (const auto& share : Devices) {
        if (share->Items.empty() ||
            share->State.load(std::memory_order_relaxed) == TGroopPoolDevice::kFinished)
            continue;
        const std::int32_t load = share->Workers.load(std::memory_order_relaxed) * 100 / share->Budget;
        if (load < bound) {
            bound = load;
            best = share.get();
        }
    }
    if (best) best->TakeRange(range);
    for (const auto& share : Devices) {
        if (range.List) return;
        if (share.get() != current && share.get() != best) share->TakeRange(range);
    }
}

bool TGroupPool::GetNextRangeX(TWorkRangeX& range) {
    if (range.Device) return range.Device->TakeRangeX(range);
    for (const auto& share : Devices)
        if (share->TakeRangeX(range)) return true;
    Clear(range);
    return false;
}

void TGroupPool::ReleaseRange(TWorkRange& range) {
    EndTurn(range);
    if (range.Device) range.Device->DropWorker();
    Clear(range);
}

bool TGroupPool::WaitTurn(const TWorkRange& range, int waitMs) {
    std::unique_lock<std::mutex> guard(TurnLock);
    return TurnChanged.wait_for(guard, std::chrono::milliseconds(waitMs),
                                [&] { return Turn >= range.Ticket; });
}

void TGroupPool::EndTurn(TWorkRange& range) {
    if (range.Ticket < 0) return;
    {
        std::lock_guard<std::mutex> guard(TurnLock);
        EndedEarly.insert(range.Ticket);
        while (!EndedEarly.empty() && *EndedEarly.begin() == Turn) {
            EndedEarly.erase(EndedEarly.begin());
            ++Turn;
        }
    }
    range.Ticket = -1;
    TurnChanged.notify_all();
}

void TGroupPool::ReleaseRangeX(TWorkRangeX& range) {
    if (range.Device) range.Device->DropWorker();
    Clear(range);
}

void TGroupPool::MergeDevices() {
    if (Devices.empty()) return;
    TGroopPoolDevice* target = nullptr;
    for (const auto& share : Devices)
        if (!share->Items.empty() && (!target || share->Budget <= target->Budget)) target = share.get();
    if (!target) target = Devices.front().get();
    // The path keys are made here, in the walk's order, where each folder's digest serves
    // all its files; the sort mixes the folders.
    for (const auto& share : Devices)
        for (const auto& item : share->Items)
            if (item) item->File.FileKey();
    for (const auto& share : Devices) {
        if (share.get() == target) continue;
        for (auto& item : share->Items)
            target->Items.push_back(std::move(item));
        share->Items.clear();
    }
    std::stable_sort(target->Items.begin(), target->Items.end(),
                     [](const auto& a, const auto& b) { return CompareAnyFileItems(*a, *b) < 0; });
}

} // namespace nsScan
