/*
 * Builds the chunk index over the first halves of hash variants, and the set of whole hashes on
 * top of it. TImageHashIndex::Add files each half once in each of four tables, at the slot of that
 * table's 16-bit chunk, and maps a table's slot memory the first time it is needed. Remove takes
 * back one such filing per table. TImageHashSet keeps each id's whole hash, indexed directly by id
 * in Hashes, Present and Seen. It files plain variants in Plain and, with rotation, turned
 * variants in Turned. Find sends every reported id through Collect, which drops repeats before the
 * full CompareImageHashes check.
 */
#include "scan/analysers/ImageHashIndex.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>
#include <sys/mman.h>

namespace {

constexpr std::size_t kChunkValues = std::size_t{1} << TImageHashIndex::kChunkBits;
constexpr int kMaxRadius = 16;
// A full scan visits every list of one table: count their heads as this many probes.
constexpr std::size_t kScanOverhead = kChunkValues / 8;

} // namespace

// Built once: each mask m is appended to every ball whose radius is at least popcount(m), so ball
// r holds all masks of at most r bits in ascending order. Ball 0 is {0}, ball 1 has 17 masks, and
// ball 16 has all 65536.
const std::vector<std::uint16_t>& TImageHashIndex::Ball(int r) {
    static std::array<std::vector<std::uint16_t>, kMaxRadius + 1> balls;
    static std::once_flag once;
    std::call_once(once, [] {
        for (std::uint32_t m = 0; m < kChunkValues; m++)
            for (int k = std::popcount(m); k <= kMaxRadius; k++)
                balls[static_cast<std::size_t>(k)].push_back(static_cast<std::uint16_t>(m));
    });
    return balls[static_cast<std::size_t>(std::clamp(r, 0, kMaxRadius))];
}

// The probe count is weighed against a scan of table 0, which visits every list head and each
// entry once. For limit 16 with complement, the radius is 4 and the ball holds 2517 masks. That
// gives 20136 probes, so a scan is chosen while Count < 11944.
bool TImageHashIndex::ScanIsCheaper(std::size_t probes) const {
    return probes > kScanOverhead + Count;
}

TImageHashIndex::TSlotMemory::~TSlotMemory() {
    if (Slots) munmap(Slots, kChunkValues * sizeof(TSlot));
}

void TImageHashIndex::Add(std::uint32_t id, std::uint64_t half) {
    for (int c = 0; c < kChunks; c++) {
        TTable& table = Tables[static_cast<std::size_t>(c)];
        // Anonymous pages come zeroed, so each slot starts with Count 0 and Spill 0.
        if (!table.Memory.Slots) {
            void* memory = mmap(nullptr, kChunkValues * sizeof(TSlot), PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) throw std::bad_alloc();
            table.Memory.Slots = static_cast<TSlot*>(memory);
        }
        TSlot& slot = table.Memory.Slots[Chunk(half, c)];
        if (slot.Count < kInline) {
            slot.Halves[slot.Count] = half;
            slot.Ids[slot.Count++] = id;
            continue;
        }
        // Spill stores the list's index plus one, so zero can mean no list.
        if (!slot.Spill) {
            table.Spills.emplace_back();
            slot.Spill = static_cast<std::uint32_t>(table.Spills.size());
        }
        table.Spills[slot.Spill - 1].push_back({half, id});
    }
    // Counts one per Add, though the half is filed in four tables.
    Count++;
}

void TImageHashIndex::Remove(std::uint32_t id, std::uint64_t half) {
    bool removed = false;
    for (int c = 0; c < kChunks; c++) {
        TTable& table = Tables[static_cast<std::size_t>(c)];
        // Add maps each table before filing into it, so an unmapped table holds no entry.
        if (!table.Memory.Slots) return;
        TSlot& slot = table.Memory.Slots[Chunk(half, c)];
        std::vector<TEntry>* spill = slot.Spill ? &table.Spills[slot.Spill - 1] : nullptr;
        std::uint32_t i = 0;
        while (i < slot.Count && !(slot.Ids[i] == id && slot.Halves[i] == half))
            i++;
        if (i < slot.Count) {
            // The hole takes a spilled entry if there is one, else the slot's last.
            if (spill && !spill->empty()) {
                // Moving a spilled entry into the hole keeps the slot full and leaves Count as it
                // is.
                slot.Halves[i] = spill->back().Half;
                slot.Ids[i] = spill->back().Id;
                spill->pop_back();
            } else {
                slot.Count--;
                slot.Halves[i] = slot.Halves[slot.Count];
                slot.Ids[i] = slot.Ids[slot.Count];
            }
            removed = true;
            continue;
        }
        if (!spill) continue;
        const auto it = std::find_if(spill->begin(), spill->end(),
                                     [&](const TEntry& e) { return e.Id == id && e.Half == half; });
        if (it == spill->end()) continue;
        *it = spill->back();
        spill->pop_back();
        removed = true;
    }
    // Decremented once per call, and only when some table held the entry.
    if (removed) Count--;
}

TImageHashSet::TImageHashSet(std::int32_t threshold, bool rotation, bool negative)
    : Threshold(threshold), Rotation(rotation), Negative(negative) {}

void TImageHashSet::Add(std::uint32_t id, const std::uint8_t* hash) {
    // Growth at least doubles the size, so repeated Adds cost amortized constant time. For
    // example, size 4 and id 9 give a size of 10.
    if (id >= Hashes.size()) {
        const std::size_t size = std::max<std::size_t>(id + 1, Hashes.size() * 2);
        Hashes.resize(size);
        Present.resize(size);
        Seen.resize(size);
    }
    std::copy(hash, hash + Hashes[id].size(), Hashes[id].begin());
    Present[id] = 1;
    Plain.Add(id, HashVariant(hash, kPlainVariant).Lo);
    if (Rotation)
        for (int k = kFirstTurnedVariant; k < kImageHashVariants; k++)
            Turned.Add(id, HashVariant(hash, k).Lo);
}

void TImageHashSet::Remove(std::uint32_t id) {
    // The stored hash is used, so the caller need not give it again.
    if (!Contains(id)) return;
    const std::uint8_t* hash = Hashes[id].data();
    Plain.Remove(id, HashVariant(hash, kPlainVariant).Lo);
    if (Rotation)
        for (int k = kFirstTurnedVariant; k < kImageHashVariants; k++)
            Turned.Remove(id, HashVariant(hash, k).Lo);
    Present[id] = 0;
}

bool TImageHashSet::Contains(std::uint32_t id) const {
    return id < Present.size() && Present[id] != 0;
}

void TImageHashSet::Collect(std::uint32_t id, const std::uint8_t* query, std::vector<std::uint32_t>& ids) {
    // One id can be reported by several chunks and by both indexes. The stamp runs
    // CompareImageHashes on it once per query.
    if (Seen[id] == Stamp) return;
    Seen[id] = Stamp;
    if (CompareImageHashes(query, Hashes[id].data(), Threshold, Rotation, Negative)) ids.push_back(id);
}

void TImageHashSet::Find(const std::uint8_t* query, std::vector<std::uint32_t>& ids) {
    ids.clear();
    // Each half is probed at half the threshold: threshold 20 gives 10 bits, which is radius 2 per
    // chunk. A negative threshold matches nothing.
    const std::int32_t limit = Threshold >> 1;
    if (limit < 0) return;
    // Zeroing Seen on wrap keeps an old stamp from equalling the new one and hiding an id.
    if (++Stamp == 0) { // wrapped: forget every old stamp
        std::fill(Seen.begin(), Seen.end(), 0);
        Stamp = 1;
    }
    auto collect = [&](std::uint32_t id) { Collect(id, query, ids); };
    const std::uint64_t plain = HashVariant(query, kPlainVariant).Lo;
    Plain.Find(plain, limit, Negative, collect);
    if (!Rotation) return;
    // The query's plain variant is checked against stored turned variants, then the query's turned
    // variants against stored plain ones.
    Turned.Find(plain, limit, Negative, collect);
    for (int k = kFirstTurnedVariant; k < kImageHashVariants; k++)
        Plain.Find(HashVariant(query, k).Lo, limit, Negative, collect);
}
