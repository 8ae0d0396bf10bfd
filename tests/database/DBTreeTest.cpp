/*
 * Tests TDBTree<W> for key widths of 1 to 32 bytes, unique and non-unique, by checking both its
 * result codes and its whole structure. TTreeCheck walks a tree from the root, checks node counts,
 * key order and ranges, separators, leaf depth and the leaf chain, and gathers (key, row id)
 * pairs. The random test compares those pairs with a std::map after every step. Shape and RootKeys
 * print the key counts per level and the root's keys, so the fixed cases on 4-byte keys can state
 * exact splits, borrows and merges. Small tables then pin Find, Add, Remove, Clear and key order.
 */
#include "database/DBTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The n-th key of a test key space: distinct for distinct n, with the top bits in play (so that a signed
// comparison shows) and, for word keys, many keys sharing their leading words (so that later words decide).
template <unsigned W> typename TDBTree<W>::TKey MakeKey(uint32_t n) {
    // Multiplying by an odd constant is one-to-one modulo a power of two, so each branch keeps n
    // distinct. For 1-byte keys 167 is odd, so the 256 values of n below 256 give 256 different
    // keys, and the wider branches carry n times an odd constant in their full width or last word.
    constexpr uint64_t kOdd = 0x9E3779B97F4A7C15ull;
    // For 16- and 32-byte keys, n and n + 61 share word 0, so later words must decide. For 32-byte
    // keys, (n % 61) << 58 fills only the top six bits, which sets the high bit for values from 32
    // up.
    if constexpr (W == 1)
        return uint8_t(n * 167u);
    else if constexpr (W == 2)
        return uint16_t(n * 40503u);
    else if constexpr (W == 4)
        return uint32_t(n * 2654435761u);
    else if constexpr (W == 8)
        return n * kOdd;
    else if constexpr (W == 16)
        return {(n % 61) * kOdd, n * kOdd};
    else
        return {uint64_t(n % 61) << 58, (n % 3) * kOdd, n % 11, n * kOdd};
}

// Walks a tree and checks every rule a tree at rest keeps; collects its contents through the leaf chain.
template <unsigned W> class TTreeCheck {
public:
    using TKey = typename TDBTree<W>::TKey;
    using TNode = TDBTreeNode<W>;

    // The whole check runs in the constructor; afterwards the caller reads Error, Entries and
    // Depth.
    explicit TTreeCheck(const TDBTree<W>& tree) { Run(tree); }

    // Holds only the first failure found, and stays empty when the tree passes.
    std::string Error;
    std::vector<std::pair<TKey, uint32_t>> Entries; // (key, row id) in leaf-chain order
    // The depth of the leaves, with the root at 0, so the tree has Depth + 1 levels. It stays 0
    // for an empty tree.
    int Depth = 0;

private:
    // An empty tree passes with no entries. Visit fills Leaves left to right, so each leaf's Next
    // must be the following leaf and the last leaf's Next must be null; only then are the entries
    // read along the chain.
    void Run(const TDBTree<W>& tree) {
        if (!tree.Root()) return;
        Visit(tree.Root(), nullptr, 0, nullptr, nullptr);
        if (!Error.empty()) return;
        for (size_t i = 0; i < Leaves.size(); ++i)
            if (Leaves[i]->Next != (i + 1 < Leaves.size() ? Leaves[i + 1] : nullptr))
                return Fail("leaf chain out of key order at leaf " + std::to_string(i));
        // Leaves is not empty here, because a tree with a root that passed Visit has reached at
        // least one leaf.
        for (const TNode* leaf = Leaves.front(); leaf; leaf = leaf->Next)
            for (int j = 1; j <= leaf->Count; ++j) {
                if (tree.Unique()) {
                    Entries.emplace_back(leaf->Key(j), leaf->RowId(j));
                    continue;
                }
                // adjacent_find with greater_equal finds the first value that is not below the
                // next one, so a repeat or a descent fails; for example 5, 9, 9 fails at the pair
                // 9, 9.
                const TDBRowIdList* list = leaf->List(j);
                if (list->Count() == 0 ||
                    std::adjacent_find(list->begin(), list->end(), std::greater_equal<>()) != list->end())
                    return Fail("row-id list empty or not ascending");
                for (uint32_t id : *list)
                    Entries.emplace_back(leaf->Key(j), id);
            }
    }

    // Later failures are ignored, and callers return at once after calling this.
    void Fail(const std::string& what) {
        if (Error.empty()) Error = what;
    }

    // low <= every key of the subtree < high (when given).
    void Visit(const TNode* node, const TNode* parent, int depth, const TKey* low, const TKey* high) {
        // The root is visited with a null parent, so its own Parent must be null too.
        if (node->Parent != parent) return Fail("wrong parent pointer");
        // Only the root may hold fewer than kDBTreeMinCount keys. It still needs at least one key,
        // because an empty tree has no root at all.
        int min = parent ? kDBTreeMinCount : 1;
        if (node->Count < min || node->Count > kDBTreeMaxCount)
            return Fail("node holds " + std::to_string(node->Count) + " keys");
        // Keys are 1-based. The bounds are inclusive below and exclusive above.
        for (int j = 1; j <= node->Count; ++j) {
            if (j > 1 && !(node->Key(j - 1) < node->Key(j))) return Fail("keys not strictly ascending");
            if ((low && node->Key(j) < *low) || (high && !(node->Key(j) < *high)))
                return Fail("key outside its subtree's range");
        }
        // Leaves come in left-to-right order; the first one sets Depth and every later one must
        // match it.
        if (node->Leaf) {
            if (node->Leaf != 1) return Fail("bad leaf flag");
            if (Leaves.empty())
                Depth = depth;
            else if (depth != Depth)
                return Fail("leaves at different depths");
            Leaves.push_back(node);
            return;
        }
        // Only leaves carry a Next link.
        if (node->Next) return Fail("internal node with a next link");
        // An internal node with Count keys has Count + 1 children, Child(0) to Child(Count).
        for (int j = 0; j <= node->Count; ++j) {
            const TNode* child = node->Child(j);
            // Key(j) must equal the first key of the leftmost leaf under Child(j). For example,
            // leaves 0..19 and 20..39 need the root key 20.
            if (j > 0) {
                const TNode* first = child;
                while (!first->Leaf)
                    first = first->Child(0);
                if (!(first->Key(1) == node->Key(j)))
                    return Fail("separator is not the smallest key of its right subtree");
            }
            // Child j gets the range [Key(j), Key(j+1)), and the outermost children inherit the
            // parent's bounds. The default TKey{} values are built but not passed when unused.
            TKey childLow = j > 0 ? node->Key(j) : TKey{};
            TKey childHigh = j < node->Count ? node->Key(j + 1) : TKey{};
            Visit(child, node, depth + 1, j > 0 ? &childLow : low, j < node->Count ? &childHigh : high);
            if (!Error.empty()) return;
        }
    }

    // Filled by Visit in left-to-right order and read by Run.
    std::vector<const TNode*> Leaves;
};

// Per level, the key counts of its nodes from left to right, runs written as "20x3".
template <unsigned W> std::vector<std::string> Shape(const TDBTree<W>& tree) {
    // Works breadth first: each pass prints the current level and collects the children of its
    // internal nodes, left to right, as the next level.
    std::vector<std::string> levels;
    std::vector<const TDBTreeNode<W>*> level;
    if (tree.Root()) level.push_back(tree.Root());
    while (!level.empty()) {
        std::ostringstream text;
        std::vector<const TDBTreeNode<W>*> below;
        // Neighbouring nodes with equal counts fold into one run, so counts 20, 20, 19 print as
        // "20x2 19".
        for (size_t i = 0; i < level.size();) {
            size_t run = i;
            while (run < level.size() && level[run]->Count == level[i]->Count)
                ++run;
            text << (i ? " " : "") << level[i]->Count;
            if (run - i > 1) text << "x" << run - i;
            i = run;
        }
        for (const auto* node : level)
            if (!node->Leaf)
                for (int j = 0; j <= node->Count; ++j)
                    below.push_back(node->Child(j));
        levels.push_back(text.str());
        level = below;
    }
    return levels;
}

// Returns the root's keys in order. These are the separators when the root is internal, and the
// list is empty for an empty tree.
template <unsigned W> std::vector<typename TDBTree<W>::TKey> RootKeys(const TDBTree<W>& tree) {
    std::vector<typename TDBTree<W>::TKey> keys;
    for (int j = 1; tree.Root() && j <= tree.Root()->Count; ++j)
        keys.push_back(tree.Root()->Key(j));
    return keys;
}

// ---------------------------------------------------------------------------
// Long random sequences against a reference container, every width, unique and non-unique.

template <typename TWidth> class DBTreeRandom : public ::testing::Test {};
using TWidths = ::testing::Types<std::integral_constant<unsigned, 1>, std::integral_constant<unsigned, 2>,
                                 std::integral_constant<unsigned, 4>, std::integral_constant<unsigned, 8>,
                                 std::integral_constant<unsigned, 16>, std::integral_constant<unsigned, 32>>;
// Names each typed instance by its width, for example Width16, in the test output.
class TWidthNames {
public:
    template <typename T> static std::string GetName(int) { return "Width" + std::to_string(T::value); }
};
TYPED_TEST_SUITE(DBTreeRandom, TWidths, TWidthNames);

// Grows the tree, churns it at its peak and shrinks it to nothing, twice, and compares results, contents
// and structure after every step. The reference maps each key to its row ids in insertion order, which is
// ascending because new row ids grow, as a table's do.
TYPED_TEST(DBTreeRandom, MatchesReferenceAfterEveryStep) {
    constexpr unsigned W = TypeParam::value;
    using TKey = typename TDBTree<W>::TKey;
    // A 1-byte key has only 256 values. Wider keys draw from 20000 indices, which MakeKey maps to
    // distinct keys.
    const uint32_t keySpace = W == 1 ? 256 : 20000;
    // 1200 random keys make the root split at least once (three levels); width 1 holds two levels at most.
    const std::vector<size_t> peaks = W == 1 ? std::vector<size_t>{150, 60} : std::vector<size_t>{1200, 200};

    for (bool unique : {true, false}) {
        SCOPED_TRACE(unique ? "unique" : "non-unique");
        // Each width and mode gets its own fixed seed, so a failing sequence replays exactly.
        std::mt19937 random(W * 7919 + unique);
        auto chance = [&](int percent) { return int(random() % 100) < percent; };
        TDBTree<W> tree(unique);
        std::map<TKey, std::vector<uint32_t>> ref;
        // Row ids start at 1 and only grow, so nextRowId + 1 has never been given to any key.
        uint32_t nextRowId = 1;
        int maxDepth = 0;
        size_t steps = 0;

        // Makes one random add or remove, with addPercent as the chance of adding, then checks the
        // whole tree against ref.
        auto step = [&](int addPercent) {
            ++steps;
            bool adding = chance(addPercent);
            TKey key = MakeKey<W>(random() % keySpace);
            // Removals mostly, additions sometimes, aim at a present key.
            if (chance(adding ? 10 : 90) && !ref.empty()) {
                // The nearest present key at or above the drawn one, wrapping round to the first
                // key.
                auto near = ref.lower_bound(key);
                key = near == ref.end() ? ref.begin()->first : near->first;
            }
            auto it = ref.find(key);
            std::vector<uint32_t>* ids = it == ref.end() ? nullptr : &it->second;
            if (adding) {
                // A non-unique tree sometimes gets a row id the key already lists.
                bool again = !unique && ids && chance(20);
                uint32_t id = again ? (*ids)[random() % ids->size()] : nextRowId++;
                // Add returns 2 when a non-unique key already lists the row id, 1 when a unique
                // key is already present (its first row id stays), and 0 otherwise.
                ASSERT_EQ(tree.Add(key, id), again ? 2 : unique && ids ? 1 : 0);
                // A unique key keeps only the row id it was first added with.
                if (!ids)
                    ref[key] = {id};
                else if (!unique && !again)
                    ids->push_back(id);
            } else {
                // 0: row id 0; 1: a row id the key does not hold; else one it holds.
                int kind = random() % 10;
                // Kind 1, a missing key, and kind 0 on a unique tree all leave the tree unchanged,
                // and Remove must return 1. Row id 0 on a non-unique tree removes the key with its
                // whole list.
                uint32_t id = !ids || kind == 1 ? nextRowId + 1
                              : kind == 0       ? 0
                                                : (*ids)[random() % ids->size()];
                bool removes = ids && kind != 1 && (kind != 0 || !unique);
                ASSERT_EQ(tree.Remove(key, id), removes ? 0 : 1);
                if (removes) {
                    // A unique key, or row id 0, drops the whole key. Otherwise only that id
                    // leaves the list, and the key goes with its last id.
                    if (unique || id == 0)
                        ref.erase(it);
                    else if (ids->erase(std::find(ids->begin(), ids->end(), id)); ids->empty())
                        ref.erase(it);
                }
            }

            // After every step, the map in key order, with each list in insertion order, must
            // match the leaf-chain entries one for one and end with them.
            TTreeCheck<W> check(tree);
            ASSERT_EQ(check.Error, "");
            // Counts levels, not edges, which is why the final bounds are 2 and 3.
            maxDepth = std::max(maxDepth, check.Depth + 1);
            auto entry = check.Entries.begin();
            for (const auto& [k, list] : ref)
                for (uint32_t id : list) {
                    ASSERT_TRUE(entry != check.Entries.end() && entry->first == k && entry->second == id);
                    ++entry;
                }
            ASSERT_TRUE(entry == check.Entries.end());

            // Find must report a positive slot exactly when the step's key is still present, and
            // that slot must hold the key.
            int index;
            const auto* leaf = tree.Find(key, index);
            ASSERT_EQ(index > 0, ref.count(key) > 0);
            if (index > 0) {
                ASSERT_TRUE(leaf->Key(index) == key);
            }
        };

        // Each peak grows the tree with 90% adds, churns it for 600 steps at even odds, then
        // drains it with 10% adds until nothing is left. The second, smaller peak shows that an
        // emptied tree grows again.
        for (size_t peak : peaks) {
            while (ref.size() < peak) {
                // A failed ASSERT only returns from the lambda; ASSERT_NO_FATAL_FAILURE turns that
                // into a stop of the whole test and reports the step number.
                ASSERT_NO_FATAL_FAILURE(step(90)) << "step " << steps;
            }
            for (int i = 0; i < 600; ++i) {
                ASSERT_NO_FATAL_FAILURE(step(50)) << "step " << steps;
            }
            while (!ref.empty()) {
                ASSERT_NO_FATAL_FAILURE(step(10)) << "step " << steps;
            }
            EXPECT_EQ(tree.Root(), nullptr);
        }
        // The sequences must have made internal nodes split, rotate and merge.
        EXPECT_GE(maxDepth, W == 1 ? 2 : 3);
    }
}

// ---------------------------------------------------------------------------
// Node shapes at the split and rebalance sizes, on 4-byte keys 0, 1, 2, ...

struct TShapeCase {
    const char* name;
    // Builds the case on a fresh unique tree.
    std::function<void(TDBTree<4>&)> build;
    std::vector<std::string> shape; // root level first
    // Left unchecked when empty.
    std::vector<uint32_t> rootKeys;
};

// The range is inclusive. Each key k gets row id k + 1, which RemoveKeys names back.
void AddRange(TDBTree<4>& tree, uint32_t from, uint32_t to) {
    for (uint32_t k = from; k <= to; ++k)
        ASSERT_EQ(tree.Add(k, k + 1), 0);
}
void RemoveKeys(TDBTree<4>& tree, std::initializer_list<uint32_t> keys) {
    for (uint32_t k : keys)
        ASSERT_EQ(tree.Remove(k, k + 1), 0);
}

// Taken together, the cases expect at most 39 keys per node, a 20/20 split on the 40th, and a
// non-root node at 18 keys that borrows from a sibling or merges with it.
TEST(DBTree, NodeShapesAtSplitAndRebalanceSizes) {
    // 820 ascending keys fill leaves of 20 (keys 20i to 20i+19) until the root splits into internal nodes of
    // 20 and 19 keys under the root key 420.
    auto twoLevels = [](TDBTree<4>& t) { AddRange(t, 0, 819); };
    // Ascending keys always go to the right after a split, so each left leaf stays at 20. 820 keys
    // make 41 leaves. The root splits when it reaches 40 keys: 20 stay left over 21 leaves and 19
    // go right over 20 leaves. The key moved up is the first key of leaf 22, which is 21 × 20 =
    // 420.
    const std::vector<TShapeCase> cases = {
        {"39 keys fit one leaf", [](auto& t) { AddRange(t, 0, 38); }, {"39"}, {}},
        {"the 40th key splits the leaf", [](auto& t) { AddRange(t, 0, 39); }, {"1", "20x2"}, {20}},
        {"descending order splits alike",
         [](auto& t) {
             // Runs k from 39 down to 0.
             for (uint32_t k = 40; k-- > 0;)
                 t.Add(k, k + 1);
         },
         {"1", "20x2"},
         {20}},
        {"shuffled order splits alike",
         [](auto& t) {
             std::vector<uint32_t> keys(40);
             for (uint32_t k = 0; k < 40; ++k)
                 keys[k] = k;
             // The fixed seed gives the same shuffled order on every run.
             std::shuffle(keys.begin(), keys.end(), std::mt19937(5));
             for (uint32_t k : keys)
                 t.Add(k, k + 1);
         },
         {"1", "20x2"},
         {20}},
        {"removing a leaf's first key updates its separator",
         [](auto& t) {
             AddRange(t, 0, 39);
             // Both leaves stay at or above the minimum, so there is no rebalance. The separator
             // moves from 20 to 21, the right leaf's new first key.
             RemoveKeys(t, {20});
         },
         {"1", "20 19"},
         {21}},
        {"a left leaf at 18 borrows one key from the right",
         [](auto& t) {
             AddRange(t, 0, 39);
             // The left leaf drops to 18 and takes key 20 from the right leaf, leaving 19 and 19
             // with separator 21.
             RemoveKeys(t, {0, 1});
         },
         {"1", "19x2"},
         {21}},
        {"a right leaf at 18 borrows one key from the left",
         [](auto& t) {
             AddRange(t, 0, 39);
             // The right leaf drops to 18 and takes key 19 from the left leaf, so the separator
             // becomes 19.
             RemoveKeys(t, {39, 38});
         },
         {"1", "19x2"},
         {19}},
        {"borrowing from a full sibling takes (m - 18) / 2 keys",
         [](auto& t) {
             AddRange(t, 0, 39);
             AddRange(t, 100, 118);
             // Before removal the leaves hold 0..19 and 20..39 plus 100..118, which is 39 keys.
             // Removing 5 and 6 leaves 18 on the left, which takes (39 - 18) / 2 = 10 keys
             // (20..29), giving 28 and 29 with root key 30.
             RemoveKeys(t, {5, 6});
         },
         {"1", "28 29"},
         {30}},
        {"borrowing from a full left sibling takes (m - 18) / 2 keys",
         [](auto& t) {
             AddRange(t, 100, 139);
             AddRange(t, 0, 18);
             // The left leaf holds 0..18 plus 100..119, which is 39 keys. The right leaf, at 18,
             // takes its last ten keys (110..119), giving 29 and 28 with root key 110.
             RemoveKeys(t, {139, 138});
         },
         {"1", "29 28"},
         {110}},
        {"leaves of 18 and 19 merge into the root",
         [](auto& t) {
             AddRange(t, 0, 39);
             // Removing 0 and 1 borrows to 19 and 19. Removing 2 leaves 18 beside 19, and the
             // 19-key leaf cannot lend without dropping below 19, so the two merge into one 37-key
             // leaf that becomes the root.
             RemoveKeys(t, {0, 1, 2});
         },
         {"37"},
         {3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
          22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}},
        {"an internal node at 40 splits 20 / 19 around key 21", twoLevels, {"1", "20 19", "20x41"}, {420}},
        {"an internal node at 18 takes a key through the root from its left sibling",
         [&](auto& t) {
             twoLevels(t);
             // Removing 819 and 818 makes the last leaf borrow from its neighbour; removing 817
             // merges the two into 37 keys. That leaves the right internal node at 18, so it takes
             // leaf 400..419 from the left internal node through the root, and the root key
             // becomes 400.
             RemoveKeys(t, {819, 818, 817});
         },
         {"1", "19x2", "20x39 37"},
         {400}},
        {"removing the first keys of a leaf keeps the root's separator in step",
         [&](auto& t) {
             twoLevels(t);
             // The shape shows that the first leaf of the right subtree merged with its right
             // sibling into 37 keys. The right internal node was then refilled from the left one,
             // moving the root key to 400.
             RemoveKeys(t, {420, 421, 422});
         },
         {"1", "19x2", "20x21 37 20x18"},
         {400}},
        {"an internal node at 18 takes a key through the root from its right sibling",
         [&](auto& t) {
             twoLevels(t);
             AddRange(t, 820, 839);
             RemoveKeys(t, {419, 418, 417, 379, 378, 377});
         },
         {"1", "19x2", "20x17 37x2 20x21"},
         {440}},
        {"an internal node at 18 merges into its left sibling and the root goes",
         [&](auto& t) {
             twoLevels(t);
             // The left internal node falls to 19 and cannot lend to the right one at 18. The two
             // merge with the root key into a single 38-key root over 39 leaves.
             RemoveKeys(t, {419, 418, 417, 819, 818, 817});
         },
         {"38", "20x19 37 20x18 37"},
         {}},
        {"internal nodes of 18 and 19 merge and the root goes",
         [&](auto& t) {
             twoLevels(t);
             RemoveKeys(t, {819, 818, 817, 0, 1, 2});
         },
         {"38", "37 20x37 37"},
         {}},
    };
    // Each case runs on a fresh tree, must pass every check, and then matches its shape and, when
    // given, its root keys.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TDBTree<4> tree(true);
        c.build(tree);
        TTreeCheck<4> check(tree);
        EXPECT_EQ(check.Error, "");
        EXPECT_EQ(Shape(tree), c.shape);
        if (!c.rootKeys.empty()) {
            EXPECT_EQ(RootKeys(tree), c.rootKeys);
        }
    }
}

// index is the key's 1-based slot in the returned leaf, or -1 when the key is absent. child is the
// slot taken into that leaf from the level above. An absent key still returns the leaf it would go
// in, as key 40 shows, while an empty tree returns null.
TEST(DBTree, FindReportsLeafIndexAndChildIndex) {
    TDBTree<4> tree(true);
    int index = 0, child = -1;
    EXPECT_EQ(tree.Find(7, index, &child), nullptr);
    EXPECT_EQ(index, -1);
    AddRange(tree, 0, 39); // leaves 0..19 and 20..39
    struct {
        uint32_t key;
        int index, child;
    } const cases[] = {{0, 1, 0}, {19, 20, 0}, {20, 1, 1}, {25, 6, 1}, {39, 20, 1}, {40, -1, 1}};
    for (const auto& c : cases) {
        const auto* leaf = tree.Find(c.key, index, &child);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(index, c.index) << c.key;
        EXPECT_EQ(child, c.child) << c.key;
        if (index > 0) {
            // AddRange gave key k row id k + 1.
            EXPECT_EQ(leaf->RowId(index), c.key + 1);
        }
    }
}

// ---------------------------------------------------------------------------
// Results of Add and Remove

TEST(DBTree, UniqueTreeKeepsTheFirstRowOfAKey) {
    // Adding a key that is already present returns 1 even with the same row id, and the first row
    // id stays.
    TDBTree<32> tree(true);
    TDBTree<32>::TKey key{1, 2, 3, 4};
    EXPECT_EQ(tree.Add(key, 100), 0);
    EXPECT_EQ(tree.Add(key, 200), 1);
    EXPECT_EQ(tree.Add(key, 100), 1);
    int index;
    const auto* leaf = tree.Find(key, index);
    ASSERT_GT(index, 0);
    EXPECT_EQ(leaf->RowId(index), 100u);
    EXPECT_EQ(leaf->Count, 1);
}

// A row left out of a unique index (a duplicate key at build time) is removed from the indexes when it is
// deleted; the key must stay with the row that holds it.
TEST(DBTree, UniqueTreeRemovesAKeyOnlyForItsOwnRow) {
    // Removing with another row's id returns 1 and leaves the key in place. Removing with its own
    // id returns 0, and taking out the last key also takes out the root.
    TDBTree<32> tree(true);
    TDBTree<32>::TKey key{9, 0, 0, 0};
    ASSERT_EQ(tree.Add(key, 100), 0);
    ASSERT_EQ(tree.Add(key, 200), 1);
    EXPECT_EQ(tree.Remove(key, 200), 1);
    int index;
    const auto* leaf = tree.Find(key, index);
    ASSERT_GT(index, 0);
    EXPECT_EQ(leaf->RowId(index), 100u);
    EXPECT_EQ(tree.Remove(key, 100), 0);
    EXPECT_EQ(tree.Root(), nullptr);
}

TEST(DBTree, NonUniqueRowIdLists) {
    struct TStep {
        char op; // 'a' Add, 'r' Remove
        uint32_t key, rowId;
        int result;
        std::vector<uint32_t> listOfKey7; // empty: key 7 absent
    };
    const std::vector<TStep> steps = {
        {'r', 7, 5, 1, {}},          // empty tree
        {'a', 7, 5, 0, {5}},         //
        {'a', 7, 9, 0, {5, 9}},      //
        {'a', 8, 9, 0, {5, 9}},      // another key, same row
        {'a', 7, 12, 0, {5, 9, 12}}, //
        {'a', 7, 9, 2, {5, 9, 12}},  // already listed
        {'r', 7, 7, 1, {5, 9, 12}},  // not listed
        {'r', 6, 5, 1, {5, 9, 12}},  // key absent
        {'r', 7, 9, 0, {5, 12}},     //
        {'r', 7, 5, 0, {12}},        //
        {'r', 7, 12, 0, {}},         // the last id takes the key
        {'a', 7, 20, 0, {20}},       //
        {'a', 7, 21, 0, {20, 21}},   //
        {'a', 7, 22, 0, {20, 21, 22}},
        {'r', 7, 0, 0, {}}, // row id 0 takes the key with its list
        {'r', 7, 0, 1, {}}, //
    };
    // Each step makes one call, then reads key 7's row-id list through Find and compares it with
    // the expected list.
    TDBTree<4> tree(false);
    for (size_t i = 0; i < steps.size(); ++i) {
        const TStep& s = steps[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.op == 'a' ? tree.Add(s.key, s.rowId) : tree.Remove(s.key, s.rowId), s.result);
        int index;
        const auto* leaf = tree.Find(7, index);
        std::vector<uint32_t> list;
        if (index > 0) list.assign(leaf->List(index)->begin(), leaf->List(index)->end());
        EXPECT_EQ(list, s.listOfKey7);
    }
    int index;
    // Key 8 keeps its own entry after key 7 is gone.
    EXPECT_NE(tree.Find(8, index), nullptr);
    EXPECT_GT(index, 0);
}

TEST(DBTree, LastKeyLeavesAnEmptyTreeThatGrowsAgain) {
    for (bool unique : {true, false}) {
        TDBTree<8> tree(unique);
        // Remove on an empty tree returns 1 and still leaves no root.
        EXPECT_EQ(tree.Remove(1, 1), 1);
        ASSERT_EQ(tree.Add(1, 1), 0);
        EXPECT_EQ(tree.Remove(1, 1), 0);
        EXPECT_EQ(tree.Root(), nullptr);
        EXPECT_EQ(tree.Remove(1, 1), 1);
        ASSERT_EQ(tree.Add(2, 3), 0);
        ASSERT_NE(tree.Root(), nullptr);
        EXPECT_EQ(Shape(tree), std::vector<std::string>{"1"});
    }
}

TEST(DBTree, ClearFreesEverythingAndTheTreeIsReusable) {
    for (bool unique : {true, false}) {
        TDBTree<16> tree(unique);
        // Non-unique trees get two row ids per key, so Clear has to free their lists as well as
        // their nodes.
        for (uint32_t n = 0; n < 3000; ++n) {
            tree.Add(MakeKey<16>(n), n + 1);
            if (!unique) tree.Add(MakeKey<16>(n), n + 5000);
        }
        tree.Clear();
        EXPECT_EQ(tree.Root(), nullptr);
        int index;
        EXPECT_EQ(tree.Find(MakeKey<16>(1), index), nullptr);
        EXPECT_EQ(tree.Add(MakeKey<16>(1), 1), 0);
        EXPECT_EQ(Shape(tree), std::vector<std::string>{"1"});
    }
}

// ---------------------------------------------------------------------------
// Key order: little-endian integers, and wide keys by 8-byte words from word 0 compared unsigned.

template <unsigned W> bool SortsBefore(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Pads both byte strings with zeros to W bytes, then adds b as row 2 and a as row 1. With two
    // keys the root is a single leaf, so a sorts first exactly when slot 1 holds row 1. Equal keys
    // leave one key in the unique tree, so the result is false.
    std::vector<uint8_t> bytesA(a), bytesB(b);
    bytesA.resize(W);
    bytesB.resize(W);
    TDBTree<W> tree(true);
    tree.Add(TDBTree<W>::KeyFromBytes(bytesB.data()), 2);
    tree.Add(TDBTree<W>::KeyFromBytes(bytesA.data()), 1);
    return tree.Root()->Count == 2 && tree.Root()->RowId(1) == 1;
}

// The cases pin little-endian order within a word and unsigned comparison (0x7F... sorts below
// 0x80...). For 16- and 32-byte keys they also pin that word 0 decides before later words; for
// example, a 1 in byte 8 (word 1) sorts below a 1 in byte 0.
TEST(DBTree, KeysOrderByLittleEndianWords) {
    struct {
        unsigned width;
        std::vector<uint8_t> lower, higher; // zero-filled to the width
    } const cases[] = {
        {1, {0x7F}, {0x80}},
        {2, {0xFF, 0x00}, {0x00, 0x01}},
        {4, {0xFF, 0xFF, 0xFF, 0x7F}, {0x00, 0x00, 0x00, 0x80}},
        {8, {0x01}, {0, 0, 0, 0, 0, 0, 0, 0x01}},
        {8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {0, 0, 0, 0, 0, 0, 0, 0x80}},
        {16, {0x01}, {0, 0, 0, 0, 0, 0, 0, 0x01}},
        {16, {0x01, 0, 0, 0, 0, 0, 0, 0, 0xFF}, {0x02}},
        {16, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {32, {0x01}, {0, 0, 0, 0, 0, 0, 0, 0x01}},
        {32, {0, 0, 0, 0, 0, 0, 0, 0, 0x01}, {0x01}},
        {32,
         {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF},
         {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
    };
    for (const auto& c : cases) {
        std::function<bool(const std::vector<uint8_t>&, const std::vector<uint8_t>&)> before;
        // The width is a run-time value in the table but a template argument here, so the switch
        // picks the matching instance.
        switch (c.width) {
        case 1:
            before = SortsBefore<1>;
            break;
        case 2:
            before = SortsBefore<2>;
            break;
        case 4:
            before = SortsBefore<4>;
            break;
        case 8:
            before = SortsBefore<8>;
            break;
        case 16:
            before = SortsBefore<16>;
            break;
        default:
            before = SortsBefore<32>;
            break;
        }
        EXPECT_TRUE(before(c.lower, c.higher)) << "width " << c.width;
        // The reversed check shows that the order is strict.
        EXPECT_FALSE(before(c.higher, c.lower)) << "width " << c.width;
    }
}

// KeyFromBytes reads the first W bytes little-endian. A 32-byte key becomes four words, with word
// 0 taken from bytes 0..7 and word 3 from bytes 24..31.
TEST(DBTree, KeyFromBytesReadsLittleEndian) {
    const uint8_t bytes[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    EXPECT_EQ(TDBTree<2>::KeyFromBytes(bytes), 0x0201u);
    EXPECT_EQ(TDBTree<4>::KeyFromBytes(bytes), 0x04030201u);
    EXPECT_EQ(TDBTree<8>::KeyFromBytes(bytes), 0x0807060504030201ull);
    auto wide = TDBTree<32>::KeyFromBytes(bytes);
    EXPECT_EQ(wide[0], 0x0807060504030201ull);
    EXPECT_EQ(wide[3], 0x201F1E1D1C1B1A19ull);
}

} // namespace
