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

// Whether block b holds a pair of words within maxBits bits.
bool BlockCounts(const TAudioFingerprint& item, const TAudioFingerprint& other, int block, int maxBits) {
    const int first = block * kWordsPerBlock;
    for (int j = 0; j < kWordsPerBlock; ++j)
        for (int k = 0; k < kWordsPerBlock; ++k)
            if (std::popcount(item[first + j] ^ other[first + k]) <= maxBits) return true;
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
    std::uint32_t Stamp = 0; // the last candidate search that met it
    bool Grouped = false;
    std::multimap<std::uint64_t, TScanItem*>::iterator Filed;
};

// A word half of a record in the index, with its duration to test the window first.
struct TAudioMatcher::TPosting {
    std::uint32_t Record;
    std::uint32_t DurationMs;
};

TAudioMatcher::TAudioMatcher(const TAudioLevel& level) : Level(level), DurationTolMs(level.DurationTolMs) {
    const bool indexable = level.MaxBitDiff >= 0 && level.MaxBitDiff <= kMaxIndexedBitDiff &&
                           level.MinBlocks >= 1 && level.MinBlocks <= kBlocks;
    if (!indexable) return;
    IndexedBlocks = kBlocks + 1 - level.MinBlocks;
    const int halfBits = level.MaxBitDiff / kHalves;
    for (std::uint32_t mask = 0; mask < kHalfValues; ++mask)
        if (std::popcount(mask) <= halfBits) HalfMasks.push_back(static_cast<std::uint16_t>(mask));
}

TAudioMatcher::~TAudioMatcher() = default;

std::vector<TAudioMatcher::TPosting>& TAudioMatcher::Bucket(int block, int half, std::uint32_t value) {
    return Buckets[((static_cast<std::size_t>(block) * kHalves + static_cast<std::size_t>(half))
                    << kHalfBits) |
                   value];
}

std::uint32_t TAudioMatcher::AddRecord(TScanItem* item, const TAudioFingerprint& print) {
    TRecord& record = Records.emplace_back();
    record.Item = item;
    record.Print = print;
    record.DurationMs = item->Row.TrimmedDurationMs;
    return static_cast<std::uint32_t>(Records.size() - 1);
}

void TAudioMatcher::IndexRecord(std::uint32_t id) {
    if (IndexedBlocks == 0) return;
    if (Buckets.empty()) Buckets.resize(static_cast<std::size_t>(IndexedBlocks) * kHalves * kHalfValues);
    const TRecord& record = Records[id];
    for (int block = 0; block < IndexedBlocks; ++block)
        for (int j = 0; j < kWordsPerBlock; ++j)
            for (int half = 0; half < kHalves; ++half) {
                auto& bucket = Bucket(block, half, HalfOf(record.Print[block * kWordsPerBlock + j], half));
                if (bucket.empty() || bucket.back().Record != id) bucket.push_back({id, record.DurationMs});
            }
}

// Every record within the window (both ends) that may pass the block test with the item.
void TAudioMatcher::CollectCandidates(const TRecord& item, const TDurationWindow& window,
                                      std::vector<std::uint32_t>& out) {
    out.clear();
    if (++Stamp == 0) { // wrapped: forget every old mark
        for (TRecord& record : Records)
            record.Stamp = 0;
        Stamp = 1;
    }
    const auto consider = [&](std::uint32_t id, std::uint32_t durationMs) {
        if (durationMs < window.Low || durationMs > window.High) return;
        TRecord& record = Records[id];
        if (record.Stamp == Stamp || record.Item == item.Item) return;
        record.Stamp = Stamp;
        out.push_back(id);
    };
    if (IndexedBlocks == 0) {
        for (std::uint32_t id = 0; id < Records.size(); ++id)
            consider(id, Records[id].DurationMs);
        return;
    }
    if (Buckets.empty()) return;
    for (int block = 0; block < IndexedBlocks; ++block)
        for (int j = 0; j < kWordsPerBlock; ++j)
            for (int half = 0; half < kHalves; ++half) {
                const std::uint32_t value = HalfOf(item.Print[block * kWordsPerBlock + j], half);
                for (std::uint16_t mask : HalfMasks)
                    for (const TPosting& posting : Bucket(block, half, value ^ mask))
                        consider(posting.Record, posting.DurationMs);
            }
}

std::unique_ptr<TGroupsUpdate> TAudioMatcher::MatchRange(TGroupPool& pool, const TWorkRange& range) {
    std::unique_ptr<TGroupsUpdate> update;
    if (!range.List) return update;
    const auto touched = [&]() -> TGroupsUpdate& {
        if (!update) {
            update = std::make_unique<TGroupsUpdate>();
            update->Init(static_cast<std::int8_t>(pool.PoolType));
        }
        return *update;
    };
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
            if (other.Grouped && (!member || other.Order < member->Order) && similar(other)) member = &other;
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
            UngroupedByDuration.erase(other.Filed);
            other.Grouped = true;
            other.Order = groupNumber;
        }
        if (group) {
            record.Grouped = true;
            record.Order = groupNumber;
        } else {
            record.Filed = UngroupedByDuration.emplace(record.DurationMs, item); // after equal keys
            record.Order = NextFiling++;
        }
        IndexRecord(id);
    }
    return update;
}

} // namespace nsScan
