#include "FingerprintTestSupport.h"

#include "core/ExceptionEx.h"
#include "fingerprint/AudioHash.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TAudioStreamInfo Stream(int rate, int channels, std::uint32_t durationMs = 60000) {
    TAudioStreamInfo info;
    info.SampleRate = rate;
    info.Channels = channels;
    info.BytesPerSample = 2;
    info.BlockAlign = 2 * channels;
    info.DurationMs = durationMs;
    return info;
}

// Interleaved frames of a stream.
struct TPcm {
    int channels;
    std::vector<std::int16_t> samples;
    std::int64_t Frames() const { return static_cast<std::int64_t>(samples.size()) / channels; }
    void Add(std::initializer_list<int> frame) {
        for (int s : frame)
            samples.push_back(static_cast<std::int16_t>(s));
    }
};

// Feeds the frames in blocks of the given sizes (the last size repeats); returns the last room left.
int Feed(TAudioHash& engine, const TPcm& pcm, std::vector<std::int64_t> blocks) {
    std::int64_t at = 0;
    int room = engine.capacity;
    for (std::size_t b = 0; at < pcm.Frames(); b++) {
        const std::int64_t n = std::min(blocks[std::min(b, blocks.size() - 1)], pcm.Frames() - at);
        room = engine.AddSamples(pcm.samples.data() + at * pcm.channels, n);
        at += n;
    }
    return room;
}

// A loud first frame and a quiet second one: the sound starts at frame 1.
TPcm StartedPcm(int channels) {
    TPcm pcm{channels, {}};
    pcm.Add(channels == 1 ? std::initializer_list<int>{5000} : std::initializer_list<int>{5000, 5000});
    pcm.Add(channels == 1 ? std::initializer_list<int>{0} : std::initializer_list<int>{0, 0});
    return pcm;
}

std::vector<std::int16_t> Stored(const TAudioHash& engine) {
    return {engine.samples.begin(), engine.samples.begin() + engine.count};
}

} // namespace

TEST(AudioHash, RefusesStreamsItCannotTake) {
    struct Case {
        TAudioStreamInfo info;
        int line;
        const char* message;
        const char* detail;
    };
    auto with = [](auto change) {
        TAudioStreamInfo info = Stream(44100, 2);
        change(info);
        return info;
    };
    const Case cases[] = {
        {with([](auto& i) { i.DurationMs = 14999; }), 314,
         "Cannot process this audio file. Audio stream duration too short.",
         "Duration: 14999ms. Should be greater or equal to 15000ms."},
        {with([](auto& i) {
             i.DurationMs = 4000000000u;
             i.SampleRate = 0;
         }),
         317, "Cannot process this audio file. Audio stream sample rate too low.",
         "Sample rate: 0Hz. Should be greater or equal to 6300Hz."},
        {with([](auto& i) {
             i.SampleRate = 6299;
             i.BytesPerSample = 1;
         }),
         317, "Cannot process this audio file. Audio stream sample rate too low.",
         "Sample rate: 6299Hz. Should be greater or equal to 6300Hz."},
        {with([](auto& i) { i.BytesPerSample = 3; }), 321,
         "Cannot process this audio file. Channel sample size should be 2 bytes.",
         "This file has 3 bytes channel sample size."},
        {with([](auto& i) { i.Channels = 0; }), 324, "Cannot process this audio file. Invalid channel count.",
         "Channels: 0."},
        {with([](auto& i) { i.BlockAlign = 2; }), 327,
         "Cannot process this audio file. Invalid block alignment.", "Block align: 2 bytes for 2 channels."},
        {with([](auto& i) {
             i.Channels = 6;
             i.BlockAlign = 8;
         }),
         327, "Cannot process this audio file. Invalid block alignment.",
         "Block align: 8 bytes for 6 channels."},
    };
    TAudioHash engine;
    for (const Case& k : cases) {
        TAudioStreamInfo info = k.info;
        try {
            engine.InitNewAudio(&info);
            ADD_FAILURE() << k.message << " not raised";
        } catch (const ExceptionEx& e) {
            EXPECT_EQ(e.SourceFile, "AudioHash");
            EXPECT_EQ(e.FunctionName, "InitNewAudio");
            EXPECT_EQ(e.Line, k.line);
            EXPECT_EQ(e.Message, k.message);
            EXPECT_EQ(e.Detail, k.detail);
            EXPECT_EQ(e.Level, 32);
            EXPECT_EQ(e.ErrorCode, -1);
        }
    }
    // The shortest stream that is taken.
    TAudioStreamInfo info = Stream(6300, 1, 15000);
    EXPECT_NO_THROW(engine.InitNewAudio(&info));
}

TEST(AudioHash, RatesChooseTheResamplingPath) {
    const std::pair<int, int> integral[] = {{6300, 1},  {12600, 2}, {44100, 7}, {50400, 8}, {8000, 0},
                                            {11025, 0}, {22050, 0}, {32000, 0}, {48000, 0}};
    TAudioHash engine;
    for (const auto& [rate, step] : integral) {
        TAudioStreamInfo info = Stream(rate, 2);
        engine.InitNewAudio(&info);
        EXPECT_EQ(engine.stepI, step) << rate;
        EXPECT_EQ(engine.stepF, static_cast<float>(rate / 6300.0L)) << rate;
    }
}

TEST(AudioHash, StartOfSound) {
    struct Case {
        const char* name;
        int rate;
        std::vector<std::vector<int>> frames; // stereo
        std::int64_t start;
    };
    const Case cases[] = {
        {"below the threshold of 150 at 44100 Hz", 44100, {{149, 149}, {0, 0}}, -1},
        {"at the threshold", 44100, {{150, 150}, {0, 0}}, 1},
        {"the mean of the two channels, not the louder", 44100, {{300, -10}, {0, 0}}, -1},
        {"the mean reaching the threshold", 44100, {{310, -10}, {0, 0}}, 1},
        {"the mean is floored", 44100, {{-149, -150}, {0, 0}}, 1},
        {"above 1000 counts whatever the threshold", 6300, {{1001, 1001}, {0, 0}}, 1},
        {"1000 at 6300 Hz is below its threshold of 1050", 6300, {{1000, 1000}, {0, 0}}, -1},
        {"the frame after the first peak",
         44100,
         {{10, 10}, {200, 200}, {400, 400}, {-500, -500}, {300, 300}},
         4},
        {"-32768 is the loudest", 44100, {{-32768, -32768}, {32767, 32767}}, 1},
        {"rising to the end of the block",
         44100,
         {{0, 0}, {200, 200}, {300, 300}, {300, 300}, {900, 900}},
         -1},
    };
    TAudioHash engine;
    for (const Case& k : cases) {
        TAudioStreamInfo info = Stream(k.rate, 2);
        engine.InitNewAudio(&info);
        TPcm pcm{2, {}};
        for (const auto& f : k.frames)
            pcm.Add({f[0], f[1]});
        EXPECT_EQ(
            engine.FindAudioStart(reinterpret_cast<const std::uint8_t*>(pcm.samples.data()), pcm.Frames()),
            k.start)
            << k.name;
    }
}

// A block that rises to its end reports no start; the next block is searched from its beginning.
TEST(AudioHash, StartIsSearchedAgainInTheNextBlock) {
    TAudioHash engine;
    TAudioStreamInfo info = Stream(44100, 1, 20000);
    engine.InitNewAudio(&info);
    const std::vector<std::int16_t> rising = {0, 100, 200, 300, 400};
    EXPECT_EQ(engine.AddSamples(rising.data(), 5), 94500);
    EXPECT_EQ(engine.skippedMs, -1);
    std::vector<std::int16_t> next(44100 * 2, 0);
    next[0] = 10;
    next[44100] = 2000; // onset one second into the block; the sound starts just after it
    next[44101] = 1000;
    next[44102] = 7;
    engine.AddSamples(next.data(), static_cast<std::int64_t>(next.size()));
    EXPECT_EQ(engine.skippedMs, (5 + 44101) * 1000 / 44100);
    EXPECT_EQ(info.DurationAfterSilenceMs, 20000u - 1000u);
    // Every 7th frame from the start on.
    ASSERT_EQ(engine.count, (44100 - 44101 + 44100 + 6) / 7);
    EXPECT_EQ(engine.samples[0], 1000);
    EXPECT_EQ(engine.samples[1], 0);
}

// A stream longer than its stated duration leaves a duration of 0, not a wrapped count.
TEST(AudioHash, TrimmedDurationStopsAtZero) {
    TAudioHash engine;
    TAudioStreamInfo info = Stream(44100, 1, 15000);
    engine.InitNewAudio(&info);
    std::vector<std::int16_t> silence(44100 * 16, 0);
    silence[44100 * 15 + 100] = 3000;
    engine.AddSamples(silence.data(), static_cast<std::int64_t>(silence.size()));
    EXPECT_EQ(engine.skippedMs, (44100 * 15 + 101) * 1000LL / 44100);
    EXPECT_EQ(info.DurationAfterSilenceMs, 0u);
}

TEST(AudioHash, StereoAt44100TakesEveryseventhFrame) {
    TAudioHash engine;
    TAudioStreamInfo info = Stream(44100, 2);
    engine.InitNewAudio(&info);
    TPcm pcm = StartedPcm(2);
    TLcg rng(44);
    while (pcm.Frames() < 1 + 661500 + 100)
        pcm.Add({rng.Range(-30000, 30000), rng.Range(-30000, 30000)});
    EXPECT_EQ(Feed(engine, pcm, {4096}), 0);
    ASSERT_EQ(engine.count, 94500);
    for (int k = 0; k < 94500; k++) {
        const std::int64_t frame = 1 + 7LL * k;
        ASSERT_EQ(engine.samples[k], (pcm.samples[2 * frame] + pcm.samples[2 * frame + 1]) >> 1) << k;
    }
    EXPECT_EQ(engine.totalFrames, pcm.Frames());
    // 661500 frames from the start fill the buffer exactly; one frame fewer does not.
    TAudioHash shorter;
    shorter.InitNewAudio(&info);
    TPcm cut{2, {pcm.samples.begin(), pcm.samples.begin() + 2 * (1 + 661500 - 7)}};
    EXPECT_EQ(Feed(shorter, cut, {100000}), 1);
}

// The carries join blocks into one grid: blocks of any size give the buffer of one block. Only
// positions in the last two frames of a block are not interpolated, so the test signal is
// constant around every block boundary.
TEST(AudioHash, ChunkedStreamEqualsOneBlock) {
    struct Case {
        int rate;
        int channels;
    };
    const Case cases[] = {{44100, 2}, {12600, 1}, {48000, 2}, {22050, 1}, {8000, 2}, {11025, 1}};
    for (const Case& k : cases) {
        TPcm pcm = StartedPcm(k.channels);
        TLcg rng(k.rate);
        const std::int64_t frames = 20LL * k.rate;
        std::vector<int> levels(frames / 64 + 2);
        for (int& v : levels)
            v = rng.Range(-20000, 20000);
        for (std::int64_t i = 2; i < frames; i++) {
            // Runs of 64 frames centred on the multiples of 64 where the blocks end.
            const int v = levels[(i + 32) / 64];
            if (k.channels == 1)
                pcm.Add({v});
            else
                pcm.Add({v, v / 3});
        }
        TAudioStreamInfo info = Stream(k.rate, k.channels);
        TAudioHash whole;
        whole.InitNewAudio(&info);
        Feed(whole, pcm, {frames});
        ASSERT_EQ(whole.count, 94500) << k.rate;

        TAudioHash chunked;
        chunked.InitNewAudio(&info);
        TLcg sizes(k.rate + 1);
        std::int64_t at = 0;
        while (at < pcm.Frames()) {
            const std::int64_t n = std::min<std::int64_t>(64LL * sizes.Range(1, 40), pcm.Frames() - at);
            chunked.AddSamples(pcm.samples.data() + at * k.channels, n);
            at += n;
        }
        ASSERT_EQ(Stored(chunked), Stored(whole)) << k.rate;
    }
}

// The integer path has no end-of-block rule: any block sizes, random signal, the same buffer.
TEST(AudioHash, IntegerPathIgnoresBlockSizes) {
    TPcm pcm = StartedPcm(2);
    TLcg rng(5);
    while (pcm.Frames() < 700000)
        pcm.Add({rng.Range(-32768, 32767), rng.Range(-32768, 32767)});
    TAudioStreamInfo info = Stream(44100, 2);
    TAudioHash whole, chunked;
    whole.InitNewAudio(&info);
    chunked.InitNewAudio(&info);
    Feed(whole, pcm, {pcm.Frames()});
    Feed(chunked, pcm, {10, 1, 2, 3, 5, 6, 7, 8, 13, 1000, 4097});
    EXPECT_EQ(Stored(chunked), Stored(whole));
}

// A block shorter than the pending carry stores nothing and only lowers the carry.
TEST(AudioHash, BlockShorterThanTheCarry) {
    const std::vector<std::int16_t> start = {5000, 0, 1, 2, 3}; // start at 1, four frames left
    const std::vector<std::int16_t> three = {9, 9, 9};
    TAudioHash engine;
    TAudioStreamInfo info = Stream(44100, 1);
    engine.InitNewAudio(&info);
    engine.AddSamples(start.data(), 5); // takes frame 1, next is 7 frames on
    EXPECT_EQ(engine.count, 1);
    EXPECT_EQ(engine.posI, 3);
    engine.AddSamples(three.data(), 3);
    EXPECT_EQ(engine.count, 1);
    EXPECT_EQ(engine.posI, 0);

    info = Stream(22050, 1); // step 3.5
    engine.InitNewAudio(&info);
    engine.AddSamples(start.data(), 5); // positions 0 and 3.5 of the four frames
    EXPECT_EQ(engine.count, 2);
    EXPECT_EQ(engine.posF, 3.0f);
    engine.AddSamples(three.data(), 2);
    EXPECT_EQ(engine.count, 2);
    EXPECT_EQ(engine.posF, 1.0f);
}

TEST(AudioHash, SilenceGivesAnIncompleteEmptyFingerprint) {
    TAudioHash engine;
    TAudioStreamInfo info = Stream(44100, 2, 30000);
    info.Fingerprint.fill(0xDEADBEEF);
    engine.InitNewAudio(&info);
    const std::vector<std::int16_t> silence(2 * 44100 * 30, 0);
    EXPECT_EQ(engine.AddSamples(silence.data(), 44100 * 30), 94500);
    EXPECT_EQ(engine.count, 0);
    EXPECT_EQ(engine.skippedMs, -1);
    engine.ComputeAudioHash(&info);
    EXPECT_EQ(info.Incomplete, 1u);
    for (std::uint32_t word : info.Fingerprint)
        EXPECT_EQ(word, 0u);
}

namespace {

void FillBuffer(TAudioHash& engine, std::uint32_t seed) {
    TLcg rng(seed);
    double phase = 0;
    for (int i = 0; i < TAudioHash::kCapacity; i++) {
        phase += 0.05 + 0.04 * std::sin(i / 3000.0);
        engine.samples[i] = static_cast<std::int16_t>(8000 * std::sin(phase) + rng.Range(-3000, 3000));
    }
    engine.count = TAudioHash::kCapacity;
}

} // namespace

// Frames start at g x 13075 + j x 307: samples between the groups never count.
TEST(AudioHash, FramesSitWhereTheGroupStepPutsThem) {
    TAudioHash engine;
    TAudioStreamInfo info;
    FillBuffer(engine, 1);
    engine.ComputeAudioHash(&info);
    EXPECT_EQ(info.Incomplete, 0u);
    const TAudioFingerprint reference = info.Fingerprint;

    const int G = 13075, span = 3 * 307 + 2048;
    for (int g = 0; g < 8; g++)
        for (int i = g * G + span; i < (g + 1) * G && i < TAudioHash::kCapacity; i++)
            engine.samples[i] = static_cast<std::int16_t>(i * 7919);
    engine.ComputeAudioHash(&info);
    EXPECT_EQ(info.Fingerprint, reference);

    // The end of the last group is in its last frame only, and counts.
    for (int i = 7 * G + 2700; i < 7 * G + 2900; i++)
        engine.samples[i] = static_cast<std::int16_t>(i % 2 ? 30000 : -30000);
    engine.ComputeAudioHash(&info);
    EXPECT_NE(info.Fingerprint[31], reference[31]);
    for (int w = 0; w < 31; w++)
        EXPECT_EQ(info.Fingerprint[w], reference[w]) << w;
}

TEST(AudioHash, MelBankBins) {
    const std::pair<int, int> bins[16] = {
        {16, 55},   {35, 78},   {55, 102},  {78, 127},  {102, 155}, {127, 185}, {155, 217}, {185, 252},
        {217, 290}, {252, 330}, {290, 374}, {330, 421}, {374, 472}, {421, 527}, {472, 586}, {527, 650}};
    const TMelFilterBank bank;
    for (int f = 0; f < 16; f++) {
        const TMelFilter& filter = bank.filters[f];
        EXPECT_EQ(filter.lo, bins[f].first) << f;
        EXPECT_EQ(filter.hi, bins[f].second) << f;
        // Every filter rises from 0 to 1 and falls back to 0.
        ASSERT_EQ(static_cast<int>(filter.weights.size()), filter.length);
        EXPECT_EQ(filter.weights.front(), 0.0f);
        EXPECT_EQ(filter.weights.back(), 0.0f);
        EXPECT_EQ(filter.weights[filter.half], 1.0f);
        if (filter.even) {
            EXPECT_EQ(filter.weights[filter.half - 1], 1.0f);
        }
    }
}

// Fixed streams and their fingerprints, through the whole road: start of sound, resampling, transforms.
TEST(AudioHash, GoldenFingerprints) {
    struct Case {
        int rate;
        int channels;
        std::int64_t block;
        const char* hex;
    };
    const Case cases[] = {
        {44100, 2, 4096,
         "4c9bb42c4cd9b4a46cdd94a46cdcd6b61fe807741fe807fc3fe01fbd7fe05fa4f074dad2e051dad2e451da92e4519a96f37"
         "05ec37330cee33b30c7733b308731"
         "3b3887313b3087737330ee63f330bcc7a4519a96e051da92e051dad2f0745ad2ffc05fd43fe00f543fe80f761fe8077de5d"
         "bb42645dfa42445dfe4648ddfc04c"},
        {48000, 2, 1152,
         "cc99b42c4cd9b4246cdc94a46cdcd6a61fec03db1fe80ff63fe00ff7ffe05fd9f054dad2e050dad2e051da92e4519a96f37"
         "05ce37330ce633b3087733b388731"
         "3b3887b13b3087737330ce63f3701ce3e451da96e451da92e051dad2f0745ad2ffe07f503fe00fd23fe007f21fe8077e65d"
         "3b42645dfe42445dfe46c85dee84c"},
        {22050, 1, 10000,
         "e1301cc7e1381cc3f1389cc3f1389ec3ff6f3f4bff8f2f55ff8f6f54ffcf7f5803ff602f03ff611f07fe411f07f4411f83f"
         "f601f837f7017c3733087c3737887"
         "ffef3d4affef3236fe6f723762233427e1713cc7e17138c7c371388fc37178873fe01fdd1fe80fd40fe803d70fe803f71fe"
         "00ff97fe04fe97fe07f69ffe07f69"},
    };
    for (const Case& k : cases) {
        TPcm pcm{k.channels, {}};
        TLcg rng(k.rate);
        const std::int64_t frames = 17LL * k.rate;
        double phase = 0;
        for (std::int64_t i = 0; i < frames; i++) {
            const double t = static_cast<double>(i) / k.rate;
            phase += 2 * M_PI * (220 + 180 * std::sin(2 * M_PI * 0.3 * t)) / k.rate;
            const int tone =
                i < k.rate / 2 ? 0 : static_cast<int>(9000 * std::sin(phase) + rng.Range(-2000, 2000));
            if (k.channels == 1)
                pcm.Add({tone});
            else
                pcm.Add({tone, static_cast<int>(6000 * std::sin(3 * phase))});
        }
        TAudioHash engine;
        TAudioStreamInfo info = Stream(k.rate, k.channels, 17000);
        engine.InitNewAudio(&info);
        EXPECT_EQ(Feed(engine, pcm, {k.block}), 0) << k.rate;
        engine.ComputeAudioHash(&info);
        EXPECT_EQ(info.Incomplete, 0u);
        EXPECT_EQ(Hex(info.Fingerprint.data(), 128), k.hex) << k.rate;
    }
}

// Step 3.5 at 22050 Hz: values between frames are interpolated and truncated toward zero,
// except in the last two frames of a block.
TEST(AudioHash, FractionalPathInterpolation) {
    const std::vector<std::int16_t> after = {0, 10, 20, -7, -20, 101, 100, 100, 50, 50};
    struct Case {
        int frames; // of `after` in the block
        std::vector<std::int16_t> stored;
        float carry;
    };
    const Case cases[] = {
        {10, {0, -13, 100}, 0.5f}, // 3.5 lies between -7 and -20: -13.5 becomes -13
        {9, {0, -13, 100}, 1.5f},  // 7 is in the last two frames, and exact anyway
        {5, {0, -7}, 2.0f},        // 3.5 is in the last two frames: not interpolated
    };
    for (const Case& k : cases) {
        std::vector<std::int16_t> block = {5000};
        block.insert(block.end(), after.begin(), after.begin() + k.frames);
        TAudioHash engine;
        TAudioStreamInfo info = Stream(22050, 1);
        engine.InitNewAudio(&info);
        engine.AddSamples(block.data(), static_cast<std::int64_t>(block.size()));
        EXPECT_EQ(Stored(engine), k.stored) << k.frames;
        EXPECT_EQ(engine.posF, k.carry) << k.frames;
    }
}

// Past 2^24 frames a block's positions round in float and can land beyond its last frame;
// at this rate one does before the buffer is full. The frame read is the block's last.
TEST(AudioHash, HugeBlockIsNeverReadPastItsEnd) {
    std::vector<std::int16_t> block((1 << 24) + 4, 0); // start at frame 1: 2^24 + 3 frames remain
    block[0] = 5000;
    block.back() = 77;
    TAudioHash engine;
    TAudioStreamInfo info = Stream(1200278, 1);
    engine.InitNewAudio(&info);
    engine.AddSamples(block.data(), static_cast<std::int64_t>(block.size()));
    ASSERT_EQ(engine.count, 88061);
    EXPECT_EQ(engine.samples[88060], 77);
}
