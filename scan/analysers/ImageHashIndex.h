// TImageHashIndex: the 128-bit hash variants of many images, found again by
// their distance to a query variant.
//
// The image matching asks, for each new image, which stored images lie within
// L bits per 64-bit half of one of its variants. Comparing with every stored
// image makes a scan grow with the square of its images; this index splits the
// first half of each stored variant into four 16-bit chunks and files the
// entry under each. A half within L bits of the query's has, by pigeonhole,
// one chunk within L / 4 bits of the query's same chunk (or of its
// complement's, when complements count), so probing the few chunk values
// around the query's finds every match. Each entry keeps its whole variant,
// and Find reports only the entries whose both halves pass, so the caller
// sees no false candidate; an entry filed under several probed chunks may be
// reported more than once.
//
// Not thread-safe: the image pool uses it under its matching lock.
#pragma once

#include "scan/analysers/ImageCompare.h"

#include <array>
#include <cstdint>
#include <vector>

class TImageHashIndex {
public:
    static constexpr int kChunks = 4;
    static constexpr int kChunkBits = 16;

    void Add(std::uint32_t id, THashVariant v);
    // Removes one entry of that id and variant; nothing when there is none.
    void Remove(std::uint32_t id, THashVariant v);
    std::size_t Size() const { return Count; }

    // Calls found(id) for every entry whose halves pass HashHalvesWithin(query, entry, limit, complement).
    template <class F> void Find(THashVariant query, std::int32_t limit, bool complement, F&& found) const;

private:
    struct TEntry {
        std::uint64_t Lo;
        std::uint64_t Hi;
        std::uint32_t Id;
    };
    using TTable = std::vector<std::vector<TEntry>>; // one list per chunk value

    static std::uint32_t Chunk(std::uint64_t half, int c) {
        return static_cast<std::uint32_t>(half >> (kChunkBits * c)) & ((1u << kChunkBits) - 1);
    }
    // The chunk masks of at most r set bits.
    static const std::vector<std::uint16_t>& Ball(int r);
    bool ScanIsCheaper(std::size_t probes) const;

    std::array<TTable, kChunks> Tables;
    std::size_t Count = 0;
};

template <class F>
void TImageHashIndex::Find(THashVariant query, std::int32_t limit, bool complement, F&& found) const {
    if (limit < 0 || Count == 0) return;
    auto test = [&](const TEntry& e) {
        if (HashHalvesWithin(query, {e.Lo, e.Hi}, limit, complement)) found(e.Id);
    };
    const std::vector<std::uint16_t>& ball = Ball(limit / kChunks);
    const std::size_t probes = ball.size() * kChunks * (complement ? 2 : 1);
    if (ScanIsCheaper(probes)) {
        for (const std::vector<TEntry>& list : Tables[0])
            for (const TEntry& e : list)
                test(e);
        return;
    }
    const std::uint64_t sources[2] = {query.Lo, ~query.Lo};
    for (int c = 0; c < kChunks; c++)
        for (int s = 0; s < (complement ? 2 : 1); s++) {
            const std::uint32_t base = Chunk(sources[s], c);
            for (const std::uint16_t mask : ball)
                for (const TEntry& e : Tables[static_cast<std::size_t>(c)][base ^ mask])
                    test(e);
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
