/*
 * Checks the video matcher, from its per-level parameter table through single numeric edge cases
 * to whole synthetic videos. Helpers build TFrameMaps (a time-to-hash map, its reverse and a
 * sampling plan) and wrap them in TVideoSequence values that carry a duration and a key. They then
 * drive CompareVideoSequences, or one of its steps, on a fresh TVideoMatcher. Numeric cases sit in
 * one table of description, expected value and lambda, and booleans count as 0 or 1 there. The
 * last test samples re-encoded, cut and unrelated copies and checks every level in both argument
 * orders.
 */
#include "scan/analysers/VideoMatcher.h"

#include "fingerprint/Videohash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// One-second frame step shared by the regular-grid helpers, IsRegular and CountWithExtraPair.
constexpr std::int32_t kStepMs = 1000;

// Adds a frame only if its time is free, and writes the reverse entry only on that success. A
// repeated time therefore never leaves a hash-to-time entry for a hash that time does not hold.
void AddFrame(TFrameMaps& maps, std::int32_t timeMs, std::uint32_t hash) {
    if (maps.HashesByTime.emplace(timeMs, hash).second) maps.TimesByHash.emplace(hash, timeMs);
}

TFrameMaps Frames(const std::vector<std::pair<std::int32_t, std::uint32_t>>& frames, TFramePlan plan = {}) {
    TFrameMaps maps;
    for (const auto& [t, h] : frames)
        AddFrame(maps, t, h);
    maps.Plan = plan;
    return maps;
}

// Hashes far apart from each other (more than 5 bits), so only equal ones pair.
std::vector<std::uint32_t> DistinctHashes(int n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> out;
    while (static_cast<int>(out.size()) < n) {
        const std::uint32_t h = rng();
        bool far = true;
        for (const std::uint32_t o : out)
            far = far && std::popcount(h ^ o) > 8;
        if (far) out.push_back(h);
    }
    return out;
}

// n frames one step apart from startMs, each with its own hash, sampled over [0, n steps].
TFrameMaps Regular(int n, std::int32_t stepMs, const std::vector<std::uint32_t>& hashes,
                   std::int32_t startMs = 0) {
    TFrameMaps maps;
    for (int k = 0; k < n; k++)
        AddFrame(maps, startMs + k * stepMs, hashes[k]);
    maps.Plan = {0, 0, n * stepMs, stepMs};
    return maps;
}

TVideoSequence Video(const TFrameMaps& maps, std::uint32_t durationMs, std::uint8_t keyByte = 0,
                     int keyAt = 0) {
    // The sequence holds the address of maps, so the maps must outlive it. The key starts all
    // zero, and only the byte at keyAt is set.
    TVideoSequence v{&maps, durationMs, {}};
    v.Key[keyAt] = keyByte;
    return v;
}

bool Compare(int level, const TVideoSequence& a, const TVideoSequence& b) {
    TVideoMatcher m(level);
    return CompareVideoSequences(m, a, b);
}

// A matcher with its gaps set directly, as CheckMatchRegularity leaves them before trimming.
TVideoMatcher Trimmed(const std::vector<std::int64_t>& gaps) {
    TVideoMatcher m(3);
    // n gaps lie between n+1 match times, so Count is the gap count plus one.
    m.Count = static_cast<std::int32_t>(gaps.size()) + 1;
    std::copy(gaps.begin(), gaps.end(), m.Gaps.begin());
    TrimMatchGaps(m);
    return m;
}

// Match times built from gaps, checked with the given smallest span and frame counts.
bool IsRegular(const std::vector<std::int64_t>& gaps, std::int64_t minSpan = 0, int framesS = 0,
               int framesL = 0) {
    TVideoMatcher m(3);
    m.MinSpan = minSpan;
    std::int32_t t = 1000;
    // Match times start at 1000, and each gap is added to the running time, so gaps {1000, 4000}
    // give times 1000, 2000 and 6000.
    m.MatchTimes[m.Count++] = t;
    for (const std::int64_t g : gaps)
        m.MatchTimes[m.Count++] = t += static_cast<std::int32_t>(g);
    std::vector<std::uint32_t> hashes(std::max(framesS, framesL), 0);
    return CheckMatchRegularity(m, Regular(framesS, kStepMs, hashes), Regular(framesL, kStepMs, hashes));
}

std::vector<std::int64_t> Repeat(int n, std::int64_t gap) {
    return std::vector<std::int64_t>(n, gap);
}

// Frames 0..n-1 shared at equal times, and one more frame of S at tS whose only
// similar frame in L lies errorMs later. Returns the number of match times.
std::int64_t CountWithExtraPair(std::int32_t errorMs) {
    const int n = 20;
    const std::vector<std::uint32_t> h = DistinctHashes(n + 1, 7);
    TFrameMaps S = Regular(n, 10 * kStepMs, h);
    TFrameMaps L = Regular(n, 10 * kStepMs, h);
    // tS = 54000 lies between the grid frames at 50000 and 60000, so no grid frame near it shares
    // its hash.
    const std::int32_t tS = 5 * 10 * kStepMs + 4000;
    AddFrame(S, tS, h[n]);
    // Three bits are within the level-3 distance of 5, so only the time error decides whether this
    // pair is recorded.
    AddFrame(L, tS + errorMs, h[n] ^ 0x10101); // three bits flipped
    AddFrame(L, 1, h[0] ^ 0xFFFF0000);         // dissimilar to all: L gets the larger frame count
    TVideoMatcher m(3);
    CompareVideoSequences(m, Video(S, 200000), Video(L, 200000));
    // Count is 20 for the shared grid plus 1 when the extra pair is recorded: 21 at an error of
    // 2000 ms and 20 at 2001 ms.
    return m.Count;
}

// Offset of two videos with equal frame counts, L = S shifted by 500 ms; the keys decide the roles.
std::int64_t OffsetByKeys(std::uint8_t aByte, int aAt, std::uint8_t bByte, int bAt) {
    const std::vector<std::uint32_t> h = DistinctHashes(30, 3);
    const TFrameMaps a = Regular(30, kStepMs, h);
    const TFrameMaps b = Regular(30, kStepMs, h, 500);
    TVideoMatcher m(3);
    CompareVideoSequences(m, Video(a, 60000, aByte, aAt), Video(b, 60000, bByte, bAt));
    // Offset is a time in L minus the time of the same moment in S. With b (shifted by +500) as S
    // it is -500, and with a as S it is +500.
    return m.Offset;
}

std::int64_t Offset(const std::vector<std::pair<std::int32_t, std::uint32_t>>& s,
                    const std::vector<std::pair<std::int32_t, std::uint32_t>>& l) {
    return EstimateVideoOffset(Frames(s), Frames(l));
}

// The time of the frame chosen for target 20000 within [lo, hi), -1 for none.
std::int64_t Closest(const std::vector<std::pair<std::int32_t, std::uint32_t>>& frames, std::uint32_t hash,
                     std::int64_t lo, std::int64_t hi) {
    const TFrameMaps maps = Frames(frames);
    return FindClosestFrame(TVideoMatcher(3), maps.HashesByTime, 20000, hash, lo, hi).value_or(-1);
}

struct TNumericCase {
    const char* what;
    std::int64_t expected;
    std::function<std::int64_t()> actual;
};

} // namespace

TEST(VideoMatcher, LevelTable) {
    const TVideoLevelParams rows[] = {{5, 50, 90, 100, 15}, {5, 50, 50, 100, 15}, {5, 50, 25, 100, 15},
                                      {5, 50, 10, 100, 15}, {5, 50, 2, 100, 15},  {5, 50, 1, 100, 15},
                                      {-1, -1, -1, -1, -1}};
    for (int level = 0; level < kVideoLevelCount; level++) {
        const TVideoMatcher m(level);
        EXPECT_EQ(m.MaxHashDistance, rows[level].MaxHashDistance) << level;
        EXPECT_EQ(m.MinSpanPercent, rows[level].MinSpanPercent) << level;
        EXPECT_EQ(m.DurationTolerancePercent, rows[level].DurationTolerancePercent) << level;
        EXPECT_EQ(m.StdDevAllowancePercent, rows[level].StdDevAllowancePercent) << level;
        EXPECT_EQ(m.MinMatchPercent, rows[level].MinMatchPercent) << level;
        EXPECT_EQ(m.Capacity, 300);
    }
    EXPECT_THROW(TVideoMatcher(7), std::out_of_range);
    EXPECT_THROW(TVideoMatcher(-1), std::out_of_range);
}

TEST(VideoMatcher, NumericCases) {
    const std::vector<std::uint32_t> h = DistinctHashes(400, 1);
    const TFrameMaps sixty = Regular(60, kStepMs, h);
    // 30 hours sampled every 1000 s, and the same shifted by 1 s: spans, limits and
    // their squares leave the 32-bit range.
    const std::int32_t longStepMs = 1000000;
    TFrameMaps longS = Regular(109, longStepMs, h);
    TFrameMaps longL = Regular(109, longStepMs, h, 1000);
    // An extra frame at 7 ms carries h[399], which S does not hold. This gives L 110 frames
    // against 109, so L is the larger video.
    AddFrame(longL, 7, h[399]);
    TVideoMatcher longM(3);
    const bool longMatch = CompareVideoSequences(longM, Video(longS, 109000000), Video(longL, 109000000));

    // The tolerance is DurationTolerancePercent of the longer duration. At level 3, 10% of 109000
    // is 10900, so a 9000 ms gap passes; at level 4, 2% is 2180, so it fails. Also at level 4, 2%
    // of 100000 is 2000, so 98000 passes and 97999 fails. Taking 4,000,000,000 times 10 exceeds 32
    // bits.
    const TNumericCase cases[] = {
        // Durations: the tolerance is a share of the longer one.
        {"100 s against 109 s at level 3 (tolerance 10.9 s)", 1,
         [&] { return Compare(3, Video(sixty, 100000), Video(sixty, 109000)); }},
        {"100 s against 109 s at level 4 (tolerance 2.18 s)", 0,
         [&] { return Compare(4, Video(sixty, 100000), Video(sixty, 109000)); }},
        {"100 s against 102 s at level 4", 1,
         [&] { return Compare(4, Video(sixty, 100000), Video(sixty, 102000)); }},
        // On a level's tolerance the durations agree; a millisecond beyond they do not.
        {"98 s against 100 s at level 4 (on the 2 s tolerance)", 1,
         [&] { return Compare(4, Video(sixty, 98000), Video(sixty, 100000)); }},
        {"97.999 s against 100 s at level 4", 0,
         [&] { return Compare(4, Video(sixty, 97999), Video(sixty, 100000)); }},
        {"100 s against 90 s at level 3 (on the 10 s tolerance)", 1,
         [&] { return Compare(3, Video(sixty, 100000), Video(sixty, 90000)); }},
        {"89.999 s against 100 s at level 3", 0,
         [&] { return Compare(3, Video(sixty, 89999), Video(sixty, 100000)); }},
        {"99 s against 100 s at level 5 (on the 1 s tolerance)", 1,
         [&] { return Compare(5, Video(sixty, 99000), Video(sixty, 100000)); }},
        {"4,000,000 s against 3,700,000 s at level 3 (64-bit product)", 1,
         [&] { return Compare(3, Video(sixty, 4000000000u), Video(sixty, 3700000000u)); }},
        {"level 6 matches nothing", 0,
         [&] { return Compare(6, Video(sixty, 100000), Video(sixty, 100000)); }},

        // Offset estimate.
        {"samples -3 and -2 give their floored mean", -3,
         [] {
             // The offsets 997-1000 = -3 and 1998-2000 = -2 average -2.5, which floors to -3
             // rather than truncating to -2.
             return Offset({{1000, 11}, {2000, 22}}, {{997, 11}, {1998, 22}});
         }},
        {"samples 1960, 2040, 2000 give the middle one", 2000,
         [] {
             return Offset({{0, 1}, {5000, 2}, {10000, 3}}, {{1960, 1}, {7040, 2}, {12000, 3}});
         }},
        {"four samples give the upper middle one", 30,
         [] {
             // The offsets 40, 10, 30 and 20 sort to 10, 20, 30, 40, and the upper of the two
             // middle values, 30, is returned.
             return Offset({{0, 1}, {1000, 2}, {2000, 3}, {3000, 4}},
                           {{40, 1}, {1010, 2}, {2030, 3}, {3020, 4}});
         }},
        {"only the first 7 unique hashes count", 4,
         [] {
             std::vector<std::pair<std::int32_t, std::uint32_t>> s, l;
             for (std::int32_t k = 1; k <= 9; k++) {
                 s.push_back({1000 * k, static_cast<std::uint32_t>(k)});
                 l.push_back({1000 * k + k, static_cast<std::uint32_t>(k)});
             }
             // Hash k is offset by k ms. Only k = 1..7 count, and their middle value is 4, where
             // all nine would give 5.
             return Offset(s, l);
         }},
        {"a hash seen twice in either video gives no sample", 100,
         [] {
             // Hash 5 repeats in S and hash 7 repeats in L, so only hash 6 gives a sample, with
             // offset 2100 - 2000 = 100.
             return Offset({{0, 5}, {1000, 5}, {2000, 6}, {3000, 7}},
                           {{50, 5}, {2100, 6}, {3100, 7}, {4000, 7}});
         }},
        {"without a unique shared hash, the first shared one", 4000,
         [] {
             // Hash 9 repeats on both sides and hash 12 is missing from L. So the first times of
             // hash 9 give 5000 - 1000 = 4000.
             return Offset({{1000, 9}, {3000, 9}, {4000, 12}}, {{5000, 9}, {6000, 9}});
         }},
        {"nothing shared gives 0", 0,
         [] {
             return Offset({{1000, 1}}, {{2000, 2}});
         }},

        // Roles.
        {"equal frame counts and keys: S is the second", -500, [] { return OffsetByKeys(0, 0, 0, 0); }},
        {"equal frame counts: the greater key word is S", 500, [] { return OffsetByKeys(1, 0, 0, 0); }},
        {"key words are little-endian", 500, [] { return OffsetByKeys(1, 7, 2, 0); }},
        {"key word 0 decides before word 3", -500, [] { return OffsetByKeys(1, 24, 1, 0); }},

        // Common window.
        {"windows without overlap: no match time", 0,
         [&] {
             // The shared hashes put L 20000 ms after S, but both plans span only 10000 ms, so the
             // windows miss each other. The result and Count are summed, and both are expected to
             // be 0.
             const TFrameMaps s = Frames({{1000, h[0]}, {2000, h[1]}}, {0, 0, 10000, 1000});
             const TFrameMaps l = Frames({{21000, h[0]}, {22000, h[1]}, {23000, h[2]}}, {0, 0, 10000, 1000});
             TVideoMatcher m(3);
             return CompareVideoSequences(m, Video(s, 10000), Video(l, 10000)) + m.Count;
         }},
        {"an overlap of -9999 ms gives a smallest span of -4999 ms", -4999,
         [&] {
             // Plans of 10001 ms against an offset of 20000 give an overlap of -9999. Half of
             // that, truncated toward zero, is the -4999 expected, just as half the 30-hour
             // overlap of 108999000 gives 54499500.
             const TFrameMaps s = Frames({{1000, h[0]}}, {0, 0, 10001, 1000});
             const TFrameMaps l = Frames({{21000, h[0]}, {22000, h[1]}}, {0, 0, 10001, 1000});
             TVideoMatcher m(3);
             CompareVideoSequences(m, Video(s, 10000), Video(l, 10000));
             return m.MinSpan;
         }},

        // Pairing window around the target 20000 in L.
        {"a frame exactly 5000 ms before the target is searched", 15000,
         [] {
             // The search window around the target is [target - 5000, target + 5000). So 15000 is
             // its included lower end, and 25000 is its excluded upper end.
             return Closest({{15000, 77}}, 77, 0, 99999);
         }},
        {"a frame exactly 5000 ms after the target is not", -1,
         [] {
             return Closest({{25000, 77}}, 77, 0, 99999);
         }},
        {"a frame 4999 ms after the target is", 24999,
         [] {
             return Closest({{24999, 77}}, 77, 0, 99999);
         }},
        {"the common window's lower end is included", 17000,
         [] {
             return Closest({{16999, 77}, {17000, 77}}, 77, 17000, 99999);
         }},
        {"the common window's upper end is excluded", -1,
         [] {
             return Closest({{21000, 77}}, 77, 0, 21000);
         }},
        {"of two equally close frames the earlier", 19900,
         [] {
             return Closest({{19900, 77}, {20100, 77}}, 77, 0, 99999);
         }},
        {"the closest similar frame wins over a closer dissimilar one", 21500,
         [] {
             // 0xFFFF at the target differs from 0x1F in 11 bits and is skipped. 0x1F at 18000 is
             // 2000 ms away, while 0x3E at 21500 differs in 2 bits but is only 1500 ms away, so it
             // wins.
             return Closest({{18000, 0x1F}, {20000, 0xFFFF}, {21500, 0x3E}}, 0x1F, 0, 99999);
         }},
        {"5 differing bits are similar", 20000,
         [] {
             return Closest({{20000, 0x1F}}, 0, 0, 99999);
         }},
        {"6 differing bits are not", -1,
         [] {
             return Closest({{20000, 0x3F}}, 0, 0, 99999);
         }},

        // Pair errors.
        {"a best frame 2000 ms off is recorded", 21, [] { return CountWithExtraPair(2000); }},
        {"a best frame 2001 ms off is not", 20, [] { return CountWithExtraPair(2001); }},

        // The cap.
        {"400 paired frames: a match (1000) with 300 match times", 1300,
         [&] {
             const TFrameMaps v = Regular(400, kStepMs, h);
             TVideoMatcher m(3);
             // Identical 400-frame videos give 400 pairs, but Count stops at Capacity 300. The
             // match flag is scaled by 1000 so that one value carries both results.
             return CompareVideoSequences(m, Video(v, 400000), Video(v, 400000)) * 1000 + m.Count;
         }},

        // Gap trimming.
        {"gaps 9000 1000 1000 1000: first kept gap", 1,
         [] {
             // 9000 is more than eight times the mean 1000 of the other gaps and is dropped, so
             // the kept gaps run from 1 to 3. A leading 7999 stays and a trailing 8000 goes, which
             // places the edge at eight times that mean.
             return Trimmed({9000, 1000, 1000, 1000}).FirstGap;
         }},
        {"gaps 9000 1000 1000 1000: last kept gap", 3,
         [] {
             return Trimmed({9000, 1000, 1000, 1000}).LastGap;
         }},
        {"a leading gap of 7999 against 1000 stays", 0,
         [] {
             return Trimmed({7999, 1000, 1000, 1000}).FirstGap;
         }},
        {"a trailing gap of 8000 against 1000 goes", 2,
         [] {
             return Trimmed({1000, 1000, 1000, 8000}).LastGap;
         }},
        {"means are taken afresh: 64000 8000 1000 1000 keeps from 2", 2,
         [] {
             // 64000 goes when set against 3333, the mean of the other three. Next, 8000 is set
             // against 1000, the mean of the remaining two, and goes as well, leaving gap 2 as the
             // first kept.
             return Trimmed({64000, 8000, 1000, 1000}).FirstGap;
         }},
        {"of gaps 1000 90000 only the first stays", 0,
         [] {
             return Trimmed({1000, 90000}).LastGap;
         }},

        // Regularity.
        {"kept gaps 1000 1000 4000 are regular", 1,
         [] {
             return IsRegular({1000, 1000, 4000});
         }},
        {"variance equal to the squared limit is regular", 1,
         [] {
             return IsRegular({0, 5000, 0, 0, 0});
         }},
        {"variance just above it is not", 0,
         [] {
             return IsRegular({0, 5001, 0, 0, 0});
         }},
        {"one long gap among short ones is not regular", 0,
         [] {
             return IsRegular({1, 1, 1, 1, 100, 1, 1, 1, 1, 1});
         }},
        {"one match time is not enough", 0, [] { return IsRegular({}); }},
        {"span equal to the smallest span passes", 1, [] { return IsRegular(Repeat(10, 1000), 10000); }},
        {"span below it fails", 0, [] { return IsRegular(Repeat(10, 1000), 10001); }},
        {"S 100 frames, L 120: 15 kept gaps pass", 1,
         [] { return IsRegular(Repeat(15, 1000), 0, 100, 120); }},
        {"S 100 frames, L 120: 14 kept gaps fail", 0,
         [] { return IsRegular(Repeat(14, 1000), 0, 100, 120); }},

        // Recordings of 30 hours.
        {"30 h shifted by 1 s match", 1, [&] { return longMatch; }},
        {"30 h: overlap", 108999000, [&] { return longM.Overlap; }},
        {"30 h: smallest span", 54499500, [&] { return longM.MinSpan; }},
        {"gaps of 2.8 and 8.3 hours in turn are regular", 1,
         [] {
             return IsRegular({10000000, 30000000, 10000000, 30000000});
         }},
    };
    for (const TNumericCase& c : cases)
        EXPECT_EQ(c.actual(), c.expected) << c.what;
}

namespace {

constexpr std::int32_t kSceneMs = 1000;

// The frame maps of a video whose content changes every second, one hash per
// second of content, sampled as the reader would: content time = own time +
// cutMs. Every flipEvery-th frame gets 1 to 3 bits flipped, as a re-encode does.
TFrameMaps Sampled(const std::vector<std::uint32_t>& scenes, std::uint32_t durationMs, std::int32_t cutMs = 0,
                   int flipEvery = 0, std::uint32_t seed = 0) {
    TFrameMaps maps;
    // GetFrameSamplingPlan sets start, span and step from the duration. The loop then walks from
    // StartMs to StartMs + SpanMs inclusive.
    GetFrameSamplingPlan(maps.Plan, static_cast<std::int32_t>(durationMs));
    std::mt19937 rng(seed);
    int k = 0;
    for (std::int32_t t = maps.Plan.StartMs; t <= maps.Plan.StartMs + maps.Plan.SpanMs;
         t += maps.Plan.StepMs, k++) {
        // at() throws if a time plus cutMs lands past the scene list. Sixty one-second scenes
        // leave room for a 50 s video cut by 3 s.
        std::uint32_t h = scenes.at((t + cutMs) / kSceneMs);
        if (flipEvery > 0 && k % flipEvery == 0)
            for (int bits = 1 + static_cast<int>(rng() % 3); bits > 0; bits--)
                h ^= 1u << (rng() % 32);
        AddFrame(maps, t, h);
    }
    return maps;
}

bool BothWays(int level, const TVideoSequence& a, const TVideoSequence& b) {
    // Both orders run before either is checked, and they must agree, since the matcher chooses the
    // roles of S and L itself.
    const bool ab = Compare(level, a, b), ba = Compare(level, b, a);
    EXPECT_EQ(ab, ba) << "level " << level;
    return ab && ba;
}

} // namespace

TEST(VideoMatcher, ShiftedCopiesWithFlippedBitsMatchAndOthersDoNot) {
    const std::uint32_t duration = 50000;
    const std::vector<std::uint32_t> scenes = DistinctHashes(60, 11);
    std::vector<std::uint32_t> others = DistinctHashes(60, 12);
    std::vector<std::uint32_t> titled = others;
    // titled shares only the first 6 of its 60 scenes with the original, so a shared opening alone
    // must not make a match.
    std::copy(scenes.begin(), scenes.begin() + 6, titled.begin()); // the same title card

    const TFrameMaps original = Sampled(scenes, duration);
    const TFrameMaps reencoded = Sampled(scenes, duration, 0, 3, 1);
    const TFrameMaps halfSize = Sampled(scenes, duration, 0, 2, 2);
    // The cut copy starts 3 s into the content and is 3 s shorter. 3000 of 50000 is 6%, which is
    // inside the 10% tolerance of level 3 but not the 2% of level 4.
    const TFrameMaps cut = Sampled(scenes, duration - 3000, 3000, 4, 3);
    const TFrameMaps unrelated = Sampled(others, duration);
    const TFrameMaps sameTitle = Sampled(titled, duration, 0, 3, 4);
    ASSERT_GT(original.HashesByTime.size(), 40u);

    const TVideoSequence v = Video(original, duration, 1);
    for (int level = 0; level <= 5; level++) {
        EXPECT_TRUE(BothWays(level, v, Video(reencoded, duration, 2))) << level;
        EXPECT_TRUE(BothWays(level, v, Video(halfSize, duration, 3))) << level;
        // 3 s of 50 is within the tolerance up to level 3.
        EXPECT_EQ(BothWays(level, v, Video(cut, duration - 3000, 4)), level <= 3) << level;
        EXPECT_FALSE(BothWays(level, v, Video(unrelated, duration, 5))) << level;
        EXPECT_FALSE(BothWays(level, v, Video(sameTitle, duration, 6))) << level;
    }

    TVideoMatcher m(3);
    ASSERT_TRUE(CompareVideoSequences(m, v, Video(cut, duration - 3000, 4)));
    // Offset is L time minus S time. A moment at t in the cut copy sits at t + 3000 in the
    // original, and the 1000 ms allowance covers the one-second scene grain.
    EXPECT_NEAR(m.Offset, 3000, kSceneMs) << "the cut copy is S: a moment comes 3 s later in the original";
}
