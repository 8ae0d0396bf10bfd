#include "scan/analysers/ImageHashIndex.h"

#include <algorithm>
#include <bit>
#include <mutex>

namespace {

constexpr std::size_t kChunkValues = std::size_t{1} << TImageHashIndex::kChunkBits;
constexpr int kMaxRadius = 16;
// A full scan visits every list of one table: count their heads as this many probes.
constexpr std::size_t kScanOverhead = kChunkValues / 8;

} // namespace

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

bool TImageHashIndex::ScanIsCheaper(std::size_t probes) const {
    return probes > kScanOverhead + Count;
}

void TImageHashIndex::Add(std::uint32_t id, THashVariant v) {
    for (int c = 0; c < kChunks; c++) {
        TTable& table = Tables[static_cast<std::size_t>(c)];
        if (table.empty()) table.resize(kChunkValues);
        table[Chunk(v.Lo, c)].push_back({v.Lo, v.Hi, id});
    }
    Count++;
}

void TImageHashIndex::Remove(std::uint32_t id, THashVariant v) {
    bool removed = false;
    for (int c = 0; c < kChunks; c++) {
        TTable& table = Tables[static_cast<std::size_t>(c)];
        if (table.empty()) return;
        std::vector<TEntry>& list = table[Chunk(v.Lo, c)];
        const auto it = std::find_if(list.begin(), list.end(), [&](const TEntry& e) {
            return e.Id == id && e.Lo == v.Lo && e.Hi == v.Hi;
        });
        if (it == list.end()) continue;
        *it = list.back();
        list.pop_back();
        removed = true;
    }
    if (removed) Count--;
}

TImageHashSet::TImageHashSet(std::int32_t threshold, bool rotation, bool negative)
    : Threshold(threshold), Rotation(rotation), Negative(negative) {}

void TImageHashSet::Add(std::uint32_t id, const std::uint8_t* hash) {
    if (id >= Hashes.size()) {
        const std::size_t size = std::max<std::size_t>(id + 1, Hashes.size() * 2);
        Hashes.resize(size);
        Present.resize(size);
        Seen.resize(size);
    }
    std::copy(hash, hash + Hashes[id].size(), Hashes[id].begin());
    Present[id] = 1;
    Plain.Add(id, HashVariant(hash, kPlainVariant));
    if (Rotation)
        for (int k = kFirstTurnedVariant; k < kImageHashVariants; k++)
            Turned.Add(id, HashVariant(hash, k));
}

void TImageHashSet::Remove(std::uint32_t id) {
    if (!Contains(id)) return;
    const std::uint8_t* hash = Hashes[id].data();
    Plain.Remove(id, HashVariant(hash, kPlainVariant));
    if (Rotation)
        for (int k = kFirstTurnedVariant; k < kImageHashVariants; k++)
            Turned.Remove(id, HashVariant(hash, k));
    Present[id] = 0;
}

bool TImageHashSet::Contains(std::uint32_t id) const {
    return id < Present.size() && Present[id] != 0;
}

void TImageHashSet::Collect(std::uint32_t id, const std::uint8_t* query, std::vector<std::uint32_t>& ids) {
    if (Seen[id] == Stamp) return;
    Seen[id] = Stamp;
    if (CompareImageHashes(query, Hashes[id].data(), Threshold, Rotation, Negative)) ids.push_back(id);
}

void TImageHashSet::Find(const std::uint8_t* query, std::vector<std::uint32_t>& ids) {
    ids.clear();
    const std::int32_t limit = Threshold >> 1;
    if (limit < 0) return;
    if (++Stamp == 0) { // wrapped: forget every old stamp
        std::fill(Seen.begin(), Seen.end(), 0);
        Stamp = 1;
    }
    auto collect = [&](std::uint32_t id) { Collect(id, query, ids); };
    const THashVariant plain = HashVariant(query, kPlainVariant);
    Plain.Find(plain, limit, Negative, collect);
    if (!Rotation) return;
    Turned.Find(plain, limit, Negative, collect);
    for (int k = kFirstTurnedVariant; k < kImageHashVariants; k++)
        Plain.Find(HashVariant(query, k), limit, Negative, collect);
}
