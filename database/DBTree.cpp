#include "database/DBTree.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

// ---------------------------------------------------------------------------
// TDBRowIdList

namespace {
TDBRowIdList* AllocateList(size_t capacity) {
    return static_cast<TDBRowIdList*>(::operator new(sizeof(TDBRowIdList) + capacity * sizeof(uint32_t)));
}
} // namespace

TDBRowIdList* TDBRowIdList::Create(uint32_t rowId) {
    // Most keys of the frame-hash and file-id indexes carry one or two rows.
    constexpr size_t kFirstCapacity = 2;
    TDBRowIdList* list = new (AllocateList(kFirstCapacity)) TDBRowIdList;
    list->Capacity = kFirstCapacity;
    list->CountValue = 1;
    list->Ids()[0] = rowId;
    return list;
}

void TDBRowIdList::Free(TDBRowIdList* list) {
    if (list) {
        list->~TDBRowIdList();
        ::operator delete(list);
    }
}

TDBRowIdList* TDBRowIdList::Append(TDBRowIdList* list, uint32_t rowId) {
    if (list->CountValue == list->Capacity) {
        size_t capacity = list->Capacity * 2;
        TDBRowIdList* grown = new (AllocateList(capacity)) TDBRowIdList;
        grown->Capacity = capacity;
        grown->CountValue = list->CountValue;
        std::memcpy(grown->Ids(), list->Ids(), list->CountValue * sizeof(uint32_t));
        Free(list);
        list = grown;
    }
    list->Ids()[list->CountValue++] = rowId;
    return list;
}

size_t TDBRowIdList::LowerBound(uint32_t rowId) const {
    size_t low = 0, high = CountValue;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (Ids()[middle] < rowId)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

void TDBRowIdList::Erase(size_t index) {
    std::memmove(Ids() + index, Ids() + index + 1, (CountValue - index - 1) * sizeof(uint32_t));
    --CountValue;
}

// ---------------------------------------------------------------------------
// TDBTreeNodePool

namespace {
constexpr size_t kHugePage = 2 * 1024 * 1024;
constexpr size_t kFirstChunkNodes = 8;
} // namespace

void TDBTreeNodePool::AddChunk() {
    // Chunks double from a few nodes, so that the many small trees stay small, up to one huge page.
    ChunkBytes = ChunkBytes == 0 ? NodeSize * kFirstChunkNodes : std::min(ChunkBytes * 2, kHugePage);
    size_t alignment = ChunkBytes == kHugePage ? kHugePage : 64;
    void* chunk = std::aligned_alloc(alignment, ChunkBytes);
    if (!chunk) throw std::bad_alloc();
    if (ChunkBytes == kHugePage) madvise(chunk, ChunkBytes, MADV_HUGEPAGE);
    Chunks.emplace_back(chunk, ChunkBytes);
    ASAN_POISON_MEMORY_REGION(chunk, ChunkBytes);
    NextNode = static_cast<char*>(chunk);
    ChunkEnd = NextNode + ChunkBytes;
}

void* TDBTreeNodePool::Allocate() {
    void* node;
    if (FreeNodes) {
        node = FreeNodes;
        ASAN_UNPOISON_MEMORY_REGION(node, NodeSize);
        std::memcpy(&FreeNodes, node, sizeof(void*));
    } else {
        if (size_t(ChunkEnd - NextNode) < NodeSize) AddChunk();
        node = NextNode;
        NextNode += NodeSize;
        ASAN_UNPOISON_MEMORY_REGION(node, NodeSize);
    }
    return node;
}

void TDBTreeNodePool::Release(void* node) {
    std::memcpy(node, &FreeNodes, sizeof(void*));
    FreeNodes = node;
    ASAN_POISON_MEMORY_REGION(node, NodeSize);
}

void TDBTreeNodePool::ReleaseAll() {
    for (auto [chunk, bytes] : Chunks) {
        ASAN_UNPOISON_MEMORY_REGION(chunk, bytes);
        std::free(chunk);
    }
    Chunks.clear();
    FreeNodes = nullptr;
    NextNode = ChunkEnd = nullptr;
    ChunkBytes = 0;
}

// ---------------------------------------------------------------------------
// Node helpers

namespace {

// Moves count keys with their slots from src (from srcIndex) to dst (from dstIndex); the ranges may overlap.
template <unsigned Width>
void MoveEntries(TDBTreeNode<Width>* dst, int dstIndex, TDBTreeNode<Width>* src, int srcIndex, int count) {
    if (count <= 0) return;
    using TWord = typename TDBTreeNode<Width>::TWord;
    for (int w = 0; w < TDBTreeNode<Width>::Words; ++w)
        std::memmove(&dst->KeyWords[w][dstIndex], &src->KeyWords[w][srcIndex], count * sizeof(TWord));
    std::memmove(&dst->Slots[dstIndex], &src->Slots[srcIndex], count * sizeof(dst->Slots[0]));
}

// Removes key j and slot j (1 to Count) from node.
template <unsigned Width> void DropEntry(TDBTreeNode<Width>* node, int j) {
    MoveEntries(node, j, node, j + 1, node->Count - j);
    --node->Count;
}

// Inserts key as key i (its place: one after its position), with value as the slot right of it (a leaf's
// value or a right child).
template <unsigned Width>
void InsertEntry(TDBTreeNode<Width>* node, int i, const typename TDBTreeNode<Width>::TKey& key,
                 typename TDBTreeNode<Width>::TSlot value) {
    MoveEntries(node, i + 1, node, i, node->Count - i + 1);
    node->SetKey(i, key);
    node->Slots[i] = value;
    ++node->Count;
}

template <unsigned Width> void AdoptChildren(TDBTreeNode<Width>* node, int from, int to) {
    for (int j = from; j <= to; ++j)
        node->Slots[j].Child->Parent = node;
}

// Index of the first of the n words that is not below (Strict) or above (!Strict) word; n when none.
// Branch-free so that a node's search costs no mispredictions.
template <bool Strict, typename TWord> int WordBound(const TWord* words, int n, TWord word) {
    if (n == 0) return 0;
    const TWord* base = words;
    while (n > 1) {
        int half = n / 2;
        bool right = Strict ? base[half - 1] < word : base[half - 1] <= word;
        base = right ? base + half : base;
        n -= half;
    }
    bool right = Strict ? base[0] < word : base[0] <= word;
    return int(base - words) + right;
}

// Asks for the cache lines that a descent through node reads (its header, word 0 of its keys and its
// slots) all at once, rather than one by one as the binary search's probes and the slot read would.
template <unsigned Width> void PrefetchSearchedWords(const TDBTreeNode<Width>* node) {
    auto prefetch = [](const void* from, const void* to) {
        for (auto* line = static_cast<const char*>(from); line <= static_cast<const char*>(to); line += 64)
            __builtin_prefetch(line);
    };
    prefetch(node, &node->KeyWords[0][kDBTreeSlots - 1]);
    prefetch(&node->Slots[0], &node->Slots[kDBTreeSlots - 1]);
}

} // namespace

template <unsigned Width> int TDBTreeNode<Width>::Pos(const TKey& key) const {
    TWord first = KeyWord(key, 0);
    if constexpr (Words == 1) {
        return WordBound<false>(&KeyWords[0][1], Count, first);
    } else {
        // Keys whose word 0 is below the key's are all below it; among the few with an equal
        // word 0 the later words decide.
        int j = WordBound<true>(&KeyWords[0][1], Count, first);
        while (j < Count && KeyWords[0][j + 1] == first) {
            int w = 1;
            while (w < Words - 1 && KeyWords[w][j + 1] == KeyWord(key, w))
                ++w;
            if (KeyWords[w][j + 1] > KeyWord(key, w)) break;
            ++j;
        }
        return j;
    }
}

// ---------------------------------------------------------------------------
// TDBTree

template <unsigned Width> typename TDBTree<Width>::TKey TDBTree<Width>::KeyFromBytes(const void* bytes) {
    using TWord = typename TNode::TWord;
    auto readWord = [](const unsigned char* p) {
        TWord word = 0;
        for (size_t b = 0; b < sizeof(TWord); ++b)
            word |= TWord(TWord(p[b]) << (8 * b));
        return word;
    };
    const auto* p = static_cast<const unsigned char*>(bytes);
    if constexpr (TNode::Words == 1) {
        return readWord(p);
    } else {
        TKey key;
        for (int w = 0; w < TNode::Words; ++w)
            key[w] = readWord(p + w * sizeof(TWord));
        return key;
    }
}

template <unsigned Width>
typename TDBTree<Width>::TNode* TDBTree<Width>::Descend(const TKey& key, int* childIndex) const {
    TNode* node = RootNode;
    int child = 0;
    while (!node->Leaf) {
        child = node->Pos(key);
        node = node->Child(child);
        PrefetchSearchedWords(node);
    }
    if (childIndex) *childIndex = child;
    return node;
}

template <unsigned Width>
typename TDBTree<Width>::TNode* TDBTree<Width>::Find(TKey key, int& index, int* childIndex) const {
    if (!RootNode) {
        index = -1;
        if (childIndex) *childIndex = 0;
        return nullptr;
    }
    TNode* leaf = Descend(key, childIndex);
    index = leaf->IndexOf(key);
    return leaf;
}

template <unsigned Width> int TDBTree<Width>::Add(TKey key, uint32_t rowId) {
    if (!RootNode) RootNode = NewNode(true);
    TNode* leaf = Descend(key, nullptr);
    int pos = leaf->Pos(key);
    if (pos > 0 && leaf->KeyEquals(pos, key)) {
        if (UniqueKeys) return 1;
        TDBRowIdList* list = leaf->List(pos);
        size_t at = list->LowerBound(rowId);
        if (at < list->Count() && (*list)[at] == rowId) return 2;
        leaf->Slots[pos].List = TDBRowIdList::Append(list, rowId);
        return 0;
    }
    typename TNode::TSlot value;
    if (UniqueKeys)
        value.RowId = rowId;
    else
        value.List = TDBRowIdList::Create(rowId);
    InsertIntoLeaf(leaf, pos + 1, key, value);
    return 0;
}

// Insertion with splitting, from the leaf upward.
template <unsigned Width>
void TDBTree<Width>::InsertIntoLeaf(TNode* leaf, int i, const TKey& key, typename TNode::TSlot value) {
    TNode* node = leaf;
    InsertEntry(node, i, key, value);
    while (node->Count == kDBTreeSplitCount) {
        constexpr int kSeparator = 21;
        TNode* right = NewNode(node->Leaf);
        TKey separator = node->Key(kSeparator);
        if (node->Leaf) {
            right->Next = node->Next;
            node->Next = right;
            // The separator stays in the new leaf as its first key; a copy goes up.
            MoveEntries(right, 1, node, kSeparator, kDBTreeSplitCount - kSeparator + 1);
            right->Count = kDBTreeSplitCount - kSeparator + 1;
        } else {
            // The separator goes up and stays in neither half; its child becomes child 0 of the new node.
            right->Slots[0] = node->Slots[kSeparator];
            MoveEntries(right, 1, node, kSeparator + 1, kDBTreeSplitCount - kSeparator);
            right->Count = kDBTreeSplitCount - kSeparator;
            AdoptChildren(right, 0, right->Count);
        }
        node->Count = kSeparator - 1;

        typename TNode::TSlot rightSlot;
        rightSlot.Child = right;
        TNode* parent = node->Parent;
        if (!parent) {
            parent = NewNode(false);
            parent->Slots[0].Child = node;
            node->Parent = parent;
            RootNode = parent;
        }
        right->Parent = parent;
        InsertEntry(parent, parent->Pos(separator) + 1, separator, rightSlot);
        node = parent;
    }
}

template <unsigned Width> int TDBTree<Width>::Remove(TKey key, uint32_t rowId) {
    if (!RootNode) return 1;
    int index, childIndex;
    TNode* leaf = Find(key, index, &childIndex);
    if (index < 0) return 1;
    if (UniqueKeys) {
        // The key goes only with the row it names: a row left out of a unique index (a clash at
        // build time) must not take another row's entry with it when it is deleted.
        if (leaf->RowId(index) != rowId) return 1;
    } else {
        TDBRowIdList* list = leaf->List(index);
        if (rowId != 0) {
            size_t at = list->LowerBound(rowId);
            if (at == list->Count() || (*list)[at] != rowId) return 1;
            list->Erase(at);
            if (list->Count() > 0) return 0;
        }
        TDBRowIdList::Free(list);
    }
    RemoveFromLeaf(leaf, index, childIndex, key);
    return 0;
}

// Drops key index of leaf, whose child index in its parent is childIndex, and restores the
// occupancy and separator rules.
template <unsigned Width>
void TDBTree<Width>::RemoveFromLeaf(TNode* leaf, int index, int childIndex, const TKey& key) {
    DropEntry(leaf, index);
    TNode* parent = leaf->Parent;
    if (!parent) {
        if (leaf->Count == 0) {
            FreeNode(leaf);
            RootNode = nullptr;
        }
        return;
    }
    bool wasFirst = index == 1;
    if (leaf->Count >= kDBTreeMinCount) {
        if (wasFirst) ReplaceAncestorKey(parent, key, leaf->Key(1));
        return;
    }

    const int count = leaf->Count;
    if (childIndex > 0) {
        TNode* left = parent->Child(childIndex - 1);
        const int m = left->Count;
        if (m > kDBTreeMinCount) {
            int t = (m - (kDBTreeMinCount - 1)) / 2;
            MoveEntries(leaf, 1 + t, leaf, 1, count);
            MoveEntries(leaf, 1, left, m - t + 1, t);
            left->Count = uint16_t(m - t);
            leaf->Count = uint16_t(count + t);
            // The leaf's separator is key childIndex of its parent, whichever key it held.
            parent->SetKey(childIndex, leaf->Key(1));
            return;
        }
        AppendSibling(left, leaf);
        DropEntry(parent, childIndex);
        ParentLostKey(parent, left);
        return;
    }

    TNode* right = parent->Child(1);
    const int m = right->Count;
    if (m > kDBTreeMinCount) {
        int t = (m - (kDBTreeMinCount - 1)) / 2;
        MoveEntries(leaf, count + 1, right, 1, t);
        MoveEntries(right, 1, right, t + 1, m - t);
        right->Count = uint16_t(m - t);
        leaf->Count = uint16_t(count + t);
        parent->SetKey(1, right->Key(1));
        if (wasFirst) ReplaceAncestorKey(parent, key, leaf->Key(1));
        return;
    }
    AppendSibling(leaf, right);
    DropEntry(parent, 1);
    if (wasFirst) ReplaceAncestorKey(parent, key, leaf->Key(1));
    ParentLostKey(parent, leaf);
}

// parent has just lost a key and a child through a merge that left merged: collapse an empty
// root, or rebalance an internal node that dropped below its minimum, upward as far as needed.
template <unsigned Width> void TDBTree<Width>::ParentLostKey(TNode* parent, TNode* merged) {
    while (true) {
        if (!parent->Parent) {
            if (parent->Count == 0) {
                FreeNode(parent);
                RootNode = merged;
                merged->Parent = nullptr;
            }
            return;
        }
        if (parent->Count >= kDBTreeMinCount) return;
        merged = RebalanceInternal(parent);
        if (!merged) return;
        parent = merged->Parent;
    }
}

// Rebalances internal node with 18 keys against a sibling: rotates one key through the parent
// (returns null) or merges the two (returns the merged node, whose parent has lost a key).
template <unsigned Width> typename TDBTree<Width>::TNode* TDBTree<Width>::RebalanceInternal(TNode* node) {
    TNode* parent = node->Parent;
    const int c = parent->Pos(node->Key(1));
    const int count = node->Count;
    if (c > 0) {
        TNode* left = parent->Child(c - 1);
        const int m = left->Count;
        TKey separator = parent->Key(c);
        if (m > kDBTreeMinCount) {
            MoveEntries(node, 1, node, 0, count + 1);
            node->SetKey(1, separator);
            node->Slots[0] = left->Slots[m];
            node->Slots[0].Child->Parent = node;
            node->Count = uint16_t(count + 1);
            parent->SetKey(c, left->Key(m));
            left->Count = uint16_t(m - 1);
            return nullptr;
        }
        AppendSibling(left, node, &separator);
        DropEntry(parent, c);
        return left;
    }

    TNode* right = parent->Child(1);
    const int m = right->Count;
    TKey separator = parent->Key(1);
    if (m > kDBTreeMinCount) {
        node->SetKey(count + 1, separator);
        node->Slots[count + 1] = right->Slots[0];
        node->Slots[count + 1].Child->Parent = node;
        node->Count = uint16_t(count + 1);
        parent->SetKey(1, right->Key(1));
        right->Slots[0] = right->Slots[1];
        MoveEntries(right, 1, right, 2, m - 1);
        right->Count = uint16_t(m - 1);
        return nullptr;
    }
    AppendSibling(node, right, &separator);
    DropEntry(parent, 1);
    return node;
}

// Merges right, the right neighbour of node under the same parent, into node and frees it; the caller
// drops their separator from the parent. Internal nodes take the separator down between their keys.
template <unsigned Width>
void TDBTree<Width>::AppendSibling(TNode* node, TNode* right, const TKey* separator) {
    const int count = node->Count;
    if (node->Leaf) {
        MoveEntries(node, count + 1, right, 1, right->Count);
        node->Count = uint16_t(count + right->Count);
        node->Next = right->Next;
    } else {
        node->SetKey(count + 1, *separator);
        node->Slots[count + 1] = right->Slots[0];
        MoveEntries(node, count + 2, right, 1, right->Count);
        node->Count = uint16_t(count + 1 + right->Count);
        AdoptChildren(node, count + 1, node->Count);
    }
    FreeNode(right);
}

// Replaces oldKey by newKey in the nearest ancestor, from `from` up to the root, that holds it.
template <unsigned Width>
void TDBTree<Width>::ReplaceAncestorKey(TNode* from, const TKey& oldKey, const TKey& newKey) {
    for (TNode* node = from; node; node = node->Parent) {
        int j = node->IndexOf(oldKey);
        if (j > 0) {
            node->SetKey(j, newKey);
            return;
        }
    }
}

template <unsigned Width> typename TDBTree<Width>::TNode* TDBTree<Width>::NewNode(bool leaf) {
    TNode* node = new (Nodes.Allocate()) TNode;
    node->Leaf = leaf;
    return node;
}

template <unsigned Width> void TDBTree<Width>::FreeNode(TNode* node) {
    Nodes.Release(node);
}

template <unsigned Width> void TDBTree<Width>::Clear() {
    if (RootNode && !UniqueKeys) {
        TNode* leaf = RootNode;
        while (!leaf->Leaf)
            leaf = leaf->Child(0);
        for (; leaf; leaf = leaf->Next)
            for (int j = 1; j <= leaf->Count; ++j)
                TDBRowIdList::Free(leaf->List(j));
    }
    RootNode = nullptr;
    Nodes.ReleaseAll();
}

template struct TDBTreeNode<1>;
template struct TDBTreeNode<2>;
template struct TDBTreeNode<4>;
template struct TDBTreeNode<8>;
template struct TDBTreeNode<16>;
template struct TDBTreeNode<32>;
template class TDBTree<1>;
template class TDBTree<2>;
template class TDBTree<4>;
template class TDBTree<8>;
template class TDBTree<16>;
template class TDBTree<32>;
