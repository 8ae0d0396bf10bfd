// TSelectionList: the grid's selected files, in the order of selection.
//
// Each file is listed at most once. Append and Remove take constant time: a
// removed file leaves a hole that a later walk skips, and the holes are
// squeezed out once they outnumber the files. The places are kept in an
// open-addressing table, so that selecting every file of a big scan makes no
// allocation per file. The list does not own the items. GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nsScan {

class TScanItem;

// Item -> place, linear probing, deletion by backward shift.
class TItemPlaces {
public:
    std::size_t size() const { return Used; }
    bool empty() const { return Used == 0; }
    void clear() {
        if (Used != 0) Slots.assign(Slots.size(), TSlot{});
        Used = 0;
    }
    void reserve(std::size_t count) {
        if (count * 2 > Slots.size()) Rehash(count * 2);
    }
    bool Contains(const TScanItem* item) const { return !Slots.empty() && Slots[Probe(item)].Key == item; }
    // False when the item has a place already.
    bool Insert(const TScanItem* item, std::size_t place) {
        if ((Used + 1) * 2 > Slots.size()) Rehash((Used + 1) * 2);
        TSlot& slot = Slots[Probe(item)];
        if (slot.Key == item) return false;
        slot = {item, place};
        ++Used;
        return true;
    }
    void Set(const TScanItem* item, std::size_t place) { Slots[Probe(item)].Place = place; }
    // The item's place, or false.
    bool Erase(const TScanItem* item, std::size_t& place) {
        if (Slots.empty()) return false;
        std::size_t hole = Probe(item);
        if (Slots[hole].Key != item) return false;
        place = Slots[hole].Place;
        const std::size_t mask = Slots.size() - 1;
        for (std::size_t next = (hole + 1) & mask; Slots[next].Key; next = (next + 1) & mask) {
            const std::size_t home = Home(Slots[next].Key);
            // The entry may move back into the hole unless its home lies cyclically in (hole, next].
            const bool stays = hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
            if (stays) continue;
            Slots[hole] = Slots[next];
            hole = next;
        }
        Slots[hole] = TSlot{};
        --Used;
        return true;
    }

private:
    struct TSlot {
        const TScanItem* Key = nullptr;
        std::size_t Place = 0;
    };
    std::size_t Home(const TScanItem* item) const {
        std::uint64_t x = reinterpret_cast<std::uintptr_t>(item);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x) & (Slots.size() - 1);
    }
    // The item's slot, or the empty slot where it would go.
    std::size_t Probe(const TScanItem* item) const {
        const std::size_t mask = Slots.size() - 1;
        std::size_t i = Home(item);
        while (Slots[i].Key && Slots[i].Key != item)
            i = (i + 1) & mask;
        return i;
    }
    void Rehash(std::size_t want) {
        std::size_t capacity = 16;
        while (capacity < want)
            capacity <<= 1;
        std::vector<TSlot> old(capacity);
        old.swap(Slots);
        for (const TSlot& slot : old)
            if (slot.Key) Slots[Probe(slot.Key)] = slot;
    }

    std::vector<TSlot> Slots; // a power of two, at most half full
    std::size_t Used = 0;
};

class TSelectionList {
public:
    int size() const { return static_cast<int>(Positions.size()); }
    bool empty() const { return Positions.empty(); }
    bool Contains(const TScanItem* item) const { return Positions.Contains(item); }

    // False, and nothing changes, when the item is listed already.
    bool Append(TScanItem* item) {
        if (!Positions.Insert(item, Entries.size())) return false;
        Entries.push_back(item);
        return true;
    }
    // False when the item was not listed.
    bool Remove(const TScanItem* item) {
        std::size_t place = 0;
        if (!Positions.Erase(item, place)) return false;
        Entries[place] = nullptr;
        if (Entries.size() > 2 * Positions.size() + kSlack) Squeeze();
        return true;
    }
    void clear() {
        Entries.clear();
        Positions.clear();
    }
    void reserve(std::size_t count) {
        Entries.reserve(count);
        Positions.reserve(count);
    }

    // The files in the order of selection.
    template <class F> void ForEach(F&& visit) const {
        for (TScanItem* item : Entries)
            if (item) visit(item);
    }
    std::vector<TScanItem*> Items() const {
        std::vector<TScanItem*> items;
        items.reserve(Positions.size());
        ForEach([&](TScanItem* item) { items.push_back(item); });
        return items;
    }

private:
    static constexpr std::size_t kSlack = 64;

    void Squeeze() {
        std::size_t next = 0;
        for (TScanItem* item : Entries) {
            if (!item) continue;
            Positions.Set(item, next);
            Entries[next++] = item;
        }
        Entries.resize(next);
    }

    std::vector<TScanItem*> Entries; // null where a file was removed
    TItemPlaces Positions;
};

} // namespace nsScan
