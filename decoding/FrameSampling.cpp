/*
 * Converts between milliseconds, stream timestamps and frame numbers for rational time bases and
 * frame rates, and uses these conversions to plan frame sampling. CollectKeyFrames probes
 * successive key frames through a seek function the caller gives it. AnalyseKeyFrames turns the
 * spacing of those key frames into an interval in frames and a verdict. ChooseSamplingPass and
 * GapPass turn that verdict into the seek flags, steps and timestamp range of a pass. The
 * functions share no state.
 */
#include "decoding/FrameSampling.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// a x b x c / d, truncated toward zero; the product cannot overflow and a
// quotient beyond 64 bits keeps its low bits. d = 0 gives 0.
std::int64_t MulDiv(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
    if (d == 0) return 0;
    const __int128 q = static_cast<__int128>(a) * b * c / d;
    // The cast through unsigned keeps the low 64 bits of a quotient too large for int64.
    return static_cast<std::int64_t>(static_cast<unsigned __int128>(q));
}

// A product in 64 bits that wraps as the libraries' own arithmetic did.
std::int64_t WrappingProduct(std::int64_t a, std::int64_t b, std::int64_t c) {
    // Unsigned multiplication wraps modulo 2^64 without undefined behaviour.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b) *
                                     static_cast<std::uint64_t>(c));
}

std::int32_t NearestInt32(double value) {
    // Callers add 0.5 first, so this rounds half up, e.g. 29.97 + 0.5 floors to 30; a NaN fails
    // the first test and gives the minimum.
    const double rounded = std::floor(value);
    if (!(rounded >= std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (rounded > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

const int kSettledShare = 50;   // percent of the intervals the three largest runs must cover
const int kUnsettledShare = 15; // above it, and below the settled share: no verdict
const int kRunsWeighed = 3;
const std::int32_t kIrregularMaxMs = 5000;
const int kFewestKeyFrames = 10;
// The same key frame back this many times in a row: no later one is within reach.
const int kMostRepeats = 24;

} // namespace

std::int64_t MsToTB(std::int64_t ms, TRational tb) {
    const auto divisor = static_cast<std::int32_t>(static_cast<std::uint32_t>(tb.num) * 1000u);
    // Example: tb 1/90000 turns 1000 ms into 1000 x 90000 / 1000 = 90000.
    return MulDiv(ms, tb.den, 1, divisor);
}

std::int64_t StepMsToTB(std::int64_t ms, TRational tb) {
    // At least 1, so a step always moves a pass forward.
    return std::max<std::int64_t>(1, MsToTB(ms, tb));
}

std::int64_t TBToMs(std::int64_t ts, TRational tb) {
    if (tb.den == 0) return 0;
    return WrappingProduct(ts, tb.num, 1000) / tb.den;
}

std::int32_t TBToMs32(std::int64_t ts, TRational tb) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(TBToMs(ts, tb))));
}

std::int32_t TBToFrame(std::int64_t ts, TRational tb, TRational fr) {
    // Example: ts 90000 at tb 1/90000 and fr 30000/1001 is 29.97 frames, which rounds to 30.
    const double quotient = static_cast<double>(ts) * tb.num * fr.num /
                            (static_cast<double>(tb.den) * static_cast<double>(fr.den));
    return NearestInt32(quotient + 0.5);
}

std::int64_t FrameToTB(std::int64_t frame, TRational tb, TRational fr) {
    // The inverse of TBToFrame: frame 30 at those rates is 30 x 1001 x 90000 / 30000 = 90090.
    return MulDiv(frame, fr.den, tb.den, static_cast<std::int64_t>(fr.num) * tb.num);
}

std::int64_t FrameLengthTB(TRational tb, TRational fr) {
    // One frame's length in the time base: 90000 x 1001 / 30000 = 3003 at those rates.
    return MulDiv(tb.den, fr.den, 1, static_cast<std::int64_t>(fr.num) * tb.num);
}

std::int32_t FramesPerSecond(TRational fr) {
    if (fr.den == 0) return 0;
    return NearestInt32(static_cast<double>(fr.num) / fr.den + 0.5);
}

std::int32_t FrameRate1000(TRational fr) {
    // Example: 30000/1001 gives 29970.
    return static_cast<std::int32_t>(MulDiv(1000, fr.num, 1, fr.den));
}

std::int64_t FramesToTB(std::int32_t frameCount, TRational fr, TRational tb) {
    return MulDiv(frameCount, fr.den, tb.den, static_cast<std::int64_t>(fr.num) * tb.num);
}

std::int64_t MicrosecondsToTB(std::int64_t us, TRational tb) {
    return MulDiv(us, tb.den, 1, static_cast<std::int64_t>(tb.num) * 1000000);
}

TRational ChooseFrameRate(TRational average, TRational realBase) {
    if (!average.Undefined()) return average;
    if (!realBase.Undefined()) return realBase;
    return {};
}

bool CollectKeyFrames(std::int64_t position, TRational tb, TRational fr,
                      const std::function<std::int64_t(std::int64_t)>& next,
                      const std::function<bool()>& aborted, std::vector<std::int64_t>& times) {
    // The key frame timestamps found so far; next maps a timestamp to a key frame timestamp,
    // negative for none.
    std::int64_t entries[kKeyFramesProbed];
    std::int64_t frame = TBToFrame(position, tb, fr);
    int count = 0, repeats = 0;
    std::int64_t bump = 1;
    while (count < kKeyFramesProbed) {
        const std::int64_t k = next(FrameToTB(frame, tb, fr));
        const bool repeated = count > 0 && k == entries[count - 1];
        // None found, or none past the last within reach: what was collected is all there is.
        if (k < 0 || (repeated && ++repeats > kMostRepeats)) {
            // Two key frames give one interval, the fewest AnalyseKeyFrames accepts.
            if (count >= 2) break;
            return false;
        }
        const std::int64_t kf = TBToFrame(k, tb, fr);
        // Example: a first key frame at frame 100 asks next from frame 101. If 250 then comes back
        // again and again, the next asks are from 252, 253 and so on, and the 25th repeat in a row
        // ends the walk.
        if (count == 0) {
            entries[count++] = k;
            frame = kf + bump;
        } else if (repeated) {
            // The seek came back to the key frame already found: ask one frame further each time.
            frame = kf + bump + 1;
            bump++;
        } else {
            entries[count++] = k;
            frame = kf + 1;
            bump = 1;
            repeats = 0;
        }
        if (aborted()) return false;
    }
    // times is written only on success.
    times.assign(entries, entries + count);
    return true;
}

std::int32_t AnalyseKeyFrames(const std::vector<std::int64_t>& times, TRational tb, TRational fr,
                              TKeyFrameVerdict& verdict) {
    const int count = static_cast<int>(times.size());
    const int n = count - 1;
    if (n < 1) {
        verdict = kvFailed;
        return -1;
    }
    // Intervals between neighbouring key frames, sorted so that equal ones are adjacent.
    std::vector<std::int64_t> d(n);
    for (int j = 0; j < n; j++)
        d[j] = times[j + 1] - times[j];
    std::sort(d.begin(), d.end());

    // Run length -> interval; equal lengths keep the order of their values.
    std::multimap<std::int32_t, std::int64_t> runs;
    for (int j = 0; j < n;) {
        int k = j;
        while (k < n && d[k] == d[j])
            k++;
        runs.emplace(k - j, d[j]);
        j = k;
    }
    // The longest run; among runs of equal length this is the one with the largest interval, since
    // reverse iteration meets it first.
    const std::int64_t dominant = runs.rbegin()->second;
    const std::int64_t oneFrame = FrameLengthTB(tb, fr);
    int covered = 0, oneFrameRun = 0, visited = 0;
    for (auto it = runs.rbegin(); it != runs.rend() && visited < kRunsWeighed; ++it, ++visited) {
        // A run of one interval still counts toward the three visited but covers nothing.
        if (it->first < 2) continue;
        covered += it->first;
        if (it->second == oneFrame) oneFrameRun = it->first;
    }

    // Example: tb 1/1000, fr 25/1 and key frames at 0, 2000, 4000, 6000, 8000 and 9000 give one
    // interval of 1000 and four of 2000. The run of 2000 covers 4 of 5, at least half, so the
    // interval is 50 frames and the verdict settled, but with only 6 key frames it becomes
    // unsettled.
    std::int32_t interval = TBToFrame(dominant, tb, fr);
    if (covered >= n * kSettledShare / 100) {
        // A run of one-frame intervals that does not cover every interval mixes stretches of key
        // frames only with other spacings.
        verdict = (oneFrameRun != 0 && oneFrameRun != n) ? kvUnsettled : kvSettled;
    } else if (covered > n * kUnsettledShare / 100) {
        verdict = kvUnsettled;
    } else if (d[0] <= MsToTB(kIrregularMaxMs, tb)) {
        verdict = kvSettled;
        interval = 0;
    } else {
        verdict = kvUnsettled;
    }
    if (count < kFewestKeyFrames) verdict = kvUnsettled;
    return interval;
}

std::vector<std::int32_t> KeyFrameProbePositions(std::int32_t startMs, std::int32_t spanMs) {
    // Doubled in unsigned arithmetic, so a large span wraps instead of overflowing.
    const auto twice = static_cast<std::int32_t>(2u * static_cast<std::uint32_t>(spanMs));
    return {startMs, spanMs / 3, twice / 3};
}

TSamplingPass ChooseSamplingPass(std::int32_t startMs, std::int32_t spanMs, std::int32_t stepMs,
                                 std::int32_t interval, TKeyFrameVerdict verdict, TRational tb, TRational fr,
                                 bool& keyFramePass) {
    // Only a settled verdict passes its interval on.
    const std::int32_t k = verdict == kvSettled ? interval : kNoInterval;
    TSamplingPass pass;
    pass.StartTs = MsToTB(startMs, tb);
    pass.EndTs = MsToTB(static_cast<std::int64_t>(startMs) + spanMs, tb);
    pass.ShortStep = StepMsToTB(kTargetStepMs, tb);
    keyFramePass = false;
    if (k != 0) {
        // Key frames at least once a second: a seek for every target; sparser: decode straight on.
        pass.SeekFlags = kSeekBackward;
        // Example: an interval of 12 frames at 25 frames per second seeks for each target, while
        // an interval of 50 does not.
        pass.SeekEachTarget = k <= FramesPerSecond(fr);
        pass.Step = StepMsToTB(kTargetStepMs, tb);
    } else if (stepMs == kTargetStepMs) {
        pass.SeekFlags = kSeekBackward;
        pass.Step = StepMsToTB(kTargetStepMs, tb);
    } else {
        // Irregular key frames in a long video: the key frame after each target, then the gaps.
        pass.SeekFlags = kSeekForward;
        pass.AcceptAny = true;
        pass.Step = StepMsToTB(stepMs, tb);
        keyFramePass = true;
    }
    return pass;
}

bool GapPass(std::int32_t a, std::int32_t b, bool acceptAny, std::int32_t stepMs, std::uint32_t minGapMs,
             TRational tb, TSamplingPass& pass) {
    // Unsigned difference; a gap shorter than minGapMs gives no pass and leaves pass untouched.
    if (static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a) < minGapMs) return false;
    pass = TSamplingPass{};
    pass.AcceptAny = acceptAny;
    pass.SeekFlags = acceptAny ? kSeekForward : kSeekBackward;
    pass.Step = StepMsToTB(stepMs, tb);
    pass.ShortStep = StepMsToTB(kTargetStepMs, tb);
    // The pass starts and ends one step inside the gap's bounds a and b.
    pass.StartTs = MsToTB(a, tb) + pass.Step;
    pass.EndTs = MsToTB(b, tb) - pass.Step;
    return true;
}
