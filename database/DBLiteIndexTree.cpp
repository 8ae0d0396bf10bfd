// The table's indexes over the B+ tree, one instance per key width.
#include "database/DBLiteIndex.h"
#include "database/DBTree.h"

namespace {

// Adapts a TDBTree with W-byte keys to the index interface. Width comes from W and Unique from the
// constructor flag, so the table handles every width alike.
template <unsigned W> class TTreeIndex : public TDBLiteIndex {
public:
    using TTree = TDBTree<W>;

    explicit TTreeIndex(bool unique) : tree_(unique) {
        this->Width = W;
        this->Unique = unique;
    }
    int Add(const std::uint8_t* key, std::uint32_t rowId) override {
        // Passes the tree's result code on unchanged as the index's result.
        return tree_.Add(TTree::KeyFromBytes(key), rowId);
    }
    int Remove(const std::uint8_t* key, std::uint32_t rowId) override {
        return tree_.Remove(TTree::KeyFromBytes(key), rowId);
    }
    TDBLiteKeyValue Find(const std::uint8_t* key) const override {
        TDBLiteKeyValue value;
        // An empty tree has no root, so the search is skipped and the empty value means "not
        // found".
        if (!tree_.Root()) return value;
        int index = -1;
        const auto* leaf = tree_.Find(TTree::KeyFromBytes(key), index);
        // Leaf entries are numbered from 1 (Count walks 1 to Count as well), so a position below 1
        // means the key is absent.
        if (!leaf || index < 1) return value;
        if (Unique) {
            value.RowId = leaf->RowId(index);
        } else {
            const TDBRowIdList* list = leaf->List(index);
            value.Ids = list->begin();
            value.Count = list->Count();
        }
        return value;
    }
    // From the leftmost leaf along the leaf chain.
    void Count(std::int64_t& keys, std::int64_t& rows) const override {
        keys = rows = 0;
        const auto* node = tree_.Root();
        while (node && !node->Leaf)
            node = node->Child(0);
        for (; node; node = node->Next) {
            keys += node->Count;
            if (Unique) continue;
            // Non-unique only: adds the size of each key's row-id list to rows.
            for (int j = 1; j <= node->Count; ++j)
                rows += static_cast<std::int64_t>(node->List(j)->Count());
        }
        // Each unique key holds exactly one row, so rows is taken from keys instead of being
        // summed.
        if (Unique) rows = keys;
    }

private:
    TTree tree_;
};

} // namespace

// Any width other than the six key widths gives null. BuildIndexes asks only for those six,
// because it passes over width 0.
std::unique_ptr<TDBLiteIndex> MakeDBLiteIndex(int width, bool unique) {
    switch (width) {
    case 1:
        return std::make_unique<TTreeIndex<1>>(unique);
    case 2:
        return std::make_unique<TTreeIndex<2>>(unique);
    case 4:
        return std::make_unique<TTreeIndex<4>>(unique);
    case 8:
        return std::make_unique<TTreeIndex<8>>(unique);
    case 16:
        return std::make_unique<TTreeIndex<16>>(unique);
    case 32:
        return std::make_unique<TTreeIndex<32>>(unique);
    default:
        return nullptr;
    }
}
