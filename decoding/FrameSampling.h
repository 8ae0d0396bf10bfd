// The arithmetic of frame sampling, free of the decoding libraries.
//
// Video times come in three units: milliseconds (the sampling plan and the
// frame-hash keys), the stream's time base (time stamps, seek targets, the
// stream duration) and frame indices. The conversions between them, the
// key-frame probe's collection and analysis, and the choice of a sampling
// strategy live here so that the reader (AVcodec.h) only walks the file.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

// A fraction such as a time base (seconds per unit) or a frame rate (frames per second).
struct TRational {
    std::int32_t num = 0;
    std::int32_t den = 0;
    bool Undefined() const { return num == 0 || den == 0; }
};

// The libraries' mark of a missing time stamp or duration.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();

// ms x den / (num x 1000); num x 1000 is formed in 32 bits.
std::int64_t MsToTB(std::int64_t ms, TRational tb);
// The same, at least one unit: a step must move a pass on, however coarse the time base.
std::int64_t StepMsToTB(std::int64_t ms, TRational tb);
// The time in ms of a time stamp: the low 32 bits of ts x num x 1000 / den (64-bit, wrapping).
std::int32_t TBToMs32(std::int64_t ts, TRational tb);
// ts x num x 1000 / den in 64 bits, wrapping.
std::int64_t TBToMs(std::int64_t ts, TRational tb);
// The nearest frame index of a time stamp.
std::int32_t TBToFrame(std::int64_t ts, TRational tb, TRational fr);
std::int64_t FrameToTB(std::int64_t frame, TRational tb, TRational fr);
// The length of one frame in time-base units.
std::int64_t FrameLengthTB(TRational tb, TRational fr);
// Frames per second, nearest.
std::int32_t FramesPerSecond(TRational fr);
// 1000 x num / den.
std::int32_t FrameRate1000(TRational fr);
// The duration of frameCount frames in time-base units.
std::int64_t FramesToTB(std::int32_t frameCount, TRational fr, TRational tb);
// A container duration (microseconds) in time-base units.
std::int64_t MicrosecondsToTB(std::int64_t us, TRational tb);

// The stream's frame rate: the average rate, else the real base rate; a
// fraction with a zero part (0/1 is the libraries' "unknown") does not count.
TRational ChooseFrameRate(TRational average, TRational realBase);

// The outcome of the key-frame probe at one position.
enum TKeyFrameVerdict { kvSettled = 0, kvUnsettled = 1, kvFailed = 2 };

constexpr int kKeyFramesProbed = 21;
// "No usable interval".
constexpr std::int32_t kNoInterval = std::numeric_limits<std::int32_t>::max();

// Collects up to 21 distinct key-frame times from the position on. next(ts)
// is the key frame found from ts (negative: none); aborted() is asked after
// each. When the same key frame comes back, the next request lies one frame
// further each time; after 24 such returns in a row no later key frame counts
// as within reach, as when none is found. So one position costs at most
// 20 x 25 + 1 calls of next, whatever the file. Returns false (the probe failed)
// when fewer than two key frames were reached or the probe was aborted.
bool CollectKeyFrames(std::int64_t position, TRational tb, TRational fr,
                      const std::function<std::int64_t(std::int64_t)>& next,
                      const std::function<bool()>& aborted, std::vector<std::int64_t>& times);

// The dominant interval between the key frames, in frames, and its verdict;
// 0 with kvSettled: irregular key frames at most 5000 ms apart where closest.
std::int32_t AnalyseKeyFrames(const std::vector<std::int64_t>& times, TRational tb, TRational fr,
                              TKeyFrameVerdict& verdict);

// The probe positions in ms, in their order: the plan's start, span / 3, 2 x span / 3.
std::vector<std::int32_t> KeyFrameProbePositions(std::int32_t startMs, std::int32_t spanMs);

// The parameters of one sampling pass (TAVcodec::ProcessVideoNext1), times in time-base units.
struct TSamplingPass {
    bool AcceptAny = false;      // take the first decoded frame whatever its time
    bool SeekEachTarget = false; // seek again after each accepted frame
    std::int32_t SeekFlags = 0;  // 1: the key frame at or before the target; 0: at or after
    std::int64_t StartTs = 0;
    std::int64_t EndTs = kEndOfTime; // stop after the first accepted frame at or after it
    std::int64_t Step = 0;           // to the next target after a frame that was hashed
    std::int32_t MaxFrames = 0;      // 0: no limit
    std::int32_t MaxHashes = 0;      // 0: no limit
    std::int64_t ShortStep = 0;      // to the next target after a rejected frame
};

constexpr std::int32_t kSeekBackward = 1;
constexpr std::int32_t kSeekForward = 0;
constexpr std::int32_t kTargetStepMs = 1000;
constexpr std::int32_t kPlanStepLongMs = 3000;
constexpr std::int32_t kGapStepMs = 1500;
constexpr std::uint32_t kMinGapMs = 11000;

// The main pass for a plan and the probe's outcome; keyFramePass tells the
// key-frame strategy, which gap filling follows.
TSamplingPass ChooseSamplingPass(std::int32_t startMs, std::int32_t spanMs, std::int32_t stepMs,
                                 std::int32_t interval, TKeyFrameVerdict verdict, TRational tb, TRational fr,
                                 bool& keyFramePass);
// The pass that fills one gap between two hashed times a and b (ms), or
// false when the gap is narrower than minGapMs.
bool GapPass(std::int32_t a, std::int32_t b, bool acceptAny, std::int32_t stepMs, std::uint32_t minGapMs,
             TRational tb, TSamplingPass& pass);
