/*
 * Tests the arithmetic and decisions of FrameSampling and the stored codec numbering. It covers
 * conversions between milliseconds, time-base units and frame numbers, the choice of a frame rate,
 * key-frame interval analysis, key-frame collection through a seek callback, probe positions,
 * sampling passes and gap passes. Key-frame times use a 1/12800 time base at 25 fps, where one
 * frame is 512 units. Seeks are simulated by callables that return the first key frame at or after
 * the requested time, or -2 past the end.
 */
#include "decoding/FrameSampling.h"
#include "decoding/CodecIds.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <gtest/gtest.h>

#include <map>

namespace {

const TRational kTb12800{1, 12800};
const TRational kTb90k{1, 90000};
const TRational kTb30000{1, 30000};
const TRational kFps25{25, 1};
const TRational kNtsc{30000, 1001};

} // namespace

TEST(FrameSampling, TimeConversions) {
    // 1000 ms times 12800/1000 gives 12800 units.
    EXPECT_EQ(MsToTB(1000, kTb12800), 12800);
    EXPECT_EQ(MsToTB(1500, kTb90k), 135000);
    EXPECT_EQ(MsToTB(999, TRational{1, 1}), 0); // a coarse time base truncates
    // A step never stalls a pass: at least one unit.
    EXPECT_EQ(StepMsToTB(999, TRational{1, 1}), 1);
    EXPECT_EQ(StepMsToTB(1000, kTb12800), 12800);
    // A frame time of 3003 in 1/30000 is 100 ms.
    EXPECT_EQ(TBToMs32(3003, kTb30000), 100);
    EXPECT_EQ(TBToMs32(-512, kTb12800), -40);
    // At 25 fps in 1/12800 a frame is 512 units. 12800+255 units are 25.498 frames and give 25;
    // 12800+256 units are exactly 25.5 frames and give 26.
    EXPECT_EQ(TBToFrame(12800, kTb12800, kFps25), 25);
    EXPECT_EQ(TBToFrame(12800 + 255, kTb12800, kFps25), 25);
    EXPECT_EQ(TBToFrame(12800 + 256, kTb12800, kFps25), 26); // nearest: halves round up
    EXPECT_EQ(FrameToTB(25, kTb12800, kFps25), 12800);
    // Frame 30 at 30000/1001 fps lasts 30*1001/30000 s, which is 90090 units in 1/90000.
    EXPECT_EQ(FrameToTB(30, kTb90k, kNtsc), 90090);
    EXPECT_EQ(FrameLengthTB(kTb12800, kFps25), 512);
    EXPECT_EQ(FrameLengthTB(kTb90k, kNtsc), 3003);
    // The rate is rounded to the nearest whole number: 29.97 gives 30 and 23.976 gives 24.
    EXPECT_EQ(FramesPerSecond(kNtsc), 30);
    EXPECT_EQ(FramesPerSecond(TRational{24000, 1001}), 24);
    // The rate is given in thousandths of a frame per second: 29.97 gives 29970.
    EXPECT_EQ(FrameRate1000(kNtsc), 29970);
    EXPECT_EQ(FrameRate1000(kFps25), 25000);
    // 250 frames at 25/1 in 1/90000: 900000 units, 10000 ms.
    EXPECT_EQ(FramesToTB(250, kFps25, kTb90k), 900000);
    EXPECT_EQ(TBToMs(900000, kTb90k), 10000);
    // 2 s in 1/12800 is 25600 units.
    EXPECT_EQ(MicrosecondsToTB(2'000'000, kTb12800), 25600);
    // Absurd time bases from a damaged file neither trap nor divide by zero.
    EXPECT_EQ(MsToTB(1000, TRational{0, 1}), 0);
    EXPECT_EQ(FrameLengthTB(TRational{1, 25}, TRational{0, 1}), 0);
}

TEST(FrameSampling, FrameRateChoice) {
    struct Case {
        TRational average, realBase, expected;
    } const cases[] = {
        {{25, 1}, {50, 1}, {25, 1}}, {{0, 0}, {25, 1}, {25, 1}},
        {{0, 1}, {25, 1}, {25, 1}}, // "unknown" average rate: the real base rate serves
        {{25, 0}, {24, 1}, {24, 1}}, {{0, 1}, {0, 1}, {0, 0}},
    };
    for (const Case& c : cases) {
        const TRational got = ChooseFrameRate(c.average, c.realBase);
        EXPECT_EQ(got.num, c.expected.num) << c.average.num << "/" << c.average.den;
        EXPECT_EQ(got.den, c.expected.den) << c.average.num << "/" << c.average.den;
    }
}

namespace {

// Key-frame times in 1/12800 at 25 frames per second, from intervals in frames.
std::vector<std::int64_t> KeyFrames(const std::vector<int>& intervals) {
    // Intervals are counted in frames, and each frame is 512 units: {12, 12} gives the times 0,
    // 6144 and 12288.
    std::vector<std::int64_t> times{0};
    for (int frames : intervals)
        times.push_back(times.back() + 512LL * frames);
    return times;
}

std::vector<int> Repeat(int value, int count) {
    return std::vector<int>(count, value);
}

std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

// In the fourth case, runs of 6 and 4 equal intervals make up 10 of the 20 intervals, which
// settles on 30. In the fifth, runs of 5 and 4 make up only 9 and leave the stream unsettled. The
// irregular cases turn on 5 s, which is 125 frames: the shortest interval of 126 frames lies above
// it. Settled with interval 0 marks an irregular stream. Nine key frames are too few to decide,
// and ten are enough.
TEST(FrameSampling, KeyFrameAnalysis) {
    struct Case {
        const char* what;
        std::vector<int> intervals; // in frames
        TKeyFrameVerdict verdict;
        std::int32_t interval; // checked with kvSettled
    } const cases[] = {
        {"every 12 frames", Repeat(12, 20), kvSettled, 12},
        {"every 250 frames", Repeat(250, 20), kvSettled, 250},
        {"every frame a key frame", Repeat(1, 20), kvSettled, 1},
        {"runs of 6 and 4 cover half",
         Join({Repeat(30, 6), Repeat(40, 4), {5, 7, 9, 11, 13, 15, 17, 19, 21, 23}}), kvSettled, 30},
        {"runs summing to 9", Join({Repeat(30, 5), Repeat(40, 4), {5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25}}),
         kvUnsettled, 0},
        {"some one-frame intervals among the largest runs",
         Join({Repeat(1, 8), Repeat(12, 8), {5, 7, 9, 11}}), kvUnsettled, 0},
        {"irregular, closest under 5 s",
         {5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37, 39, 41, 43},
         kvSettled,
         0},
        {"irregular, closest over 5 s",
         {126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145},
         kvUnsettled,
         0},
        {"three small runs only",
         Join({Repeat(10, 3), {5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37}}), kvSettled,
         0},
        {"nine key frames only", Repeat(12, 8), kvUnsettled, 0},
        {"ten key frames are enough", Repeat(12, 9), kvSettled, 12},
    };
    for (const Case& c : cases) {
        // The verdict starts as kvFailed, so every expected verdict other than kvFailed proves
        // that the call wrote the verdict.
        TKeyFrameVerdict verdict = kvFailed;
        const std::int32_t interval = AnalyseKeyFrames(KeyFrames(c.intervals), kTb12800, kFps25, verdict);
        EXPECT_EQ(verdict, c.verdict) << c.what;
        if (c.verdict == kvSettled) {
            EXPECT_EQ(interval, c.interval) << c.what;
        }
    }
}

namespace {

// A stream whose key frames lie at the given times; a seek to ts finds the first at or after it.
struct TSimulatedSeeks {
    std::vector<std::int64_t> keys;
    std::vector<std::int64_t> asked = {};
    // Records every requested time so the tests can check the order of the requests.
    std::int64_t operator()(std::int64_t ts) {
        asked.push_back(ts);
        for (std::int64_t k : keys)
            if (k >= ts) return k;
        return -2;
    }
};

} // namespace

TEST(FrameSampling, KeyFrameCollection) {
    // 31 key frames, 12 frames (6144 units) apart.
    TSimulatedSeeks seeks{KeyFrames(Repeat(12, 30))};
    std::vector<std::int64_t> times;
    ASSERT_TRUE(CollectKeyFrames(
        0, kTb12800, kFps25, std::ref(seeks), [] { return false; }, times));
    // Collection stops after 21 key frames, the last one at 20*6144 units, although the stream has
    // 31.
    ASSERT_EQ(times.size(), 21u);
    EXPECT_EQ(times[20], 20 * 12 * 512);
    // After a new key frame the next request is the frame right after it.
    EXPECT_EQ(seeks.asked[1], 512);
    EXPECT_EQ(seeks.asked[2], 13 * 512);

    // A seek that keeps returning the same key frame: one frame further each time.
    int calls = 0;
    // The first call and every request before frame 10 return key frame 0. The collector must then
    // advance by one frame per request, asking for 512, 1024 and so on.
    auto sticky = [&](std::int64_t ts) -> std::int64_t {
        ++calls;
        if (calls == 1) return 0;
        if (ts < 10 * 512) return 0;
        return ts;
    };
    std::vector<std::int64_t> asked;
    auto recording = [&](std::int64_t ts) {
        asked.push_back(ts);
        return sticky(ts);
    };
    ASSERT_TRUE(CollectKeyFrames(
        0, kTb12800, kFps25, recording, [] { return false; }, times));
    ASSERT_GE(asked.size(), 5u);
    EXPECT_EQ(asked[1], 1 * 512);
    EXPECT_EQ(asked[2], 2 * 512);
    EXPECT_EQ(asked[3], 3 * 512);
    EXPECT_EQ(asked[4], 4 * 512);

    // Fewer than two key frames: the probe fails; two are analysed.
    TSimulatedSeeks one{{0}};
    // A stream with a single key frame gives false.
    EXPECT_FALSE(CollectKeyFrames(
        0, kTb12800, kFps25, std::ref(one), [] { return false; }, times));
    TSimulatedSeeks two{{0, 6144}};
    ASSERT_TRUE(CollectKeyFrames(
        0, kTb12800, kFps25, std::ref(two), [] { return false; }, times));
    EXPECT_EQ(times.size(), 2u);
    // Aborted: failed after the first look-up.
    TSimulatedSeeks many{KeyFrames(Repeat(12, 30))};
    // The abort callback returns true, so the collector stops after its first seek.
    EXPECT_FALSE(CollectKeyFrames(
        0, kTb12800, kFps25, std::ref(many), [] { return true; }, times));
    EXPECT_EQ(many.asked.size(), 1u);
}

// A stream damaged after its first part: past its last key frame every seek comes back to it, up to a
// duration far beyond. The walk one frame further each time ends after 24 such returns in a row, with
// the key frames found; a stream stuck on its first key frame fails as with one key frame.
TEST(FrameSampling, KeyFrameCollectionEndsWhereTheSameKeyFrameKeepsComingBack) {
    // 120 s in 1/12800.
    const std::int64_t duration = std::int64_t{120} * 12800;
    struct TStuck {
        std::vector<std::int64_t> keys;
        std::int64_t duration;
        int calls = 0;
        std::int64_t operator()(std::int64_t ts) {
            ++calls;
            if (ts > duration) return -2;
            for (std::int64_t k : keys)
                if (k >= ts) return k;
            // Past the last key frame this returns that key frame again instead of -2, until the
            // request passes the duration.
            return keys.back();
        }
    };
    std::vector<std::int64_t> times;
    TStuck five{KeyFrames(Repeat(12, 5)), duration};
    ASSERT_TRUE(CollectKeyFrames(
        0, kTb12800, kFps25, std::ref(five), [] { return false; }, times));
    EXPECT_EQ(times, five.keys);
    // Six calls find the six key frames at 0 to 30720, and 25 more are spent walking past the
    // repeated last key frame before the collector gives up.
    EXPECT_EQ(five.calls, 6 + 25);
    TStuck one{{0}, duration};
    EXPECT_FALSE(CollectKeyFrames(
        0, kTb12800, kFps25, std::ref(one), [] { return false; }, times));
    EXPECT_EQ(one.calls, 1 + 25);
}

TEST(FrameSampling, ProbePositions) {
    // The first position is the first argument, followed by one third and two thirds of the second
    // argument, truncated: 19805/3 is 6601 and 2*19805/3 is 13203.
    EXPECT_EQ(KeyFrameProbePositions(195, 19805), (std::vector<std::int32_t>{195, 6601, 13203}));
    EXPECT_EQ(KeyFrameProbePositions(60000, 300000), (std::vector<std::int32_t>{60000, 100000, 200000}));
}

TEST(FrameSampling, StrategyChoice) {
    struct Case {
        const char* what;
        std::int32_t stepMs;
        std::int32_t interval;
        TKeyFrameVerdict verdict;
        TRational fr;
        bool seekEach, acceptAny, keyFramePass;
        std::int32_t seekFlags;
        std::int64_t stepUnits;
    } const cases[] = {
        {"GOP 12 at 25 fps", 1000, 12, kvSettled, kFps25, true, false, false, kSeekBackward, 12800},
        {"all intra", 3000, 1, kvSettled, kFps25, true, false, false, kSeekBackward, 12800},
        {"GOP 250 at 25 fps", 3000, 250, kvSettled, kFps25, false, false, false, kSeekBackward, 12800},
        {"GOP 30 at 29.97", 1000, 30, kvSettled, kNtsc, true, false, false, kSeekBackward, 12800},
        {"GOP 31 at 29.97", 1000, 31, kvSettled, kNtsc, false, false, false, kSeekBackward, 12800},
        {"unsettled", 3000, 12, kvUnsettled, kFps25, false, false, false, kSeekBackward, 12800},
        {"failed", 1000, -1, kvFailed, kFps25, false, false, false, kSeekBackward, 12800},
        {"irregular, short video", 1000, 0, kvSettled, kFps25, false, false, false, kSeekBackward, 12800},
        {"irregular, long video", 3000, 0, kvSettled, kFps25, false, true, true, kSeekForward, 38400},
    };
    for (const Case& c : cases) {
        bool keyFramePass = false;
        const TSamplingPass pass =
            ChooseSamplingPass(2000, 30000, c.stepMs, c.interval, c.verdict, kTb12800, c.fr, keyFramePass);
        EXPECT_EQ(pass.SeekEachTarget, c.seekEach) << c.what;
        EXPECT_EQ(pass.AcceptAny, c.acceptAny) << c.what;
        EXPECT_EQ(keyFramePass, c.keyFramePass) << c.what;
        EXPECT_EQ(pass.SeekFlags, c.seekFlags) << c.what;
        EXPECT_EQ(pass.Step, c.stepUnits) << c.what;
        EXPECT_EQ(pass.ShortStep, 12800) << c.what;
        // Seeking each target is chosen at 29.97 fps for an interval of 30 frames but not 31, so
        // the boundary lies between them. An irregular long video gets a forward key-frame pass
        // that accepts any frame, with a 3000 ms step of 38400 units.
        EXPECT_EQ(pass.StartTs, 25600) << c.what;
        EXPECT_EQ(pass.EndTs, 32000 * 12800 / 1000) << c.what;
        EXPECT_EQ(pass.MaxFrames, 0);
        EXPECT_EQ(pass.MaxHashes, 0);
    }
}

TEST(FrameSampling, GapPasses) {
    TSamplingPass pass;
    // Exactly 11000 ms apart: one pass from 1500 ms after the earlier time to 1500 ms before the later.
    ASSERT_TRUE(GapPass(3000, 14000, true, kGapStepMs, kMinGapMs, kTb12800, pass));
    EXPECT_EQ(pass.StartTs, 4500 * 128 / 10);
    EXPECT_EQ(pass.EndTs, 12500 * 128 / 10);
    EXPECT_TRUE(pass.AcceptAny);
    EXPECT_EQ(pass.SeekFlags, kSeekForward);
    EXPECT_FALSE(pass.SeekEachTarget);
    // One millisecond closer: none.
    EXPECT_FALSE(GapPass(3001, 14000, true, kGapStepMs, kMinGapMs, kTb12800, pass));
    // With the third argument false the gap pass seeks backward.
    ASSERT_TRUE(GapPass(0, 20000, false, kGapStepMs, kMinGapMs, kTb12800, pass));
    EXPECT_EQ(pass.SeekFlags, kSeekBackward);
}

// Library codec ids map to a stored numbering. Ids the numbering lacks, and negative ids, map to
// 0.
TEST(CodecIds, StoredNumbering) {
    struct Case {
        std::int32_t library, stored;
        const char* name;
    } const cases[] = {
        {AV_CODEC_ID_NONE, 0, "NONE"},
        {AV_CODEC_ID_MPEG2VIDEO, 2, "MPEG2"},
        {AV_CODEC_ID_H261, 4, "H261"},
        {AV_CODEC_ID_MPEG4, 13, "MPEG4"},
        {AV_CODEC_ID_H264, 28, "H264"},
        {AV_CODEC_ID_VP9, 168, "VP9"},
        {AV_CODEC_ID_HEVC, 174, "HEVC"},
        {AV_CODEC_ID_RSCC, 192, "RSCC"},
        {AV_CODEC_ID_Y41P, 0x8000, "Y41P"},
        {AV_CODEC_ID_CFHD, 0x8010, "CFHD"},
        {AV_CODEC_ID_MP3, 0x15001, "MP3"},
        {AV_CODEC_ID_ATRAC3, 0x1501F, "ATRAC3"},
        {AV_CODEC_ID_APE, 0x15021, "APE"},
        {AV_CODEC_ID_DSS_SP, 0x15043, "DSS_SP"},
        {AV_CODEC_ID_ADPCM_AFC, 0x11800, "ADPCM_AFC"},
        {AV_CODEC_ID_TTF, 0x18000, "FIRST_UNKNOWN"},
        {AV_CODEC_ID_BINTEXT, 0x18800, "BINTEXT"},
        {AV_CODEC_ID_WRAPPED_AVFRAME, 0x21001, "WRAPPED_AVFRAME"},
        // Newer than the stored numbering: no stored id.
        {AV_CODEC_ID_AV1, 0, "AV1"},
        {AV_CODEC_ID_SCREENPRESSO, 191, "SCREENPRESSO"},
        {AV_CODEC_ID_AVS2, 0, "AVS2"},
        {AV_CODEC_ID_SCTE_35, 0, "SCTE_35"},
        {-1, 0, "negative"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StoredCodecId(c.library), c.stored) << c.name;
}
