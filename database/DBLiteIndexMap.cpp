// Placeholder index over std::map until the B-tree lands.
#include "database/DBLiteIndex.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace {

using TKey = std::array<std::uint64_t, 4>;

// Packs up to 32 key bytes into four little-endian 64-bit words, byte i going into word i/8 at bit
// 8*(i%8). Unused bytes stay zero. std::array compares word 0 first.
TKey ReadKey(const std::uint8_t* p, int width) {
    TKey k{};
    for (int i = 0; i < width; ++i)
        k[i / 8] |= std::uint64_t(p[i]) << (8 * (i % 8));
    return k;
}

// Unique indexes use unique_, which maps each key to one row id; non-unique ones use lists_, which
// maps each key to a vector of row ids. Only the map that matches Unique is ever filled.
class TMapIndex : public TDBLiteIndex {
public:
    int Add(const std::uint8_t* key, std::uint32_t rowId) override {
        const TKey k = ReadKey(key, Width);
        if (Unique) return unique_.emplace(k, rowId).second ? 0 : 1;
        // operator[] creates an empty list for a key not yet held, before the duplicate check
        // runs.
        auto& ids = lists_[k];
        auto it = std::lower_bound(ids.begin(), ids.end(), rowId);
        if (it != ids.end() && *it == rowId) return 2;
        ids.push_back(rowId);
        return 0;
    }
    int Remove(const std::uint8_t* key, std::uint32_t rowId) override {
        const TKey k = ReadKey(key, Width);
        if (Unique) return unique_.erase(k) ? 0 : 1;
        auto it = lists_.find(k);
        if (it == lists_.end()) return 1;
        // Row id 0 drops the key with its whole list. Otherwise the key goes too once its last row
        // id is removed, so no key is left with an empty list.
        if (rowId != 0) {
            auto& ids = it->second;
            auto at = std::lower_bound(ids.begin(), ids.end(), rowId);
            if (at == ids.end() || *at != rowId) return 1;
            ids.erase(at);
            if (!ids.empty()) return 0;
        }
        lists_.erase(it);
        return 0;
    }
    TDBLiteKeyValue Find(const std::uint8_t* key) const override {
        const TKey k = ReadKey(key, Width);
        TDBLiteKeyValue v;
        if (Unique) {
            auto it = unique_.find(k);
            if (it != unique_.end()) v.RowId = it->second;
        } else {
            auto it = lists_.find(k);
            if (it != lists_.end()) {
                // Ids points into the vector held in the map, so it stays valid only until the
                // next Add or Remove on that key.
                v.Ids = it->second.data();
                v.Count = it->second.size();
            }
        }
        return v;
    }
    // In a unique index each key is one row, so rows equals keys; otherwise rows is the sum of all
    // list sizes.
    void Count(std::int64_t& keys, std::int64_t& rows) const override {
        keys = Unique ? unique_.size() : lists_.size();
        rows = keys;
        if (!Unique) {
            rows = 0;
            for (const auto& [k, ids] : lists_)
                rows += ids.size();
        }
    }

private:
    std::map<TKey, std::uint32_t> unique_;
    std::map<TKey, std::vector<std::uint32_t>> lists_;
};

} // namespace

std::unique_ptr<TDBLiteIndex> MakeDBLiteIndex(int width, bool unique) {
    auto index = std::make_unique<TMapIndex>();
    index->Width = width;
    index->Unique = unique;
    return index;
}
