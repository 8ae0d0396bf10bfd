#include "scan/analysers/AudioMatcher.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace nsScan {

namespace {

constexpr int kBlocks = 8;
constexpr int kWordsPerBlock = 4;
constexpr int kHalves = 2; // of a 32-bit word
constexpr int kHalfBits = 16;
constexpr std::uint32_t kHalfValues = 1u << kHalfBits;
constexpr std::uint32_t kHalfMask = kHalfValues - 1;
// Beyond 2 changed bits per half the probes of a word grow too many to pay.
constexpr int kMaxIndexedBitDiff = 5;
constexpr std::uint64_t kMinSlotMs = 1000;

// Set bits of each byte value: the count of a word is the sum over its four bytes.
constexpr std::array<std::uint8_t, 256> kByteBits = [] {
    std::array<std::uint8_t, 256> bits{};
    for (int v = 0; v < 256; ++v)
        bits[static_cast<std::size_t>(v)] =
            static_cast<std::uint8_t>(std::popcount(static_cast<unsigned>(v)));
    return bits;
}();

int BitCount(std::uint32_t word) {
    return kByteBits[word & 0xFF] + kByteBits[(word >> 8) & 0xFF] + kByteBits[(word >> 16) & 0xFF] +
           kByteBits[word >> 24];
}

// Whether block b holds a pair of words within maxBits bits.
bool BlockCounts(const TAudioFingerprint& item, const TAudioFingerprint& other, int block, int maxBits) {
    const int first = block * kWordsPerBlock;
    for (int j = 0; j < kWordsPerBlock; ++j)
        for (int k = 0; k < kWordsPerBlock; ++k)
            if (BitCount(item[first + j] ^ other[first + k]) <= maxBits) return true;
    return false;
}

std::uint32_t HalfOf(std::uint32_t word, int half) {
    return (word >> (half * kHalfBits)) & kHalfMask;
}

} // namespace

const std::array<TAudioLevel, kAudioLevelCount> AudioLevels = {{
    {5, 6, 36000000}, // 10 hours
    {5, 6, 60000},
    {4, 7, 30000},
    {3, 7, 10000},
    {2, 8, 1000},
    {0, 8, 1000},
    {-1, -1, 0xFFFFFFFFu},
}};

TAudioBlockTest AudioBlockTest(const TAudioFingerprint& item, const TAudioFingerprint& other,
                               const TAudioLevel& level) {
    const std::int32_t required = level.MinBlocks;
    std::int32_t count = 0;
    for (int block = 0; block < kBlocks; ++block) {
        if (BlockCounts(item, other, block, level.MaxBitDiff)) ++count;
        if (count == required) return {true, block + 1};
        if (required - count > kBlocks - 1 - block) return {false, block + 1}; // the rest cannot reach it
    }
    return {count >= required, kBlocks};
}

TDurationWindow AudioDurationWindow(std::uint32_t durationMs, std::uint64_t toleranceMs) {
    const std::uint64_t duration = durationMs;
    return {duration > toleranceMs ? duration - toleranceMs : 0, duration + toleranceMs};
}

TAudioFingerprint StoredFingerprint(const TScanItem& item) {
    TAudioFingerprint print;
    static_assert(sizeof print == sizeof item.Row.Hash);
    std::memcpy(print.data(), item.Row.Hash, sizeof print);
    return print;
}

// One analysed item. Order: the group's number in GroupsInOrder once grouped,
// else the item's filing number among the ungrouped.
struct TAudioMatcher::TRecord {
    TScanItem* Item = nullptr;
    TAudioFingerprint Print{};
    std::uint32_t DurationMs = 0;
    std::uint32_t Order = 0;
    bool Grouped = false;
};

// A word of a record, filed under one of its halves, with what the search
// tests before it looks at the record: the duration, then the whole word.
struct TAudioMatcher::TPosting {
    std::uint32_t Record;
    std::uint32_t DurationMs;
    std::uint32_t Word;
};

// The index of the records whose durations fall in one slot: for each key
// (block, half, value) its postings, found through an open-addressed table
// whose cell holds the first posting itself and the rest in a list of its
// own. A bit per key says which keys are present, so that most keys a search
// asks for are answered from a small bitmap. Keeping each slot apart keeps a
// search within the memory of the slots that its window touches.
class TAudioMatcher::TSlotIndex {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    struct TCell {
        std::uint32_t Key = kNone;
        std::uint32_t More = kNone; // the list of the later postings
        TPosting First{};
    };

    // keyCount: the keys there can be.
    explicit TSlotIndex(std::size_t keyCount) : Present((keyCount + kWordBits - 1) / kWordBits) {}

    bool MayHold(std::uint32_t key) const { return (Present[key / kWordBits] >> (key % kWordBits)) & 1u; }
    void Prefetch(std::uint32_t key) const { __builtin_prefetch(&Cells[Start(key)]); }
    const TCell* Find(std::uint32_t key) const {
        for (std::size_t i = Start(key);; i = (i + 1) & Mask()) {
            if (Cells[i].Key == key) return &Cells[i];
            if (Cells[i].Key == kNone) return nullptr;
        }
    }
    const std::vector<TPosting>& More(const TCell& cell) const { return Lists[cell.More]; }
    void Add(std::uint32_t key, const TPosting& posting) {
        Present[key / kWordBits] |= std::uint64_t{1} << (key % kWordBits);
        if ((Used + 1) * 2 > Cells.size()) Grow();
        std::size_t i = Start(key);
        while (Cells[i].Key != kNone && Cells[i].Key != key)
            i = (i + 1) & Mask();
        TCell& cell = Cells[i];
        if (cell.Key == kNone) {
            cell = {key, kNone, posting};
            ++Used;
            return;
        }
        const TPosting& newest = cell.More == kNone ? cell.First : Lists[cell.More].back();
        if (newest.Record == posting.Record && newest.Word == posting.Word) return; // a repeated word
        if (cell.More == kNone) {
            cell.More = static_cast<std::uint32_t>(Lists.size());
            Lists.emplace_back();
        }
        Lists[cell.More].push_back(posting);
    }

private:
    static constexpr std::uint32_t kWordBits = 64;
    static constexpr int kFirstBits = 6;
    static constexpr std::uint32_t kHashFactor = 0x9E3779B1u; // Fibonacci hashing

    std::size_t Mask() const { return Cells.size() - 1; }
    std::size_t Start(std::uint32_t key) const { return (key * kHashFactor) >> (32 - Bits); }
    void Grow() {
        Bits = Cells.empty() ? kFirstBits : Bits + 1;
        std::vector<TCell> old(std::size_t{1} << Bits);
        old.swap(Cells);
        for (const TCell& cell : old) {
            if (cell.Key == kNone) continue;
            std::size_t i = Start(cell.Key);
            while (Cells[i].Key != kNone)
                i = (i + 1) & Mask();
            Cells[i] = cell;
        }
    }

    std::vector<std::uint64_t> Present;
    int Bits = 0;
    std::size_t Used = 0;
    std::vector<TCell> Cells;
    std::vector<std::vector<TPosting>> Lists;
};

struct TAudioMatcher::TFound {
    const TSlotIndex::TCell* Cell;
    std::uint32_t Word;
};

TAudioMatcher::TAudioMatcher(const TAudioLevel& level) : Level(level), DurationTolMs(level.DurationTolMs) {
    const bool indexable = level.MaxBitDiff >= 0 && level.MaxBitDiff <= kMaxIndexedBitDiff &&
                           level.MinBlocks >= 1 && level.MinBlocks <= kBlocks;
    if (!indexable) return;
    IndexedBlocks = kBlocks + 1 - level.MinBlocks;
    // A window then spans at most three slots.
    SlotWidthMs = std::max<std::uint64_t>(DurationTolMs, kMinSlotMs);
    const int halfBits = level.MaxBitDiff / kHalves;
    for (std::uint32_t mask = 0; mask < kHalfValues; ++mask)
        if (std::popcount(mask) <= halfBits) HalfMasks.push_back(static_cast<std::uint16_t>(mask));
}

TAudioMatcher::~TAudioMatcher() = default;

std::uint32_t TAudioMatcher::KeyOf(int block, int half, std::uint32_t value) {
    return ((static_cast<std::uint32_t>(block) * kHalves + static_cast<std::uint32_t>(half)) << kHalfBits) |
           value;
}

std::uint32_t TAudioMatcher::AddRecord(TScanItem* item, const TAudioFingerprint& print) {
    Stamps.push_back(0);
    TRecord& record = Records.emplace_back();
    record.Item = item;
    record.Print = print;
    record.DurationMs = item->Row.TrimmedDurationMs;
    return static_cast<std::uint32_t>(Records.size() - 1);
}

void TAudioMatcher::IndexRecord(std::uint32_t id) {
    if (IndexedBlocks == 0) return;
    const TRecord& record = Records[id];
    auto& slot = Slots[record.DurationMs / SlotWidthMs];
    if (!slot)
        slot = std::make_unique<TSlotIndex>(static_cast<std::size_t>(IndexedBlocks) * kHalves * kHalfValues);
    for (int block = 0; block < IndexedBlocks; ++block)
        for (int j = 0; j < kWordsPerBlock; ++j)
            for (int half = 0; half < kHalves; ++half) {
                const std::uint32_t word = record.Print[block * kWordsPerBlock + j];
                slot->Add(KeyOf(block, half, HalfOf(word, half)), {id, record.DurationMs, word});
            }
}

// Every record within the window (both ends) that may pass the block test
// with the item: through the index, those with a close pair of words in one
// of the first IndexedBlocks blocks.
void TAudioMatcher::CollectCandidates(const TRecord& item, const TDurationWindow& window,
                                      std::vector<std::uint32_t>& out) {
    out.clear();
    if (++Stamp == 0) { // wrapped: forget every old mark
        std::fill(Stamps.begin(), Stamps.end(), 0);
        Stamp = 1;
    }
    const auto self = static_cast<std::uint32_t>(&item - Records.data());
    const auto take = [&](std::uint32_t id) {
        if (Stamps[id] == Stamp || id == self) return;
        Stamps[id] = Stamp;
        out.push_back(id);
    };
    if (IndexedBlocks == 0) {
        for (std::uint32_t id = 0; id < Records.size(); ++id)
            if (Records[id].DurationMs >= window.Low && Records[id].DurationMs <= window.High) take(id);
        return;
    }
    Probes.clear();
    for (int block = 0; block < IndexedBlocks; ++block)
        for (int j = 0; j < kWordsPerBlock; ++j) {
            const std::uint32_t word = item.Print[block * kWordsPerBlock + j];
            for (int half = 0; half < kHalves; ++half)
                for (std::uint16_t mask : HalfMasks)
                    Probes.push_back({KeyOf(block, half, HalfOf(word, half) ^ mask), word});
        }
    // Per slot, the lists are looked up and their memory asked for together, then read.
    const auto last = Slots.upper_bound(window.High / SlotWidthMs);
    for (auto it = Slots.lower_bound(window.Low / SlotWidthMs); it != last; ++it) {
        const TSlotIndex& slot = *it->second;
        Present.clear();
        for (const TProbe& probe : Probes)
            if (slot.MayHold(probe.Key)) {
                slot.Prefetch(probe.Key);
                Present.push_back(probe);
            }
        Found.clear();
        for (const TProbe& probe : Present) {
            const TSlotIndex::TCell* cell = slot.Find(probe.Key);
            if (!cell) continue;
            if (cell->More != TSlotIndex::kNone) __builtin_prefetch(slot.More(*cell).data());
            Found.push_back({cell, probe.Word});
        }
        const auto visit = [&](const TPosting& posting, std::uint32_t word) {
            if (posting.DurationMs >= window.Low && posting.DurationMs <= window.High &&
                BitCount(posting.Word ^ word) <= Level.MaxBitDiff)
                take(posting.Record);
        };
        for (const auto& [cell, word] : Found) {
            visit(cell->First, word);
            if (cell->More == TSlotIndex::kNone) continue;
            for (const TPosting& posting : slot.More(*cell))
                visit(posting, word);
        }
    }
}

std::vector<TScanItem*> TAudioMatcher::UngroupedByDuration() const {
    std::vector<const TRecord*> ungrouped;
    for (const TRecord& record : Records)
        if (!record.Grouped) ungrouped.push_back(&record);
    std::sort(ungrouped.begin(), ungrouped.end(), [](const TRecord* x, const TRecord* y) {
        return x->DurationMs != y->DurationMs ? x->DurationMs < y->DurationMs : x->Order < y->Order;
    });
    std::vector<TScanItem*> items;
    for (const TRecord* record : ungrouped)
        items.push_back(record->Item);
    return items;
}

std::unique_ptr<TGroupsUpdate> TAudioMatcher::MatchRange(TGroupPool& pool, const TWorkRange& range) {
    std::unique_ptr<TGroupsUpdate> update;
    MatchRange(pool, range, update);
    return update;
}

void TAudioMatcher::MatchRange(TGroupPool& pool, const TWorkRange& range,
                               std::unique_ptr<TGroupsUpdate>& update) {
    if (!range.List) return;
    const auto touched = [&]() -> TGroupsUpdate& {
        if (!update) {
            update = std::make_unique<TGroupsUpdate>();
            update->Init(static_cast<std::int8_t>(pool.PoolType));
        }
        return *update;
    };
    // Every item of the pool may be filed: room for all at once spares the copies of growing.
    if (Records.empty()) {
        Records.reserve(static_cast<std::size_t>(pool.GetItemCount()));
        Stamps.reserve(Records.capacity());
    }
    std::vector<std::uint32_t> candidates;
    std::vector<std::uint32_t> joining;
    for (std::int32_t i = range.First; i <= range.Last; ++i) {
        TScanItem* item = (*range.List)[static_cast<std::size_t>(i)].get();
        // An item without a fingerprint (its analysis failed) never takes part.
        if (!item || !item->IsWorkable() || item->Row.HashSet != 1) continue;
        const std::uint32_t id = AddRecord(item, StoredFingerprint(*item));
        TRecord& record = Records[id];
        const TDurationWindow window = AudioDurationWindow(record.DurationMs, DurationTolMs);
        CollectCandidates(record, window, candidates);
        const auto similar = [&](const TRecord& other) {
            return TScanItem::MatchesCriteria(*item, *other.Item) &&
                   AudioFingerprintsMatch(record.Print, other.Print, Level);
        };

        // Existing groups: the first group, in order of creation, with a similar member.
        const TRecord* member = nullptr;
        for (std::uint32_t c : candidates) {
            const TRecord& other = Records[c];
            // A grouped item without a group left it: its file changed during the scan.
            if (other.Grouped && other.Item->Group && (!member || other.Order < member->Order) &&
                similar(other))
                member = &other;
        }
        if (member) {
            TGroupItems* group = GroupsInOrder[member->Order];
            group->AddToGroup(item, true);
            if (!touched().HasNewGroup(group)) update->AddJoinedItem(item);
            record.Grouped = true;
            record.Order = member->Order;
            IndexRecord(id);
            continue;
        }

        // Ungrouped items below the window's upper end, in filing order by duration.
        joining.clear();
        for (std::uint32_t c : candidates) {
            const TRecord& other = Records[c];
            if (!other.Grouped && other.DurationMs < window.High && similar(other)) joining.push_back(c);
        }
        std::sort(joining.begin(), joining.end(), [&](std::uint32_t a, std::uint32_t b) {
            const TRecord& x = Records[a];
            const TRecord& y = Records[b];
            return x.DurationMs != y.DurationMs ? x.DurationMs < y.DurationMs : x.Order < y.Order;
        });
        TGroupItems* group = nullptr;
        const auto groupNumber = static_cast<std::uint32_t>(GroupsInOrder.size());
        for (std::uint32_t c : joining) {
            TRecord& other = Records[c];
            if (!group) {
                group = pool.NewGroup(item, other.Item);
                GroupsInOrder.push_back(group);
                touched().AddNewGroup(group);
            } else {
                group->AddToGroup(other.Item, true);
            }
            other.Grouped = true;
            other.Order = groupNumber;
        }
        if (group) {
            record.Grouped = true;
            record.Order = groupNumber;
        } else {
            record.Order = NextFiling++;
        }
        IndexRecord(id);
    }
}

} // namespace nsScan
