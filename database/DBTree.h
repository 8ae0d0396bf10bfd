// TDBTree: the in-memory B+ tree behind each index of an open table.
//
// One tree indexes one field. It maps a key either to one 32-bit row id (a unique
// tree) or to a list of row ids (a non-unique tree). Values live only in the leaves,
// which are chained in key order; internal nodes hold separators, copies of the
// smallest key of their right subtree. The tree is built when its table opens and
// freed when it closes; it has no lock of its own and relies on the table's lock.
//
// The tree is generic over the key width: 1, 2, 4 and 8-byte keys are unsigned
// integers, 16 and 32-byte keys are read as 8-byte little-endian words and compare
// word by word from word 0 (not byte-wise). KeyFromBytes turns a field's stored
// bytes into a key.
//
// Node shape: 41 key slots and 41 pointer-sized slots. A node's keys sit in slots
// 1 to Count; in an internal node slot j is child j (child 0 holds the keys below
// key 1); in a leaf slot j is the value of key j. A node splits when it reaches 40
// keys; every node but the root keeps 19 to 39 keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

constexpr int kDBTreeSlots = 41;      // key and pointer slots per node
constexpr int kDBTreeSplitCount = 40; // a node that reaches this count splits
constexpr int kDBTreeMaxCount = 39;   // most keys a node holds at rest
constexpr int kDBTreeMinCount = 19;   // fewest keys of a node other than the root

// The row ids of one key of a non-unique tree, ascending, never empty. One
// allocation holds the header and the ids; growing may move it, so only the tree
// that owns it changes it.
class TDBRowIdList {
public:
    static TDBRowIdList* Create(uint32_t rowId);
    static void Free(TDBRowIdList* list);
    // Appends rowId at the end; returns the list's address, which may have changed.
    static TDBRowIdList* Append(TDBRowIdList* list, uint32_t rowId);

    size_t Count() const { return CountValue; }
    uint32_t operator[](size_t i) const { return Ids()[i]; }
    const uint32_t* begin() const { return Ids(); }
    const uint32_t* end() const { return Ids() + CountValue; }
    // Index of the first id not smaller than rowId (Count() when there is none).
    size_t LowerBound(uint32_t rowId) const;
    // Erases the id at index; the later ids move down one place.
    void Erase(size_t index);

private:
    TDBRowIdList() = default;
    uint32_t* Ids() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* Ids() const { return reinterpret_cast<const uint32_t*>(this + 1); }

    size_t CountValue = 0;
    size_t Capacity = 0;
};

// The nodes of one tree, carved from chunks that the tree owns: allocating a node is a pointer bump or a
// free-list pop, a tree's nodes sit close together, and the large chunks ask for huge pages, so that a
// descent through a tree of a million keys seldom misses the address translation cache.
class TDBTreeNodePool {
public:
    explicit TDBTreeNodePool(size_t nodeSize) : NodeSize(nodeSize) {}
    ~TDBTreeNodePool() { ReleaseAll(); }
    TDBTreeNodePool(const TDBTreeNodePool&) = delete;
    TDBTreeNodePool& operator=(const TDBTreeNodePool&) = delete;

    void* Allocate();
    void Release(void* node);
    // Frees every chunk, and with them every node.
    void ReleaseAll();

private:
    void AddChunk();

    size_t NodeSize;
    std::vector<std::pair<void*, size_t>> Chunks; // address, size in bytes
    void* FreeNodes = nullptr;                    // a released node holds the next one in its first bytes
    char* NextNode = nullptr;
    char* ChunkEnd = nullptr;
    size_t ChunkBytes = 0;
};

// Key type and word layout of each key width: integers up to 8 bytes, arrays of 8-byte words above.
template <unsigned Width> struct TDBTreeKeyTraits {
    static_assert(Width == 1 || Width == 2 || Width == 4 || Width == 8 || Width == 16 || Width == 32);
    using TWord = std::conditional_t<
        Width == 1, uint8_t,
        std::conditional_t<Width == 2, uint16_t, std::conditional_t<Width == 4, uint32_t, uint64_t>>>;
    static constexpr int Words = Width <= 8 ? 1 : int(Width / 8);
    using TKey = std::conditional_t<Words == 1, TWord, std::array<uint64_t, Words>>;
};

template <unsigned Width> struct alignas(64) TDBTreeNode {
    using TWord = typename TDBTreeKeyTraits<Width>::TWord;
    using TKey = typename TDBTreeKeyTraits<Width>::TKey;
    static constexpr int Words = TDBTreeKeyTraits<Width>::Words;

    union TSlot {
        TDBTreeNode* Child; // internal node
        uint32_t RowId;     // leaf of a unique tree
        TDBRowIdList* List; // leaf of a non-unique tree
    };

    uint16_t Count = 0;
    uint8_t Leaf = 0;
    TDBTreeNode* Parent = nullptr;
    TDBTreeNode* Next = nullptr; // leaves only: the next leaf in key order
    // Word w of key j is KeyWords[w][j]. Searches read word 0 of the keys, which
    // decides nearly every comparison, so a search touches a few cache lines
    // instead of one per probed key.
    TWord KeyWords[Words][kDBTreeSlots];
    TSlot Slots[kDBTreeSlots];

    static TWord KeyWord(const TKey& key, int w) {
        if constexpr (Words == 1)
            return key;
        else
            return key[w];
    }
    TKey Key(int j) const {
        if constexpr (Words == 1) {
            return KeyWords[0][j];
        } else {
            TKey key;
            for (int w = 0; w < Words; ++w)
                key[w] = KeyWords[w][j];
            return key;
        }
    }
    void SetKey(int j, const TKey& key) {
        for (int w = 0; w < Words; ++w)
            KeyWords[w][j] = KeyWord(key, w);
    }
    TDBTreeNode* Child(int j) const { return Slots[j].Child; }
    uint32_t RowId(int j) const { return Slots[j].RowId; }
    TDBRowIdList* List(int j) const { return Slots[j].List; }

    // The largest j from 0 to Count with key j <= key (0 when every key is greater).
    int Pos(const TKey& key) const;
    // The index (1 to Count) of key, or -1.
    int IndexOf(const TKey& key) const {
        int j = Pos(key);
        return j > 0 && KeyEquals(j, key) ? j : -1;
    }
    bool KeyEquals(int j, const TKey& key) const {
        for (int w = 0; w < Words; ++w)
            if (KeyWords[w][j] != KeyWord(key, w)) return false;
        return true;
    }
};

template <unsigned Width> class TDBTree {
public:
    using TKey = typename TDBTreeKeyTraits<Width>::TKey;
    using TNode = TDBTreeNode<Width>;

    explicit TDBTree(bool unique) : UniqueKeys(unique) {}
    ~TDBTree() { Clear(); }
    TDBTree(const TDBTree&) = delete;
    TDBTree& operator=(const TDBTree&) = delete;

    // 0 added; 1 unique tree already holding key; 2 non-unique tree already listing rowId under key.
    int Add(TKey key, uint32_t rowId);
    // 0 removed; 1 nothing removed. A unique tree drops key only when it holds rowId; a non-unique
    // tree drops rowId from key's list (and key with its last id), or key with its whole list when
    // rowId is 0.
    int Remove(TKey key, uint32_t rowId);
    // The leaf the descent for key reaches, with key's index in it (1 to Count) or -1 when the key is
    // absent, and in childIndex (when given) the leaf's child index in its parent (0 for the root).
    // Null (index -1) for an empty tree. Allocates nothing.
    TNode* Find(TKey key, int& index, int* childIndex = nullptr) const;
    // Frees every node and row-id list; the tree becomes empty.
    void Clear();

    TNode* Root() const { return RootNode; }
    bool Unique() const { return UniqueKeys; }

    // The key stored in a field's Width bytes (little-endian integers or words).
    static TKey KeyFromBytes(const void* bytes);

private:
    TNode* Descend(const TKey& key, int* childIndex) const;
    // Inserts key with value as key i of leaf, splitting nodes upward as they fill.
    void InsertIntoLeaf(TNode* leaf, int i, const TKey& key, typename TNode::TSlot value);
    void RemoveFromLeaf(TNode* leaf, int index, int childIndex, const TKey& key);
    void ParentLostKey(TNode* parent, TNode* merged);
    TNode* RebalanceInternal(TNode* node);
    void AppendSibling(TNode* node, TNode* right, const TKey* separator = nullptr);
    void ReplaceAncestorKey(TNode* from, const TKey& oldKey, const TKey& newKey);
    void FreeNode(TNode* node);

    TNode* NewNode(bool leaf);

    TNode* RootNode = nullptr;
    bool UniqueKeys;
    TDBTreeNodePool Nodes{sizeof(TNode)};
};

extern template struct TDBTreeNode<1>;
extern template struct TDBTreeNode<2>;
extern template struct TDBTreeNode<4>;
extern template struct TDBTreeNode<8>;
extern template struct TDBTreeNode<16>;
extern template struct TDBTreeNode<32>;
extern template class TDBTree<1>;
extern template class TDBTree<2>;
extern template class TDBTree<4>;
extern template class TDBTree<8>;
extern template class TDBTree<16>;
extern template class TDBTree<32>;
