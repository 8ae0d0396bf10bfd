// Hash comparison, the proportion test, the hash index against a plain search,
// and the partition against a plain list.
#include "scan/analysers/ImageCompare.h"
#include "scan/analysers/ImageHashIndex.h"
#include "tests/scan/analysers/ImageHashTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

using namespace imagetest;

namespace {

// Two hashes whose plain variants differ in `lo` and `hi` bits of their halves.
std::pair<TImageHash, TImageHash> PlainPair(int lo, int hi, std::mt19937_64& rng) {
    const TImageHash a = RandomHash(rng);
    TImageHash b = a;
    const THashVariant v = Variant(a, kPlainVariant);
    SetVariant(b, kPlainVariant, {FlipBits(v.Lo, lo, rng), FlipBits(v.Hi, hi, rng)});
    return {a, b};
}

} // namespace

TEST(ImageCompare, LevelTableAtItsEdges) {
    std::mt19937_64 rng(1);
    const int limits[] = {16, 13, 10, 7, 3, 0};
    for (int level = 0; level <= 5; level++) {
        const int limit = limits[level];
        const std::int32_t t = ImageThresholdOf(level);
        EXPECT_EQ(t >> 1, limit);
        for (int other : {0, limit}) {
            auto [a, b] = PlainPair(limit, other, rng);
            EXPECT_TRUE(CompareImageHashes(a.data(), b.data(), t, false, false)) << level;
            EXPECT_TRUE(CompareImageHashes(b.data(), a.data(), t, false, false)) << level;
            auto [c, d] = PlainPair(other, limit + 1, rng);
            EXPECT_FALSE(CompareImageHashes(c.data(), d.data(), t, false, false)) << level;
            auto [e, f] = PlainPair(limit + 1, other, rng);
            EXPECT_FALSE(CompareImageHashes(e.data(), f.data(), t, false, false)) << level;
        }
    }
    // Level 3 by name: 7 bits in each half pass, 8 in one fail.
    auto [a, b] = PlainPair(7, 7, rng);
    EXPECT_TRUE(CompareImageHashes(a.data(), b.data(), 14, false, false));
    auto [c, d] = PlainPair(0, 8, rng);
    EXPECT_FALSE(CompareImageHashes(c.data(), d.data(), 14, false, false));
    // Level 6 and levels out of the table never match, not even equal hashes.
    for (int level : {6, 7, -1})
        EXPECT_FALSE(CompareImageHashes(a.data(), a.data(), ImageThresholdOf(level), true, true)) << level;
}

TEST(ImageCompare, ComplementHalvesWithTheNegativeOption) {
    std::mt19937_64 rng(2);
    const TImageHash a = RandomHash(rng);
    TImageHash b = a;
    const THashVariant v = Variant(a, kPlainVariant);
    SetVariant(b, kPlainVariant, {v.Lo, ~v.Hi}); // first half equal, second its complement
    EXPECT_TRUE(CompareImageHashes(a.data(), b.data(), 14, false, true));
    EXPECT_FALSE(CompareImageHashes(a.data(), b.data(), 14, false, false));
    // Level 5: exactly equal or exactly complementary halves only.
    EXPECT_TRUE(CompareImageHashes(a.data(), b.data(), 0, false, true));
    SetVariant(b, kPlainVariant, {v.Lo ^ 1, ~v.Hi});
    EXPECT_FALSE(CompareImageHashes(a.data(), b.data(), 0, false, true));
    // A whole negative within the limit.
    const TImageHash n = Near(Negative(a), 7, rng);
    EXPECT_TRUE(CompareImageHashes(a.data(), n.data(), 14, false, true));
    EXPECT_FALSE(CompareImageHashes(a.data(), n.data(), 14, false, false));
    EXPECT_TRUE(CompareImageHashes(a.data(), n.data(), 14, true, true));
}

TEST(ImageCompare, RotationGateAndTurnedVariants) {
    std::mt19937_64 rng(3);
    const TImageHash a = RandomHash(rng);
    for (int k = kFirstTurnedVariant; k < kImageHashVariants; k++) {
        const TImageHash b = Turned(a, k); // b's plain variant is a's variant k
        EXPECT_TRUE(CompareImageHashes(a.data(), b.data(), 14, true, false)) << k;
        EXPECT_TRUE(CompareImageHashes(b.data(), a.data(), 14, true, false)) << k;
        EXPECT_FALSE(CompareImageHashes(a.data(), b.data(), 14, false, false)) << k;
    }
    // The gate: invariant variants 22 bits apart in a half pass, 23 fail although the plain ones are equal.
    for (const auto& [bits, pass] : {std::pair{22, true}, std::pair{23, false}}) {
        TImageHash b = a;
        const THashVariant v0 = Variant(a, kInvariantVariant);
        SetVariant(b, kInvariantVariant, {v0.Lo, FlipBits(v0.Hi, bits, rng)});
        EXPECT_EQ(CompareImageHashes(a.data(), b.data(), 32, true, false), pass) << bits;
        EXPECT_TRUE(CompareImageHashes(a.data(), b.data(), 32, false, false)) << bits;
    }
}

TEST(ImageCompare, ProportionTest) {
    struct Case {
        std::uint16_t ow, oh, iw, ih;
        bool pass;
    };
    const Case cases[] = {
        {4000, 3000, 800, 600, true},
        {4000, 3000, 800, 603, false},
        {4000, 3000, 802, 600, true},
        {4000, 3000, 803, 600, false},
        {4000, 0, 800, 600, false},
        {0, 0, 0, 0, false},
        {800, 600, 4000, 3000, true},
        {65535, 1, 65535, 1, true},
        {65535, 65535, 8, 5, false},
        {3, 2, 1, 0, true}, // scaled to a height of 0: width 0 lies within 2 of 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(SameProportion(c.ow, c.oh, c.iw, c.ih), c.pass)
            << c.ow << "x" << c.oh << " " << c.iw << "x" << c.ih;
}

// The index finds exactly what comparing with every stored hash finds, at every
// level, with every option, after additions and removals.
TEST(ImageHashIndex, FindsWhatAPlainSearchFinds) {
    std::mt19937_64 rng(4);
    const std::vector<TImageHash> hashes = ClusteredHashes(300, 18, 9, rng);
    for (int level = 0; level <= 6; level++)
        for (int options = 0; options < 4; options++) {
            const bool rotation = options & 1, negative = options & 2;
            const std::int32_t t = ImageThresholdOf(level);
            TImageHashSet set(t, rotation, negative);
            std::set<std::uint32_t> stored;
            for (std::uint32_t id = 0; id < hashes.size(); id += 1 + (id % 3 == 0)) {
                set.Add(id, hashes[id].data());
                stored.insert(id);
            }
            for (std::uint32_t id = 0; id < hashes.size(); id += 7)
                if (stored.erase(id)) set.Remove(id);
            std::vector<std::uint32_t> found;
            for (const TImageHash& query : hashes) {
                set.Find(query.data(), found);
                std::sort(found.begin(), found.end());
                std::vector<std::uint32_t> expected;
                for (std::uint32_t id : stored)
                    if (CompareImageHashes(query.data(), hashes[id].data(), t, rotation, negative))
                        expected.push_back(id);
                ASSERT_EQ(found, expected) << "level " << level << " options " << options;
            }
        }
}
