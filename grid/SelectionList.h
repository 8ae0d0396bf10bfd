// TSelectionList: the grid's selected files, in the order of selection.
//
// Each file is listed at most once. Append and Remove take constant time: a
// removed file leaves a hole that a later walk skips, and the holes are
// squeezed out once they outnumber the files. The list does not own the
// items. GUI thread only.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace nsScan {

class TScanItem;

class TSelectionList {
public:
    int size() const { return static_cast<int>(Positions.size()); }
    bool empty() const { return Positions.empty(); }
    bool Contains(const TScanItem* item) const { return Positions.count(item) != 0; }

    // False, and nothing changes, when the item is listed already.
    bool Append(TScanItem* item) {
        if (!Positions.emplace(item, Entries.size()).second) return false;
        Entries.push_back(item);
        return true;
    }
    // False when the item was not listed.
    bool Remove(const TScanItem* item) {
        const auto found = Positions.find(item);
        if (found == Positions.end()) return false;
        Entries[found->second] = nullptr;
        Positions.erase(found);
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
            Positions[item] = next;
            Entries[next++] = item;
        }
        Entries.resize(next);
    }

    std::vector<TScanItem*> Entries; // null where a file was removed
    std::unordered_map<const TScanItem*, std::size_t> Positions;
};

} // namespace nsScan
