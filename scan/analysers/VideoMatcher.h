// TVideoMatcher: whether two videos show the same content, from their frame maps.
//
// The video pool makes one matcher for the scan's sensitivity level and keeps
// it for its life; the range matching calls CompareVideoSequences with it
// while it holds the pool's lock, one comparison at a time. The matcher owns
// the scratch buffers of a comparison (allocated once, so a comparison
// allocates nothing) and keeps the figures of the last one.
//
// A comparison checks the durations, estimates the time offset of the two
// videos from frame hashes that occur once in each, pairs each sampled frame
// of the video with fewer frames (S) with the closest similar frame of the
// other (L) within 5 s of where the offset puts it, and accepts the pair when
// the paired frames cover enough of the common part, are numerous enough and
// are spread regularly. Hashes that differ in a few bits count as similar.
//
// Times are in ms. Spans and gaps are worked out in 64 bits, so recordings of
// many hours neither overflow nor wrap.
#pragma once

#include "fingerprint/FrameMaps.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// The comparison parameters of one sensitivity level.
struct TVideoLevelParams {
    std::int32_t MaxHashDistance;          // most differing bits of two similar frame hashes
    std::int32_t MinSpanPercent;           // kept match times span this much of the overlap
    std::int32_t DurationTolerancePercent; // of the longer duration
    std::int32_t StdDevAllowancePercent;   // the gaps' deviation may reach (100 + this)% of their mean
    std::int32_t MinMatchPercent;          // kept gaps, of the smaller frame count
};

// One row per sensitivity level, 0 (loosest) to 6. Row 6 is never used for
// matching: at that level videos are compared bit for bit instead.
inline constexpr int kVideoLevelCount = 7;
extern const std::array<TVideoLevelParams, kVideoLevelCount> VideoLevels;

// What a comparison reads of one video. The frame maps must stay alive and
// unchanged for the call.
struct TVideoSequence {
    const TFrameMaps* FrameMaps = nullptr;
    std::uint32_t DurationMs = 0;
    std::array<std::uint8_t, 32> Key{}; // the file key of its database row
};

class TVideoMatcher {
public:
    static constexpr std::int32_t kCapacity = 300; // match times kept per comparison

    // level: 0 to 6; throws std::out_of_range otherwise.
    explicit TVideoMatcher(int level);

    const std::int32_t Capacity = kCapacity;
    std::int32_t Count = 0;                 // match times recorded for the current pair
    std::vector<std::int32_t> MatchTimes;   // Capacity entries
    std::vector<std::int64_t> Gaps;         // Capacity - 1 differences of consecutive sorted match times
    std::int32_t FirstGap = 0, LastGap = 0; // inclusive range of Gaps kept by TrimMatchGaps

    const std::int32_t MaxHashDistance;
    const std::int32_t MinSpanPercent;
    const std::int32_t DurationTolerancePercent;
    const std::int32_t StdDevAllowancePercent;
    const std::int32_t MinMatchPercent;

    std::int32_t Offset = 0;  // time of a moment in L minus its time in S
    std::int64_t MinSpan = 0; // smallest accepted span of the kept match times
    std::int64_t Overlap = 0; // common part of the two sampling windows; may be negative

private:
    explicit TVideoMatcher(const TVideoLevelParams& row);
};

// Whether videos a and b match. Not re-entrant for one matcher.
bool CompareVideoSequences(TVideoMatcher& m, const TVideoSequence& a, const TVideoSequence& b);
// The time in L of a moment minus its time in S, from up to 7 frame hashes
// that occur once in each; 0 when the two share no frame hash at all.
std::int32_t EstimateVideoOffset(const TFrameMaps& S, const TFrameMaps& L);
// The time of L's frame closest to target among those within 5 s of it and
// inside [lo, hi) whose hash differs from hash in at most MaxHashDistance bits;
// of two equally close frames the earlier. None when no frame qualifies.
std::optional<std::int32_t> FindClosestFrame(const TVideoMatcher& m,
                                             const std::map<std::int32_t, std::uint32_t>& L,
                                             std::int64_t target, std::uint32_t hash, std::int64_t lo,
                                             std::int64_t hi);
// Whether the recorded match times cover enough and are spread regularly.
bool CheckMatchRegularity(TVideoMatcher& m, const TFrameMaps& S, const TFrameMaps& L);
// Drops outlying gaps at both ends of the sorted match times: sets FirstGap and LastGap.
void TrimMatchGaps(TVideoMatcher& m);
