// TImageHashIndex: the 64-bit first halves of many images' hash variants,
// found again by their distance to a query half.
//
// The image matching asks, for each new image, which stored images lie within
// L bits per 64-bit half of one of its variants. Comparing with every stored
// image makes a scan grow with the square of its images; this index splits the
// first half of each stored variant into four 16-bit chunks and files the
// entry under each. A half within L bits of the query's has, by pigeonhole,
// one chunk within L / 4 bits of the query's same chunk (or of its
// complement's, when complements count), so probing the few chunk values
// around the query's finds every match. Find reports the entries whose whole
// first half passes; the caller judges the rest of the hash. An entry filed
// under several probed chunks may be reported more than once.
//
// Each chunk value has one slot, a cache line holding its first entries, so
// that a probe mostly costs one memory access; further entries spill into a
// list of the slot. The slots of a table take 4 MiB of address space, filled
// as they are used. Not thread-safe: the image pool uses it under its matching lock.
#pragma once

#include "scan/analysers/ImageCompare.h"

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

class TImageHashIndex {
public:
    static constexpr int kChunks = 4;
    static constexpr int kChunkBits = 16;

    void Add(std::uint32_t id, std::uint64_t half);
    // Removes one entry of that id and half; nothing when there is none.
    void Remove(std::uint32_t id, std::uint64_t half);
    std::size_t Size() const { return Count; }

    // Calls found(id) for every entry whose half lies within limit bits of the
    // query's (or, with complement, of its complement).
    template <class F> void Find(std::uint64_t query, std::int32_t limit, bool complement, F&& found) const;

private:
    static constexpr int kInline = 4;
    struct TEntry {
        std::uint64_t Half;
        std::uint32_t Id;
    };
    // One cache line per chunk value: its first entries, then a list of the others.
    struct alignas(64) TSlot {
        std::uint32_t Count; // entries held here, at most kInline
        std::uint32_t Spill; // 1 + its list in Spills; 0: none yet
        std::uint32_t Ids[kInline];
        std::uint64_t Halves[kInline];
    };
    static_assert(sizeof(TSlot) == 64);
    // Zeroed slots whose pages the system provides on first use.
    struct TSlotMemory {
        TSlotMemory() = default;
        ~TSlotMemory();
        TSlotMemory(const TSlotMemory&) = delete;
        TSlotMemory& operator=(const TSlotMemory&) = delete;
        TSlot* Slots = nullptr;
    };
    struct TTable {
        TSlotMemory Memory;
        std::vector<std::vector<TEntry>> Spills;
    };

    static std::uint32_t Chunk(std::uint64_t half, int c) {
        return static_cast<std::uint32_t>(half >> (kChunkBits * c)) & ((1u << kChunkBits) - 1);
    }
    // The chunk masks of at most r set bits.
    static const std::vector<std::uint16_t>& Ball(int r);
    bool ScanIsCheaper(std::size_t probes) const;
    template <class F> void Visit(const TTable& table, std::uint32_t value, F&& visit) const;

    std::array<TTable, kChunks> Tables;
    std::size_t Count = 0;
};

template <class F> void TImageHashIndex::Visit(const TTable& table, std::uint32_t value, F&& visit) const {
    const TSlot& slot = table.Memory.Slots[value];
    for (std::uint32_t i = 0; i < slot.Count; i++)
        visit(slot.Halves[i], slot.Ids[i]);
    if (slot.Spill)
        for (const TEntry& e : table.Spills[slot.Spill - 1])
            visit(e.Half, e.Id);
}

template <class F>
void TImageHashIndex::Find(std::uint64_t query, std::int32_t limit, bool complement, F&& found) const {
    if (limit < 0 || Count == 0) return;
    constexpr int kHalfBits = 64;
    auto test = [&](std::uint64_t half, std::uint32_t id) {
        const int d = std::popcount(query ^ half);
        if (d <= limit || (complement && kHalfBits - d <= limit)) found(id);
    };
    const std::vector<std::uint16_t>& ball = Ball(limit / kChunks);
    const std::size_t probes = ball.size() * kChunks * (complement ? 2 : 1);
    if (ScanIsCheaper(probes)) {
        for (std::uint32_t value = 0; value < (1u << kChunkBits); value++)
            Visit(Tables[0], value, test);
        return;
    }
    const std::uint64_t sources[2] = {query, ~query};
    for (int c = 0; c < kChunks; c++)
        for (int s = 0; s < (complement ? 2 : 1); s++) {
            const std::uint32_t base = Chunk(sources[s], c);
            for (const std::uint16_t mask : ball)
                Visit(Tables[static_cast<std::size_t>(c)], base ^ mask, test);
        }
}

// The whole hashes of a set of images, each found when it matches a query
// hash as CompareImageHashes says at the set's threshold and options. With
// the rotation option the turned variants are indexed too: a match pairs the
// query's plain variant with a stored plain or turned one, or a query's turned
// variant with a stored plain one.
class TImageHashSet {
public:
    TImageHashSet(std::int32_t threshold, bool rotation, bool negative);

    // Ids are small numbers chosen by the caller, each added at most once at a time.
    void Add(std::uint32_t id, const std::uint8_t* hash);
    void Remove(std::uint32_t id);
    bool Contains(std::uint32_t id) const;
    // The ids of the stored hashes that match the query, each once, in no order.
    void Find(const std::uint8_t* query, std::vector<std::uint32_t>& ids);

private:
    void Collect(std::uint32_t id, const std::uint8_t* query, std::vector<std::uint32_t>& ids);

    std::int32_t Threshold;
    bool Rotation;
    bool Negative;
    TImageHashIndex Plain;
    TImageHashIndex Turned; // the turned variants, with the rotation option only
    std::vector<TImageHash> Hashes;
    std::vector<std::uint8_t> Present;
    std::vector<std::uint32_t> Seen; // the query stamp that last reported each id
    std::uint32_t Stamp = 0;
};
