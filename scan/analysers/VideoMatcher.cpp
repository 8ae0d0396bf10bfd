/*
 * Decides whether two videos' sampled frame hashes show the same footage. The video with fewer
 * frames plays S and the other L; after a duration check, an offset taking S time to L time is
 * estimated from hashes that occur once in each. Each S frame inside the overlap is then paired
 * with the nearest similar L frame, and the paired times must cover enough span and enough frames
 * with fairly even gaps once outlying end gaps are trimmed. A TVideoMatcher holds one level's
 * thresholds and scratch state that each comparison overwrites.
 */
#include "scan/analysers/VideoMatcher.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>

// One row per level; TVideoMatcher(int) reads it with at(), so a level outside the table throws
// std::out_of_range.
const std::array<TVideoLevelParams, kVideoLevelCount> VideoLevels = {{
    {5, 50, 90, 100, 15},
    {5, 50, 50, 100, 15},
    {5, 50, 25, 100, 15},
    {5, 50, 10, 100, 15},
    {5, 50, 2, 100, 15},
    {5, 50, 1, 100, 15},
    {-1, -1, -1, -1, -1},
}};

namespace {

constexpr std::int64_t kSearchRadiusMs = 5000; // L is searched this far either side of the target
constexpr std::int64_t kMaxPairErrorMs = 2000; // a farther best frame is not paired
constexpr int kMaxOffsetSamples = 7;
constexpr std::int64_t kOutlierGapFactor = 8; // a gap this many times the others' mean is trimmed

using TTimeMap = std::map<std::int32_t, std::uint32_t>;
using THashMap = std::multimap<std::uint32_t, std::int32_t>;

// Halves rounding down, unlike / which truncates toward zero: -3 gives -2, 3 gives 1.
std::int64_t FloorDiv2(std::int64_t x) {
    return x >= 0 ? x / 2 : -((-x + 1) / 2);
}

// The first frame at or after t; t may lie outside the range of a frame time.
TTimeMap::const_iterator FirstAtOrAfter(const TTimeMap& frames, std::int64_t t) {
    if (t <= std::numeric_limits<std::int32_t>::min()) return frames.begin();
    if (t > std::numeric_limits<std::int32_t>::max()) return frames.end();
    return frames.lower_bound(static_cast<std::int32_t>(t));
}

std::uint64_t KeyWord(const std::array<std::uint8_t, 32>& key, int w) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; i--)
        word = (word << 8) | key[8 * w + i];
    return word;
}

// Whether a takes the role of S against b when their frame counts are equal.
bool FirstIsShorterByKey(const TVideoSequence& a, const TVideoSequence& b) {
    // The first differing word decides; equal keys give false, so b plays S. For distinct keys the
    // roles do not depend on the argument order, which keeps the comparison symmetric.
    for (int w = 0; w < 4; w++) {
        const std::uint64_t wa = KeyWord(a.Key, w), wb = KeyWord(b.Key, w);
        if (wa != wb) return wa > wb;
    }
    return false;
}

bool DurationsAgree(const TVideoMatcher& m, const TVideoSequence& S, const TVideoSequence& L) {
    const std::int64_t ds = S.DurationMs, dl = L.DurationMs;
    // The tolerance is a percentage of the longer duration: 60000 and 57000 ms agree at 10
    // percent, since 6000 ms are allowed and they lie 3000 apart.
    const std::int64_t tolerance = std::max(ds, dl) * m.DurationTolerancePercent / 100;
    return std::abs(ds - dl) <= tolerance;
}

struct TWindow {
    std::int64_t lo, hi; // [lo, hi)
};

// Records a match time for each frame of S in s (S time) with a similar frame
// of L close to where the offset puts it; l is the same window in L time.
void PairFrames(TVideoMatcher& m, const TTimeMap& S, const TTimeMap& L, TWindow s, TWindow l) {
    const auto stop = FirstAtOrAfter(S, s.hi);
    for (auto it = FirstAtOrAfter(S, s.lo); it != stop && m.Count < m.Capacity; ++it) {
        // Example: offset 3000 sends an S frame at 10000 to target 13000; an L frame chosen at
        // 13400 is 400 off, within 2000, and records floor((10000 + 13400) / 2) = 11700. Recording
        // stops once Capacity times are held.
        const std::int64_t target = std::int64_t{it->first} + m.Offset;
        const std::optional<std::int32_t> chosen = FindClosestFrame(m, L, target, it->second, l.lo, l.hi);
        if (!chosen || std::abs(*chosen - target) > kMaxPairErrorMs) continue;
        m.MatchTimes[m.Count++] = static_cast<std::int32_t>(FloorDiv2(std::int64_t{it->first} + *chosen));
    }
}

} // namespace

TVideoMatcher::TVideoMatcher(int level) : TVideoMatcher(VideoLevels.at(level)) {}

TVideoMatcher::TVideoMatcher(const TVideoLevelParams& row)
    : MatchTimes(kCapacity), Gaps(kCapacity - 1), MaxHashDistance(row.MaxHashDistance),
      MinSpanPercent(row.MinSpanPercent), DurationTolerancePercent(row.DurationTolerancePercent),
      StdDevAllowancePercent(row.StdDevAllowancePercent), MinMatchPercent(row.MinMatchPercent) {}

bool CompareVideoSequences(TVideoMatcher& m, const TVideoSequence& a, const TVideoSequence& b) {
    const std::size_t countA = a.FrameMaps->HashesByTime.size(), countB = b.FrameMaps->HashesByTime.size();
    const bool aIsS = countA != countB ? countA < countB : FirstIsShorterByKey(a, b);
    const TVideoSequence& S = aIsS ? a : b;
    const TVideoSequence& L = aIsS ? b : a;
    if (!DurationsAgree(m, S, L)) return false;

    m.Count = 0;
    m.Offset = EstimateVideoOffset(*S.FrameMaps, *L.FrameMaps);

    const TFramePlan& ps = S.FrameMaps->Plan;
    const TFramePlan& pl = L.FrameMaps->Plan;
    const std::int64_t startS = ps.StartMs, endS = startS + ps.SpanMs;
    const std::int64_t startL = pl.StartMs, endL = startL + pl.SpanMs;
    // The windows are the overlap of the two planned spans, each in its own time: S from 0
    // spanning 60000, L from 0 spanning 70000 and offset 5000 give [0, 60000) in S time and [5000,
    // 65000) in L time, an overlap of 60000.
    const TWindow inS{std::max(startS, startL - m.Offset), std::min(endS, endL - m.Offset)};
    const TWindow inL{std::max(startL, startS + m.Offset), std::min(endL, endS + m.Offset)};
    m.Overlap = std::min(inS.hi - inS.lo, inL.hi - inL.lo);
    m.MinSpan = m.Overlap * m.MinSpanPercent / 100;

    PairFrames(m, S.FrameMaps->HashesByTime, L.FrameMaps->HashesByTime, inS, inL);
    return CheckMatchRegularity(m, *S.FrameMaps, *L.FrameMaps);
}

std::optional<std::int32_t> FindClosestFrame(const TVideoMatcher& m,
                                             const std::map<std::int32_t, std::uint32_t>& L,
                                             std::int64_t target, std::uint32_t hash, std::int64_t lo,
                                             std::int64_t hi) {
    std::optional<std::int32_t> best;
    std::int64_t bestError = 0;
    // Only L frames within 5 s of the target and inside the window are searched, in rising time.
    // Target 13000 with similar frames at 12100, 12800 and 13300 gives errors 900, 200 and 300:
    // 12800 wins and the walk stops at 13300. Ties keep the earlier frame.
    const auto stop = FirstAtOrAfter(L, std::min(target + kSearchRadiusMs, hi));
    for (auto it = FirstAtOrAfter(L, std::max(target - kSearchRadiusMs, lo)); it != stop; ++it) {
        if (std::popcount(it->second ^ hash) > m.MaxHashDistance) continue;
        const std::int64_t error = std::abs(it->first - target);
        if (best && error >= bestError) break; // later frames only get farther
        best = it->first;
        bestError = error;
    }
    return best;
}

std::int32_t EstimateVideoOffset(const TFrameMaps& S, const TFrameMaps& L) {
    const THashMap& hs = S.TimesByHash;
    const THashMap& hl = L.TimesByHash;
    std::array<std::int64_t, kMaxOffsetSamples> samples;
    int n = 0;
    for (auto it = hs.begin(); it != hs.end() && n < kMaxOffsetSamples;) {
        // Only a hash found exactly once in S and once in L gives a sample, L time minus S time,
        // taken in rising hash order until 7 are held.
        const auto next = hs.upper_bound(it->first);
        if (std::next(it) == next) {
            const auto inL = hl.lower_bound(it->first);
            if (inL != hl.end() && inL->first == it->first &&
                (std::next(inL) == hl.end() || std::next(inL)->first != it->first))
                samples[n++] = std::int64_t{inL->second} - it->second;
        }
        it = next;
    }
    if (n == 0) {
        // Without such a hash, the first S entry whose hash occurs in L at all gives one sample,
        // against that hash's first L entry.
        for (const auto& [hash, timeS] : hs) {
            const auto inL = hl.lower_bound(hash);
            if (inL != hl.end() && inL->first == hash) {
                samples[n++] = std::int64_t{inL->second} - timeS;
                break;
            }
        }
    }
    if (n == 0) return 0; // nothing shared: take the two starts as aligned
    if (n == 2) return static_cast<std::int32_t>(FloorDiv2(samples[0] + samples[1]));
    // Otherwise the upper median is taken, which ignores a stray sample: 2960, 3000, 3020, 3040
    // and 9000 give 3020; with 4 or 6 samples the upper of the two middle values is used.
    std::sort(samples.begin(), samples.begin() + n);
    return static_cast<std::int32_t>(samples[n / 2]);
}

bool CheckMatchRegularity(TVideoMatcher& m, const TFrameMaps& S, const TFrameMaps& L) {
    if (m.Count < 2) return false;
    std::sort(m.MatchTimes.begin(), m.MatchTimes.begin() + m.Count);
    for (int i = 0; i + 1 < m.Count; i++)
        m.Gaps[i] = std::int64_t{m.MatchTimes[i + 1]} - m.MatchTimes[i];
    TrimMatchGaps(m);

    const std::int64_t span = std::int64_t{m.MatchTimes[m.LastGap + 1]} - m.MatchTimes[m.FirstGap];
    if (span < m.MinSpan) return false;
    const std::int64_t n = m.LastGap - m.FirstGap + 1;
    const auto frames = static_cast<std::int64_t>(std::min(S.HashesByTime.size(), L.HashesByTime.size()));
    if (n < frames * m.MinMatchPercent / 100) return false;

    std::int64_t sum = 0;
    for (int k = m.FirstGap; k <= m.LastGap; k++)
        sum += m.Gaps[k];
    const std::int64_t mean = sum / n;
    std::int64_t squares = 0;
    for (int k = m.FirstGap; k <= m.LastGap; k++)
        squares += (m.Gaps[k] - mean) * (m.Gaps[k] - mean);
    const std::int64_t variance = squares / n;
    // The integer variance is compared with the square of an allowed deviation that scales with
    // the mean gap: gaps 1000, 1100, 900 and 1000 have mean 1000 and variance 5000, far under 2000
    // squared at an allowance of 100 percent.
    const std::int64_t limit = mean * (100 + m.StdDevAllowancePercent) / 100;
    return variance <= limit * limit;
}

void TrimMatchGaps(TVideoMatcher& m) {
    m.FirstGap = 0;
    m.LastGap = m.Count - 2;
    // The running sum of the kept gaps gives each mean afresh without a second pass.
    std::int64_t kept = 0;
    for (int k = m.FirstGap; k <= m.LastGap; k++)
        kept += m.Gaps[k];
    while (m.FirstGap < m.LastGap) {
        // A front gap is trimmed while it is at least 8 times the mean of the other kept gaps,
        // then the back likewise, and one gap always stays. Gaps 20000, 1000, 1200, 800: 20000
        // against a mean of 1000 goes, then 1000 against 1000 stops.
        const std::int64_t mean = (kept - m.Gaps[m.FirstGap]) / (m.LastGap - m.FirstGap);
        if (m.Gaps[m.FirstGap] < kOutlierGapFactor * mean) break;
        kept -= m.Gaps[m.FirstGap++];
    }
    while (m.FirstGap < m.LastGap) {
        const std::int64_t mean = (kept - m.Gaps[m.LastGap]) / (m.LastGap - m.FirstGap);
        if (m.Gaps[m.LastGap] < kOutlierGapFactor * mean) break;
        kept -= m.Gaps[m.LastGap--];
    }
}
