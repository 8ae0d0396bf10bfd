// The partition against a plain list, and the range matching of the image
// pool against a plain model of the matching: every group member and every
// waiting image compared in turn.
#include "scan/analysers/ScanFileImage.h"
#include "tests/scan/analysers/AnalyserTestSupport.h"
#include "tests/scan/analysers/ImageHashTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>

using namespace nsScan;
using namespace analysertest;
using namespace imagetest;

namespace {

TScanCriteria Criteria(int level, bool rotation, bool negative) {
    TScanCriteria c{};
    c.Sensibility = level;
    c.ImageRotSym = rotation;
    c.Negative = negative;
    c.Images = 1;
    c.SimilarFiles = 1;
    return c;
}

// An image pool whose items are made from hashes, on one share, without files.
struct TImagePoolFixture {
    explicit TImagePoolFixture(const TScanCriteria& criteria) : host(LogOnlyEnv(), TScanParams{}, criteria) {
        pool = std::make_unique<TScanFileImage>(&host);
        pool->AddDevice("0-/", 1);
    }
    TScanItem* Add(const TImageHash& hash, std::uint16_t width = 800, std::uint16_t height = 600) {
        TFoundFile f;
        f.Folder = "/data";
        f.Name = "i" + QByteArray::number(count++) + ".jpg";
        f.FindSize = f.Size = 1000;
        f.LastWriteTime = 133000000000000000ull;
        TScanItem* item = pool->AddItem(0, f);
        std::copy(hash.begin(), hash.end(), item->Row.Hash);
        item->Row.HashSet = item->Row.InfoSet = 1;
        item->Row.Width = static_cast<std::int16_t>(width);
        item->Row.Height = static_cast<std::int16_t>(height);
        return item;
    }
    TWorkRange Range(int first, int last) {
        return {first, last, &pool->Devices[0]->Items, pool->Devices[0].get()};
    }
    TScanItem* Item(int i) { return pool->Devices[0]->Items[static_cast<std::size_t>(i)].get(); }
    // The groups as item numbers, members in order.
    std::vector<std::vector<int>> Groups() {
        std::map<const TScanItem*, int> number;
        for (int i = 0; i < count; i++)
            number[Item(i)] = i;
        std::vector<std::vector<int>> out;
        for (int g = 0; g < pool->Groups->Count(); g++) {
            out.emplace_back();
            for (TScanItem* member : pool->Groups->At(g)->Items)
                out.back().push_back(number[member]);
        }
        return out;
    }

    TTestHost host;
    std::unique_ptr<TScanFileImage> pool;
    int count = 0;
};

// The matching done the plain way, with the whole waiting list searched when
// an option is on.
struct TPlainMatcher {
    struct TWaiting {
        int Item;
        int Bucket;
    };
    std::vector<std::vector<int>> Groups;
    std::vector<int> GroupOf; // -1: none
    std::list<TWaiting> Waiting;

    void Match(TImagePoolFixture& f, int first, int last, int& newGroups, int& joined) {
        const TScanCriteria& c = f.host.Criteria;
        const std::int32_t t = ImageThresholdOf(c.Sensibility);
        GroupOf.resize(static_cast<std::size_t>(f.count), -1);
        auto matches = [&](int other, int item) {
            return CompareImageHashes(f.Item(item)->Row.Hash, f.Item(other)->Row.Hash, t, c.ImageRotSym,
                                      c.Negative) &&
                   ImagePairPasses(*f.Item(other), *f.Item(item), c);
        };
        std::vector<int> made;
        for (int i = first; i <= last; i++) {
            if (!f.Item(i)->IsWorkable()) continue;
            for (int g = 0; g < static_cast<int>(Groups.size()) && GroupOf[i] < 0; g++)
                for (int m : Groups[static_cast<std::size_t>(g)])
                    if (matches(m, i)) {
                        Groups[static_cast<std::size_t>(g)].push_back(i);
                        GroupOf[i] = g;
                        if (std::find(made.begin(), made.end(), g) == made.end()) joined++;
                        break;
                    }
            const int p = HashVariantBits(HashVariant(f.Item(i)->Row.Hash, kPlainVariant));
            const bool whole = c.ImageRotSym || c.Negative;
            for (auto it = Waiting.begin(); it != Waiting.end();) {
                if ((whole || std::abs(it->Bucket - p) <= t) && matches(it->Item, i)) {
                    if (GroupOf[i] < 0) {
                        Groups.push_back({i, it->Item});
                        GroupOf[i] = static_cast<int>(Groups.size()) - 1;
                        made.push_back(GroupOf[i]);
                        newGroups++;
                    } else {
                        Groups[static_cast<std::size_t>(GroupOf[i])].push_back(it->Item);
                        if (std::find(made.begin(), made.end(), GroupOf[i]) == made.end()) joined++;
                    }
                    GroupOf[it->Item] = GroupOf[i];
                    it = Waiting.erase(it);
                } else {
                    ++it;
                }
            }
            if (GroupOf[i] < 0) {
                auto at = std::find_if(Waiting.begin(), Waiting.end(),
                                       [&](const TWaiting& w) { return w.Bucket >= p; });
                Waiting.insert(at, {i, p});
            }
        }
    }
};

} // namespace

// The partition's list, buckets and searches against a plain list after random steps.
TEST(ScanListPartition, AgainstAPlainList) {
    std::mt19937_64 rng(5);
    for (int options = 0; options < 4; options++) {
        TImagePoolFixture f(Criteria(2, options & 1, options & 2));
        const std::vector<TImageHash> hashes = ClusteredHashes(200, 12, 6, rng);
        TScanListPartition partition(TScanListPartition::kBuckets, ImageThresholdOf(2), &f.host);
        std::vector<TPartitionNode*> nodes;
        for (const TImageHash& h : hashes)
            nodes.push_back(partition.PartitionInsert(f.Add(h)));
        for (std::size_t i = 0; i < nodes.size(); i += 3) {
            partition.PartitionRemove(nodes[i]);
            nodes[i] = nullptr;
        }
        // Ascending buckets, newest first within one, and each bucket's head is its first node.
        std::vector<TPartitionNode*> live;
        for (TPartitionNode* n : nodes)
            if (n) live.push_back(n);
        std::stable_sort(live.begin(), live.end(), [](auto* a, auto* b) {
            return a->Bucket != b->Bucket ? a->Bucket < b->Bucket : a->Id > b->Id;
        });
        std::vector<TPartitionNode*> walked;
        const TPartitionNode* previous = nullptr;
        for (TPartitionNode* n = partition.First(); n; previous = n, n = n->Next) {
            ASSERT_EQ(n->Previous, previous);
            walked.push_back(n);
        }
        ASSERT_EQ(walked, live);
        EXPECT_EQ(partition.Count(), static_cast<int>(live.size()));
        for (int b = 0; b < TScanListPartition::kBuckets; b++) {
            auto head = std::find_if(live.begin(), live.end(), [&](auto* n) { return n->Bucket == b; });
            EXPECT_EQ(partition.Buckets[static_cast<std::size_t>(b)], head == live.end() ? nullptr : *head)
                << b;
        }
        // A search yields the same nodes through the index as walking the list.
        for (int q = 0; q < f.count; q++) {
            std::vector<TPartitionNode*> stepped, indexed;
            TPartitionNode* cursor = nullptr;
            do {
                partition.PartitionFindNext(f.Item(q), cursor);
                if (cursor) stepped.push_back(cursor);
            } while (cursor);
            partition.Candidates(f.Item(q), indexed);
            ASSERT_EQ(stepped, indexed) << q;
        }
    }
}

// A negative's bit count lies near 128 minus the original's: only a search of
// the whole partition finds it.
TEST(ScanListPartition, NegativeAndTurnedCopiesAreFoundOutsideTheWindow) {
    std::mt19937_64 rng(6);
    TImageHash original = RandomHash(rng);
    THashVariant v = Variant(original, kPlainVariant);
    v.Lo &= 0x0000FFFFFFFFFFFFull; // 16 bits fewer: far from 64 set bits
    v.Hi &= 0x0000FFFFFFFFFFFFull;
    SetVariant(original, kPlainVariant, v);
    THashVariant turned = Variant(original, 4);
    turned.Lo |= 0xFFFF000000000000ull; // 16 bits more
    turned.Hi |= 0xFFFF000000000000ull;
    SetVariant(original, 4, turned);
    for (const auto& [copy, rotation, negative] :
         {std::tuple{Negative(original), false, true}, std::tuple{Turned(original, 4), true, false}}) {
        TImagePoolFixture f(Criteria(3, rotation, negative));
        TScanListPartition partition(TScanListPartition::kBuckets, 14, &f.host);
        TPartitionNode* node = partition.PartitionInsert(f.Add(original));
        TScanItem* item = f.Add(copy);
        ASSERT_GT(std::abs(node->Bucket - HashVariantBits(HashVariant(item->Row.Hash, kPlainVariant))), 14)
            << rotation;
        TPartitionNode* cursor = nullptr;
        partition.PartitionFindNext(item, cursor);
        EXPECT_EQ(cursor, node);
    }
}

TEST(ImageMatch, EdgeCases) {
    std::mt19937_64 rng(7);
    const TImageHash a = RandomHash(rng), b = RandomHash(rng), c = RandomHash(rng);
    TImagePoolFixture f(Criteria(3, false, false));
    f.Add(a);
    f.Add(a);
    // A range whose first index is beyond its last changes nothing.
    EXPECT_EQ(f.pool->MatchImageRange(f.Range(1, 0)), nullptr);
    EXPECT_EQ(f.pool->Partition->Count(), 0);
    // Two equal hashes in one range: the second forms a group with the first.
    std::unique_ptr<TGroupsUpdate> update = f.pool->MatchImageRange(f.Range(0, 1));
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->NewGroups.size(), 1u);
    EXPECT_TRUE(update->JoinedItems.empty());
    EXPECT_EQ(f.Groups(), (std::vector<std::vector<int>>{{1, 0}}));
    // Nothing matches: null, and the items wait in the partition.
    f.Add(b);
    f.Add(c);
    EXPECT_EQ(f.pool->MatchImageRange(f.Range(2, 3)), nullptr);
    EXPECT_EQ(f.pool->Partition->Count(), 2);
    // A second group, of b; then an item joining the first group is recorded as joined.
    f.Add(b);
    ASSERT_NE(f.pool->MatchImageRange(f.Range(4, 4)), nullptr);
    f.Add(a); // 5: joins the first group
    update = f.pool->MatchImageRange(f.Range(5, 5));
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(update->NewGroups.empty());
    EXPECT_EQ(update->JoinedItems, std::vector<TScanItem*>{f.Item(5)});
    EXPECT_EQ(f.Groups(), (std::vector<std::vector<int>>{{1, 0, 5}, {4, 2}}));
}

TEST(ImageMatch, JoinsTheEarlierGroupAndTakesWaitingImagesAlong) {
    // At level 0 (16 bits per half) x lies within reach of a group of A and a group of B.
    std::mt19937_64 rng(8);
    const TImageHash a = RandomHash(rng);
    TImageHash b = a, x = a, w = a;
    const THashVariant v = Variant(a, kPlainVariant);
    SetVariant(b, kPlainVariant, {v.Lo ^ 0xFFFFFF, v.Hi});           // 24 bits from a: no match
    SetVariant(x, kPlainVariant, {v.Lo ^ 0xFFF, v.Hi});              // 12 from a, 12 from b
    SetVariant(w, kPlainVariant, {v.Lo ^ 0xFFF0000000000FFF, v.Hi}); // 12 from x, 24 from a and b
    TImagePoolFixture f(Criteria(0, false, false));
    f.Add(a), f.Add(a), f.Add(b), f.Add(b), f.Add(w), f.Add(x);
    ASSERT_NE(f.pool->MatchImageRange(f.Range(0, 4)), nullptr);
    ASSERT_EQ(f.Groups(), (std::vector<std::vector<int>>{{1, 0}, {3, 2}}));
    ASSERT_EQ(f.pool->Partition->Count(), 1); // w waits
    const std::unique_ptr<TGroupsUpdate> update = f.pool->MatchImageRange(f.Range(5, 5));
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(f.Groups(), (std::vector<std::vector<int>>{{1, 0, 5, 4}, {3, 2}}));
    EXPECT_TRUE(update->NewGroups.empty());
    EXPECT_EQ(update->JoinedItems, (std::vector<TScanItem*>{f.Item(5), f.Item(4)}));
    EXPECT_EQ(f.pool->Partition->Count(), 0);
}

TEST(ImageMatch, ItemsWithoutAHashOrNotWorkableTakeNoPart) {
    std::mt19937_64 rng(9);
    const TImageHash a = RandomHash(rng);
    TImagePoolFixture f(Criteria(3, false, false));
    f.Add(a);
    f.Add(a)->Row.HashSet = 0;               // its analysis failed without a row
    f.Add(a)->SetStatus(isExcludedThisScan); // failed, without a row
    TScanItem* excluded = f.Add(a);
    excluded->RowId = 1; // a stored status 1: not workable
    excluded->Row.Status = isWorkerDied;
    EXPECT_EQ(f.pool->MatchImageRange(f.Range(0, 3)), nullptr);
    EXPECT_EQ(f.pool->Partition->Count(), 1);
    excluded->RowId = 0;
}

TEST(ImageMatch, CriteriaOfAPair) {
    std::mt19937_64 rng(10);
    const TImageHash a = RandomHash(rng);
    TScanCriteria c = Criteria(3, false, false);
    c.ImageSameProportion = 1;
    TImagePoolFixture f(c);
    f.Add(a, 4000, 3000);
    f.Add(a, 800, 603);
    f.Add(a, 800, 600);
    f.pool->MatchImageRange(f.Range(0, 2));
    EXPECT_EQ(f.Groups(), (std::vector<std::vector<int>>{{2, 0}}));
    c.ImageSameProportion = 0;
    c.ImageSameDimension = 1;
    TImagePoolFixture g(c);
    g.Add(a, 800, 600);
    g.Add(a, 800, 601);
    g.Add(a, 800, 600);
    g.pool->MatchImageRange(g.Range(0, 2));
    EXPECT_EQ(g.Groups(), (std::vector<std::vector<int>>{{2, 0}}));
}

// The indexed matching makes the groups, members in order, and the updates
// that comparing with every member and every waiting image makes.
TEST(ImageMatch, SameGroupsAsThePlainMatching) {
    std::mt19937_64 rng(11);
    for (int level = 0; level <= 5; level++)
        for (int options = 0; options < 4; options++) {
            TScanCriteria c = Criteria(level, options & 1, options & 2);
            c.ImageSameDimension = level == 1;
            TImagePoolFixture f(c);
            for (const TImageHash& h : ClusteredHashes(240, 12, 6, rng))
                f.Add(h, 800, static_cast<std::uint16_t>(600 + rng() % 2));
            TPlainMatcher plain;
            for (int first = 0; first < f.count; first += 19) {
                const int last = std::min(first + 18, f.count - 1);
                int newGroups = 0, joined = 0;
                plain.Match(f, first, last, newGroups, joined);
                const std::unique_ptr<TGroupsUpdate> update = f.pool->MatchImageRange(f.Range(first, last));
                ASSERT_EQ(update ? static_cast<int>(update->NewGroups.size()) : 0, newGroups)
                    << level << options;
                ASSERT_EQ(update ? static_cast<int>(update->JoinedItems.size()) : 0, joined)
                    << level << options;
            }
            ASSERT_EQ(f.Groups(), plain.Groups) << "level " << level << " options " << options;
            if (level == 3 && options == 3) {
                EXPECT_GT(plain.Groups.size(), 20u);
            }
        }
}
