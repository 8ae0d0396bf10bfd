// Audio matching: the block test by level with its early exits, the duration
// window and its edges, the grouping of a range's items against groups and
// ungrouped items, and the index search against a plain pairwise search.
#include "scan/analysers/AudioMatcher.h"
#include "scan/model/ScanModelTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <map>
#include <random>

using namespace modeltest;

namespace {

// Fingerprints are handled as eight blocks of four 32-bit words: block b covers words 4*b to
// 4*b+3, the indexing every helper below uses.
constexpr int kBlocks = 8;

// Four words per block, far apart from each other.
TAudioFingerprint RandomPrint(std::mt19937& random) {
    // Each word takes one raw output of the generator, so a given seed always yields the same
    // print.
    TAudioFingerprint print;
    for (auto& word : print)
        word = static_cast<std::uint32_t>(random());
    return print;
}

// Gives the smallest Hamming distance over all 16 pairings of the block's words in a and b, not
// just words at the same place. It starts from 32, the largest distance two 32-bit words can have.
int MinPairDistance(const TAudioFingerprint& a, const TAudioFingerprint& b, int block) {
    int best = 32;
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k)
            best = std::min(best, std::popcount(a[4 * block + j] ^ b[4 * block + k]));
    return best;
}

// What block b of the other print holds against the item's.
enum TBlockKind { Same, Far, Close1, Close2, Close3, Close4, Close5, Close6, Crossed };

// The item's print and one made from it block by block. A far block lies
// more than 6 bits from every word of the item's block; a close one holds one
// pair exactly n bits apart, the rest far; a crossed one holds the item's
// word 0 at place 2.
struct TPrintPair {
    TAudioFingerprint Item;
    TAudioFingerprint Other;
};
// Draws fresh prints from one generator until every block meets its kind, so a seed gives the same
// pair on each run. The checks reject draws where a complemented word lands near another word of
// the item's block.
TPrintPair MakePair(const std::array<TBlockKind, kBlocks>& kinds, unsigned seed = 7) {
    std::mt19937 random(seed);
    TPrintPair pair;
    for (;;) {
        pair.Item = RandomPrint(random);
        // Starting from a copy leaves Same blocks identical, at distance 0, with nothing to check.
        pair.Other = pair.Item;
        bool ok = true;
        for (int b = 0; b < kBlocks; ++b) {
            std::uint32_t* other = &pair.Other[4 * b];
            const std::uint32_t* item = &pair.Item[4 * b];
            if (kinds[b] == Same) continue;
            // Complementing puts each word 32 bits from its counterpart; the check below still has
            // to rule out the other pairings.
            for (int k = 0; k < 4; ++k)
                other[k] = ~item[k];
            // kinds[b] - Close1 + 1 is n, from 1 for Close1 up to 6 for Close6, and (1u << n) - 1
            // flips the low n bits. For Close3 the mask is 7, so word 0 lies 3 bits off.
            if (kinds[b] >= Close1 && kinds[b] <= Close6)
                other[0] = item[0] ^ ((1u << (kinds[b] - Close1 + 1)) - 1);
            // Word 2 equal to the item's word 0 gives distance 0 only across places, so a match
            // has to search every pairing.
            if (kinds[b] == Crossed) other[2] = item[0];
            const int nearest = MinPairDistance(pair.Item, pair.Other, b);
            if (kinds[b] == Far) ok = ok && nearest > 6;
            // The distance must be exactly n, not at most n: a closer cross pair would let the
            // block pass at a level that should reject it.
            if (kinds[b] >= Close1 && kinds[b] <= Close6) ok = ok && nearest == kinds[b] - Close1 + 1;
            if (kinds[b] == Crossed) ok = ok && nearest == 0;
        }
        if (ok) return pair;
    }
}

} // namespace

// Each row is MaxBitDiff, MinBlocks and DurationTolMs, as the loop reads them. Levels 0 to 5
// tighten step by step, and level 5 asks for equal words in all 8 blocks.
TEST(AudioMatch, LevelTable) {
    const TAudioLevel expected[] = {{5, 6, 36000000}, {5, 6, 60000}, {4, 7, 30000},        {3, 7, 10000},
                                    {2, 8, 1000},     {0, 8, 1000},  {-1, -1, 4294967295u}};
    for (int level = 0; level < kAudioLevelCount; ++level) {
        EXPECT_EQ(AudioLevels[level].MaxBitDiff, expected[level].MaxBitDiff) << level;
        EXPECT_EQ(AudioLevels[level].MinBlocks, expected[level].MinBlocks) << level;
        EXPECT_EQ(AudioLevels[level].DurationTolMs, expected[level].DurationTolMs) << level;
    }
}

// A block passes when some pair of its words lies within MaxBitDiff bits. Reading stops once
// passes reach MinBlocks or failures exceed 8 - MinBlocks. At level 0 (6 blocks), failures at
// blocks 0-2 stop after 3 reads; at level 4 (8 blocks), the first failure stops.
TEST(AudioMatch, BlockTestStopsAsSoonAsTheOutcomeIsCertain) {
    const TBlockKind S = Same, F = Far;
    struct TCase {
        const char* name;
        int level;
        std::array<TBlockKind, kBlocks> kinds;
        bool match;
        // Counts the blocks examined before the outcome was fixed, including the deciding block.
        int blocksRead;
    };
    const TCase cases[] = {
        {"level 0: blocks 0-2 fail, stop after 2", 0, {F, F, F, S, S, S, S, S}, false, 3},
        {"level 0: six blocks count, stop after 5", 0, {S, S, S, S, S, S, F, F}, true, 6},
        {"level 0: two failures at the start", 0, {F, F, S, S, S, S, S, S}, true, 8},
        {"level 0: third failure at the end", 0, {S, S, S, S, S, F, F, F}, false, 8},
        {"level 1: as level 0", 1, {F, S, F, S, F, S, S, S}, false, 5},
        {"level 2: one failure allowed", 2, {F, S, S, S, S, S, S, S}, true, 8},
        {"level 3: second failure ends it", 3, {S, F, S, F, S, S, S, S}, false, 4},
        {"level 3: seven blocks count", 3, {S, S, S, S, S, S, S, F}, true, 7},
        {"level 4: first failure ends it", 4, {S, S, S, F, S, S, S, S}, false, 4},
        {"level 4: failure at block 0", 4, {F, S, S, S, S, S, S, S}, false, 1},
        {"level 4: all count", 4, {S, S, S, S, S, S, S, S}, true, 8},
        {"level 5: equal words", 5, {S, S, S, S, S, S, S, S}, true, 8},
        {"level 5: one bit is too many", 5, {S, S, Close1, S, S, S, S, S}, false, 3},
        {"level 5: an equal word at another place counts", 5, {Crossed, S, S, S, S, S, S, S}, true, 8},
        {"level 4: two bits count", 4, {Close2, Close2, S, S, S, S, S, S}, true, 8},
        {"level 4: three bits do not", 4, {Close3, S, S, S, S, S, S, S}, false, 1},
        {"level 3: three bits count", 3, {Close3, Close3, Close3, S, S, S, S, S}, true, 7},
        {"level 3: four bits do not", 3, {Close4, Close4, S, S, S, S, S, S}, false, 2},
        {"level 2: four bits count", 2, {Close4, Close4, S, S, S, S, S, S}, true, 7},
        {"level 0: five bits count", 0, {Close5, Close5, Close5, S, S, S, S, S}, true, 6},
        {"level 0: six bits do not", 0, {Close6, Close6, Close6, S, S, S, S, S}, false, 3},
    };
    for (const TCase& c : cases) {
        // Every case uses MakePair's default seed, so each kinds array always yields the same
        // pair.
        const TPrintPair pair = MakePair(c.kinds);
        const TAudioBlockTest got = AudioBlockTest(pair.Item, pair.Other, AudioLevels[c.level]);
        EXPECT_EQ(got.Match, c.match) << c.name;
        EXPECT_EQ(got.BlocksRead, c.blocksRead) << c.name;
        // The reversed call checks that the outcome does not depend on argument order; only the
        // match flag is compared there.
        EXPECT_EQ(AudioFingerprintsMatch(pair.Other, pair.Item, AudioLevels[c.level]), c.match)
            << c.name << " reversed";
    }
}

// Low is the duration minus the tolerance, clamped at 0, and High is the duration plus the
// tolerance in 64 bits. With 300 and 1000, Low is 0 and High is 1300.
TEST(AudioMatch, DurationWindow) {
    struct TCase {
        std::uint32_t duration;
        std::uint64_t tolerance;
        std::uint64_t low, high;
    };
    const TCase cases[] = {
        {5000, 1000, 4000, 6000},
        {1000, 1000, 0, 2000},
        {300, 1000, 0, 1300}, // below the tolerance: low is 0, not a wrapped value
        {0, 0, 0, 0},
        {4294967295u, 4294967295u, 0, 8589934590ull}, // the upper end needs 64 bits
        {4294967295u, 36000000, 4294967295u - 36000000, 4294967295ull + 36000000},
    };
    for (const TCase& c : cases) {
        const TDurationWindow window = AudioDurationWindow(c.duration, c.tolerance);
        EXPECT_EQ(window.Low, c.low) << c.duration;
        EXPECT_EQ(window.High, c.high) << c.duration;
    }
}

namespace {

// An audio pool of the test with items whose rows hold a fingerprint and a trimmed duration.
struct TAudioFixture {
    // The pool is of type mtAudio with the given criteria. The matcher holds the level's settings
    // and keeps its ungrouped items across calls, so every Match on one fixture must go through
    // this same matcher.
    explicit TAudioFixture(int level, TScanCriteria criteria = {})
        : fixture(mtAudio, {}, criteria), matcher(AudioLevels[level]) {}

    TScanItem* Add(const QByteArray& name, std::uint32_t durationMs, const TAudioFingerprint& print) {
        // The second argument, 1000 plus the current item count, differs for every item added.
        TScanItem* item = fixture.Item(name, 1000 + fixture.pool->GetItemCount());
        item->Row.TrimmedDurationMs = durationMs;
        // HashSet marks the stored fingerprint as present. The copy takes sizeof Row.Hash bytes
        // from the print.
        item->Row.HashSet = 1;
        std::memcpy(item->Row.Hash, print.data(), sizeof item->Row.Hash);
        return item;
    }
    // Matches items first to last of the share, as one range.
    std::unique_ptr<TGroupsUpdate> Match(int first, int last) {
        // First and Last are inclusive indices into device 0's item list, and First past Last
        // gives an empty range. The matcher's update comes back null when nothing was grouped.
        TWorkRange range;
        range.First = first;
        range.Last = last;
        range.List = &fixture.pool->Devices[0]->Items;
        range.Device = fixture.pool->Devices[0].get();
        return matcher.MatchRange(*fixture.pool, range);
    }
    // Adds one item and matches it alone.
    std::unique_ptr<TGroupsUpdate> AddAndMatch(const QByteArray& name, std::uint32_t durationMs,
                                               const TAudioFingerprint& print) {
        Add(name, durationMs, print);
        // Every item sits on device 0, so the newest one is at the pool's item count minus 1.
        const int last = fixture.pool->GetItemCount() - 1;
        return Match(last, last);
    }
    int GroupCount() const { return fixture.pool->Groups->Count(); }
    std::vector<QString> Members(int group) const {
        std::vector<QString> names;
        for (TScanItem* item : fixture.pool->Groups->At(group)->Items)
            names.push_back(item->File.Name);
        return names;
    }
    // The matcher's ungrouped items come out in order of trimmed duration and, at equal durations,
    // in filing order.
    std::vector<QString> Ungrouped() const {
        std::vector<QString> names;
        for (const TScanItem* item : matcher.UngroupedByDuration())
            names.push_back(item->File.Name);
        return names;
    }

    TScanFixture fixture;
    TAudioMatcher matcher;
};

using TNames = std::vector<QString>;

} // namespace

// Level 4: equal fingerprints, trimmed durations 1000 or 1001 ms apart.
TEST(AudioMatch, DurationEdgeAtLevelFour) {
    // Level 4 has a 1000 ms tolerance. Against an ungrouped item the window is half-open: 5000
    // filed then 6000 groups, but 6000 then 5000 does not. Against a group member both ends count,
    // so 6000 then 5000 also groups.
    std::mt19937 random(3);
    const TAudioFingerprint print = RandomPrint(random);
    struct TCase {
        const char* name;
        std::uint32_t first, second;
        bool firstGrouped; // the earlier item is a group member (with a twin of its duration)
        bool similar;
    };
    const TCase cases[] = {
        {"ungrouped and shorter by 1000", 5000, 6000, false, true},
        {"ungrouped and longer by 1000", 6000, 5000, false, false},
        {"ungrouped and shorter by 1001", 5000, 6001, false, false},
        {"ungrouped and longer by 1001", 6001, 5000, false, false},
        {"member and longer by 1000", 6000, 5000, true, true},
        {"member and shorter by 1000", 5000, 6000, true, true},
        {"member and longer by 1001", 6001, 5000, true, false},
        {"member and shorter by 1001", 5000, 6001, true, false},
    };
    for (const TCase& c : cases) {
        TAudioFixture f(4);
        f.AddAndMatch("a.mp3", c.first, print);
        // A twin of the same duration makes a group, so the first item becomes a member and the
        // member test applies.
        if (c.firstGrouped) f.AddAndMatch("twin.mp3", c.first, print);
        ASSERT_EQ(f.GroupCount(), c.firstGrouped ? 1 : 0) << c.name;
        const auto update = f.AddAndMatch("b.mp3", c.second, print);
        // An update comes back only when b joins something.
        EXPECT_EQ(update != nullptr, c.similar) << c.name;
        // Joined means one group holding a, b and the twin, or just a and b.
        const bool joined =
            f.GroupCount() == 1 && f.fixture.pool->Groups->At(0)->Count() == (c.firstGrouped ? 3 : 2);
        EXPECT_EQ(joined, c.similar) << c.name;
    }
}

// Kept as the owner decided: whether two files group can depend on which was filed first.
TEST(AudioMatch, GroupingDependsOnFilingOrderAtTheUpperEdge) {
    // The later 21000 sees 20000 at its window's inclusive low end. The later 20000 has the window
    // [19000, 21000), which excludes 21000, so both stay ungrouped in duration order.
    std::mt19937 random(4);
    const TAudioFingerprint print = RandomPrint(random);
    TAudioFixture shorterFirst(4);
    shorterFirst.AddAndMatch("short.ogg", 20000, print);
    shorterFirst.AddAndMatch("long.ogg", 21000, print);
    EXPECT_EQ(shorterFirst.GroupCount(), 1);

    TAudioFixture longerFirst(4);
    longerFirst.AddAndMatch("long.ogg", 21000, print);
    longerFirst.AddAndMatch("short.ogg", 20000, print);
    EXPECT_EQ(longerFirst.GroupCount(), 0);
    EXPECT_EQ(longerFirst.Ungrouped(), (TNames{"short.ogg", "long.ogg"}));
}

TEST(AudioMatch, BelowTheToleranceTheWindowStartsAtZero) {
    // Level 3's 10000 ms tolerance exceeds 300, so the window's low end clamps to 0 and still
    // takes in the item at 0; a wrapped low end would shut it out.
    std::mt19937 random(5);
    const TAudioFingerprint print = RandomPrint(random);
    TAudioFixture f(3); // 10000 ms
    f.AddAndMatch("zero.wav", 0, print);
    f.AddAndMatch("short.wav", 300, print);
    EXPECT_EQ(f.GroupCount(), 1);
}

TEST(AudioMatch, NewGroupsAndJoinedItems) {
    std::mt19937 random(6);
    const TAudioFingerprint print = RandomPrint(random);
    TAudioFixture f(3);
    f.Add("first.mp3", 100000, print);
    f.Add("second.mp3", 100100, print);
    f.Add("third.mp3", 100200, print);
    // The three items are matched as one range. The second finds the first and makes a new group
    // with itself as member 0. The third joins that group, which is new in this same update, so it
    // is not reported as joined.
    const auto update = f.Match(0, 2);
    ASSERT_TRUE(update);
    ASSERT_EQ(f.GroupCount(), 1);
    EXPECT_EQ(f.Members(0), (TNames{"second.mp3", "first.mp3", "third.mp3"})); // the second is member 0
    EXPECT_EQ(update->NewGroups.size(), 1u);
    EXPECT_TRUE(update->JoinedItems.empty()); // the third joined a group new in this update
    EXPECT_EQ(update->PoolType, mtAudio);
    EXPECT_TRUE(f.Ungrouped().empty());

    // A later match into a group that already existed is reported in JoinedItems.
    const auto later = f.AddAndMatch("fourth.mp3", 100300, print);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->NewGroups.empty());
    ASSERT_EQ(later->JoinedItems.size(), 1u);
    EXPECT_EQ(later->JoinedItems[0]->File.Name, "fourth.mp3");
}

// Level 3 lets one block fail. P1 and P2 differ from P in one block each and
// from each other in two; "alone" differs from P in block 2, so from P1 and P2 in two.
TEST(AudioMatch, AnItemJoinsTheFirstGroupMadeAndLeavesUngroupedItemsAlone) {
    // Far blocks 0 and 1 supply replacement words, and p1 and p2 each take one of them from Other.
    const TPrintPair pair = MakePair({Far, Far, Same, Same, Same, Same, Same, Same}, 11);
    const TAudioFingerprint p = pair.Item;
    TAudioFingerprint p1 = p;
    TAudioFingerprint p2 = p;
    std::copy(pair.Other.begin(), pair.Other.begin() + 4, p1.begin());         // block 0 differs
    std::copy(pair.Other.begin() + 4, pair.Other.begin() + 8, p2.begin() + 4); // block 1 differs
    const TAudioLevel& level = AudioLevels[3];
    ASSERT_TRUE(AudioFingerprintsMatch(p, p1, level) && AudioFingerprintsMatch(p, p2, level));
    ASSERT_FALSE(AudioFingerprintsMatch(p1, p2, level));
    TAudioFingerprint alone = p;
    // Only alone's block 2 is complemented; the asserts below check that no cross pair falls
    // close.
    for (int w = 8; w < 12; ++w)
        alone[w] = ~p[w];
    ASSERT_TRUE(AudioFingerprintsMatch(p, alone, level));
    ASSERT_FALSE(AudioFingerprintsMatch(p1, alone, level) || AudioFingerprintsMatch(p2, alone, level));

    TAudioFixture f(3);
    f.AddAndMatch("g1a.mp3", 35000, p1); // the first group, farther in duration
    f.AddAndMatch("g1b.mp3", 35000, p1);
    f.AddAndMatch("g2a.mp3", 30000, p2);
    f.AddAndMatch("g2b.mp3", 30000, p2);
    ASSERT_EQ(f.GroupCount(), 2);
    f.AddAndMatch("alone.mp3", 31000, alone);
    ASSERT_EQ(f.Ungrouped(), (TNames{"alone.mp3"}));
    // x at 31000 matches both groups and alone. It joins group 0, made first though 4000 ms away
    // against 1000 ms for group 1. Once joined it is not compared with ungrouped items, so alone
    // stays.
    const auto update = f.AddAndMatch("x.mp3", 31000, p);
    ASSERT_TRUE(update);
    EXPECT_EQ(f.Members(0), (TNames{"g1b.mp3", "g1a.mp3", "x.mp3"}));
    EXPECT_EQ(f.Members(1), (TNames{"g2b.mp3", "g2a.mp3"}));
    EXPECT_EQ(f.Ungrouped(), (TNames{"alone.mp3"}));
    ASSERT_EQ(update->JoinedItems.size(), 1u);
    EXPECT_TRUE(update->NewGroups.empty());
}

// Level 0 lets two blocks fail: A, B and C differ from X in two blocks each and from each other in four.
TEST(AudioMatch, MutuallyDissimilarItemsJoinTheNewItemsGroupInFilingOrder) {
    // A is ab.Other, far in blocks 0 and 1, while B and C complement blocks 2-3 and 4-5. So A, B
    // and C each differ from one another in four blocks.
    const TPrintPair ab = MakePair({Far, Far, Same, Same, Same, Same, Same, Same}, 21);
    const TAudioFingerprint x = ab.Item;
    TAudioFingerprint a = ab.Other;
    TAudioFingerprint b = x;
    TAudioFingerprint c = x;
    for (int w = 0; w < 8; ++w) {
        b[8 + w] = ~x[8 + w];   // blocks 2 and 3
        c[16 + w] = ~x[16 + w]; // blocks 4 and 5
    }
    const TAudioLevel& level = AudioLevels[0];
    ASSERT_TRUE(AudioFingerprintsMatch(x, a, level) && AudioFingerprintsMatch(x, b, level) &&
                AudioFingerprintsMatch(x, c, level));
    ASSERT_FALSE(AudioFingerprintsMatch(a, b, level) || AudioFingerprintsMatch(b, c, level) ||
                 AudioFingerprintsMatch(a, c, level));

    TAudioFixture f(0);
    f.AddAndMatch("c-late.mp3", 200000, c); // longer: after the others whatever its filing
    f.AddAndMatch("b-first.mp3", 100000, b);
    f.AddAndMatch("a-second.mp3", 100000, a);
    ASSERT_EQ(f.GroupCount(), 0);
    EXPECT_EQ(f.Ungrouped(), (TNames{"b-first.mp3", "a-second.mp3", "c-late.mp3"}));
    // x at 150000 lies within level 0's tolerance of all three and matches each, so it makes one
    // new group. x comes first, then the ungrouped items in duration-then-filing order, and a
    // group new in this update reports no joins.
    const auto update = f.AddAndMatch("x.mp3", 150000, x);
    ASSERT_TRUE(update);
    ASSERT_EQ(f.GroupCount(), 1);
    EXPECT_EQ(f.Members(0), (TNames{"x.mp3", "b-first.mp3", "a-second.mp3", "c-late.mp3"}));
    EXPECT_TRUE(f.Ungrouped().empty());
    EXPECT_TRUE(update->JoinedItems.empty());
}

// Items with status isExcludedThisScan are not workable. They are neither compared nor filed as
// ungrouped, so matching them gives no update.
TEST(AudioMatch, ItemsThatTakeNoPartOrMatchNothingGiveNoUpdate) {
    std::mt19937 random(9);
    TAudioFixture f(3);
    f.Add("failed-with-row.mp3", 60000, TAudioFingerprint{});
    f.Add("failed-with-row-2.mp3", 60000, TAudioFingerprint{});
    for (int i = 0; i < 2; ++i) {
        TScanItem* item = f.fixture.pool->Devices[0]->Items[static_cast<std::size_t>(i)].get();
        item->RowId = 100 + static_cast<std::uint64_t>(i); // never read
        item->Row.Status = isExcludedThisScan;
    }
    // Failed before any row: no fingerprint, and workable by its missing row.
    for (const char* name : {"no-row.mp3", "no-row-2.mp3"}) {
        TScanItem* item = f.Add(name, 60000, TAudioFingerprint{});
        // Clearing HashSet leaves the item without a stored fingerprint.
        item->Row.HashSet = 0;
        item->Row.Status = isExcludedThisScan;
    }
    EXPECT_EQ(f.Match(0, 3), nullptr);
    EXPECT_TRUE(f.Ungrouped().empty());
    // Two independent random prints do not match, so both are filed as ungrouped yet no update is
    // returned.
    f.Add("one.mp3", 60000, RandomPrint(random));
    f.Add("other.mp3", 60000, RandomPrint(random));
    EXPECT_EQ(f.Match(4, 5), nullptr);
    EXPECT_EQ(f.Ungrouped(), (TNames{"one.mp3", "other.mp3"}));
    EXPECT_EQ(f.Match(6, 5), nullptr); // an empty range
}

TEST(AudioMatch, FilePropertyCriteriaAreTested) {
    std::mt19937 random(10);
    const TAudioFingerprint print = RandomPrint(random);
    TScanCriteria criteria;
    // With these flags, equal prints and durations are not enough: song.ogg stays apart from
    // song.mp3. copy.mp3, which shares the .mp3 extension, joins song.mp3 as member 0.
    criteria.AnyProperty = 1;
    criteria.FileExt = 1;
    criteria.NameOrExt = 1;
    TAudioFixture f(3, criteria);
    f.AddAndMatch("song.mp3", 60000, print);
    f.AddAndMatch("song.ogg", 60000, print);
    EXPECT_EQ(f.GroupCount(), 0);
    f.AddAndMatch("copy.mp3", 60000, print);
    ASSERT_EQ(f.GroupCount(), 1);
    EXPECT_EQ(f.Members(0), (TNames{"copy.mp3", "song.mp3"}));
}

namespace {

// The matching as a plain search: every group member in order, then every
// ungrouped item in the window through the multimap.
struct TPlainMatcher {
    explicit TPlainMatcher(int level) : Level(AudioLevels[level]) {}

    // Each workable item first tries the existing groups. If none takes it, it gathers every
    // similar ungrouped item in its half-open window into one new group, with itself first. An
    // item that groups with nothing is filed under its trimmed duration.
    void MatchRange(TGroupPool& pool, const TWorkRange& range) {
        for (int i = range.First; i <= range.Last; ++i) {
            TScanItem* item = (*range.List)[static_cast<std::size_t>(i)].get();
            if (!item->IsWorkable()) continue;
            const TDurationWindow w = AudioDurationWindow(item->Row.TrimmedDurationMs, Level.DurationTolMs);
            const auto similar = [&](TScanItem* other) {
                return TScanItem::MatchesCriteria(*item, *other) &&
                       AudioFingerprintsMatch(StoredFingerprint(*item), StoredFingerprint(*other), Level);
            };
            // An item that joins a group is never compared with ungrouped items.
            if (JoinGroup(pool, item, w, similar)) continue;
            TGroupItems* group = nullptr;
            // lower_bound starts at the first duration at or above Low. erase returns the next
            // iterator, so removing entries keeps the walk valid.
            for (auto it = Ungrouped.lower_bound(w.Low); it != Ungrouped.end() && it->first < w.High;) {
                if (!similar(it->second)) {
                    ++it;
                    continue;
                }
                if (!group)
                    group = pool.NewGroup(item, it->second);
                else
                    group->AddToGroup(it->second, true);
                it = Ungrouped.erase(it);
            }
            // A multimap keeps equal keys in insertion order, which gives the filing order among
            // equal durations.
            if (!group) Ungrouped.emplace(item->Row.TrimmedDurationMs, item);
        }
    }
    template <class F>
    bool JoinGroup(TGroupPool& pool, TScanItem* item, const TDurationWindow& w, F similar) {
        for (int g = 0; g < pool.Groups->Count(); ++g)
            for (TScanItem* member : pool.Groups->At(g)->Items) {
                // Widening to 64 bits compares directly with the window, whose High can exceed 32
                // bits.
                const std::uint64_t d = member->Row.TrimmedDurationMs;
                if (d < w.Low || d > w.High || !similar(member)) continue;
                pool.Groups->At(g)->AddToGroup(item, true);
                return true;
            }
        return false;
    }

    TAudioLevel Level;
    std::multimap<std::uint64_t, TScanItem*> Ungrouped;
};

} // namespace

// Families of recordings made of a few base prints with bits flipped and
// blocks replaced, durations close together and some equal: the index finds
// exactly the groups of the plain search, at every level.
TEST(AudioMatch, IndexedSearchGivesThePlainSearchsGroups) {
    // The tolerance is capped at 20000 ms so the loose levels still split into several groups. The
    // 12 bases make families of prints, with words flipped and blocks replaced.
    for (int level = 0; level <= 5; ++level) {
        std::mt19937 random(100 + static_cast<unsigned>(level));
        const std::uint32_t tol = std::min<std::uint32_t>(AudioLevels[level].DurationTolMs, 20000);
        std::vector<TAudioFingerprint> bases;
        for (int b = 0; b < 12; ++b)
            bases.push_back(RandomPrint(random));
        TAudioFixture indexed(level);
        TAudioFixture plainFixture(level);
        TPlainMatcher plain(level);
        int matched = 0;
        for (int i = 0; i < 420; ++i) {
            TAudioFingerprint print = bases[random() % bases.size()];
            for (auto& word : print) {
                // With odds of 5 in 8, a word gets 0 to 3 random bit flips; a bit flipped twice
                // returns to its value.
                const int flips = static_cast<int>(random() % 8) < 5 ? static_cast<int>(random() % 4) : 0;
                for (int k = 0; k < flips; ++k)
                    word ^= 1u << (random() % 32);
            }
            for (int k = static_cast<int>(random() % 3); k > 0; --k) { // replaced blocks
                const std::size_t block = random() % 8;
                for (int w = 0; w < 4; ++w)
                    print[4 * block + w] = static_cast<std::uint32_t>(random());
            }
            // For level 4 (1000 ms), a duration is 100000 plus 0, 500, 1000 or 1500, and half the
            // time a further 0 to 1000. Many items therefore sit near window edges.
            const std::uint32_t duration =
                100000 + static_cast<std::uint32_t>(random() % 4) * tol / 2 +
                (random() % 2 ? static_cast<std::uint32_t>(random() % (tol + 1)) : 0);
            const QByteArray name = "f" + QByteArray::number(i) + ".mp3";
            // Both fixtures receive identical items, since each value is drawn only once.
            indexed.Add(name, duration, print);
            plainFixture.Add(name, duration, print);
            // Every 14 items, the last 14 are matched as one range by both searches, so 420 items
            // make 30 ranges.
            if (i % 14 == 13) {
                indexed.Match(i - 13, i);
                // The plain search reads only the list, so no device is given.
                TWorkRange range{i - 13, i, &plainFixture.fixture.pool->Devices[0]->Items, nullptr};
                plain.MatchRange(*plainFixture.fixture.pool, range);
                matched = i + 1;
            }
        }
        ASSERT_EQ(matched, 420);
        ASSERT_EQ(indexed.GroupCount(), plainFixture.GroupCount()) << "level " << level;
        // Requiring more than 3 groups keeps the comparison from passing on a nearly empty result.
        EXPECT_GT(indexed.GroupCount(), 3) << "level " << level;
        for (int g = 0; g < indexed.GroupCount(); ++g)
            EXPECT_EQ(indexed.Members(g), plainFixture.Members(g)) << "level " << level << " group " << g;
        TNames plainUngrouped;
        // The multimap walks by duration, then by insertion, which is the order the matcher's
        // ungrouped list must match.
        for (const auto& [key, item] : plain.Ungrouped)
            plainUngrouped.push_back(item->File.Name);
        EXPECT_EQ(indexed.Ungrouped(), plainUngrouped) << "level " << level;
    }
}

// Every word of the copy is exactly MaxBitDiff bits off, split between its two
// halves as evenly as possible: the search must probe each half that far.
TEST(AudioMatch, CopiesAtTheMostDistantWordsAreFound) {
    for (int level = 0; level <= 5; ++level) {
        const int maxBits = AudioLevels[level].MaxBitDiff;
        // At level 0 (5 bits), lowFlips is 0b11 and highFlips is 0b111 << 16, 5 bits in all. At
        // level 5 (0 bits) nothing is flipped.
        const std::uint32_t lowFlips = (1u << (maxBits / 2)) - 1;
        const std::uint32_t highFlips = ((1u << (maxBits - maxBits / 2)) - 1) << 16;
        std::mt19937 random(30 + static_cast<unsigned>(level));
        const TAudioFingerprint print = RandomPrint(random);
        TAudioFingerprint copy = print;
        for (auto& word : copy)
            word ^= lowFlips | highFlips;
        ASSERT_TRUE(AudioFingerprintsMatch(print, copy, AudioLevels[level])) << level;
        TAudioFixture f(level);
        f.AddAndMatch("original.mp3", 90000, print);
        f.AddAndMatch("copy.mp3", 90000, copy);
        EXPECT_EQ(f.GroupCount(), 1) << "level " << level;
    }
}

// In every block, word 2 of the original has the high half of word 1 and the
// low half of word 0; the copy holds only word 2 of each block.
TEST(AudioMatch, AWordThatSharesBothHalvesWithOthersIsFound) {
    std::mt19937 random(40);
    // Level 5 asks for equal words, so each block of the copy matches only through its word 0
    // equalling the original's word 2 at another place. The original's words 0 and 1 each share
    // one 16-bit half with that word.
    TAudioFingerprint original = RandomPrint(random);
    TAudioFingerprint copy;
    for (int b = 0; b < kBlocks; ++b) {
        std::uint32_t* w = &original[4 * b];
        w[2] = (w[1] & 0xFFFF0000u) | (w[0] & 0xFFFFu);
        copy[4 * b] = w[2];
        for (int k = 1; k < 4; ++k)
            copy[4 * b + k] = ~w[k];
    }
    ASSERT_TRUE(AudioFingerprintsMatch(copy, original, AudioLevels[5]));
    TAudioFixture f(5);
    f.AddAndMatch("original.mp3", 90000, original);
    f.AddAndMatch("copy.mp3", 90000, copy);
    EXPECT_EQ(f.GroupCount(), 1);
}
