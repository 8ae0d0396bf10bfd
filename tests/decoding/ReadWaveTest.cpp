/*
 * Tests for the WAVE reader, run against files written into a temporary directory. Each file is
 * built from a TWaveSpec of header fields and sample bytes. The header is checked through GetInfo,
 * with the data offset and stream details it reports. Full decodes go through ProcessWave, whose
 * fed samples and fingerprint are compared with an engine fed the same PCM directly. After every
 * call, success or failure, the test checks that the file handle is closed.
 */
#include "DecodingTestSupport.h"

#include "core/ExceptionEx.h"
#include "decoding/ReadWave.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

// Fixture shared by every test: one reader is reused across all the cases of a test's loop, and
// each Write overwrites the same file name unless another is given.
struct TWaveFiles : ::testing::Test {
    QTemporaryDir dir;
    TReadWave reader{5};
    // Writes the bytes of the spec to the temporary file and returns its path in the local 8-bit
    // encoding that GetInfo and ProcessWave take.
    QByteArray Write(const TWaveSpec& shape, const char* name = "a.wav") {
        WriteFile(dir.filePath(name), WaveBytes(shape));
        return QFile::encodeName(dir.filePath(name));
    }
};

// Spec with 4 zero bytes per frame, so the default 100 frames give 400 data bytes at 44100 Hz
// stereo 16-bit, as HeaderTable expects.
TWaveSpec Small(int frames = 100) {
    TWaveSpec s;
    s.data.assign(static_cast<std::size_t>(frames) * 4, 0);
    return s;
}

// The reader handed the engine the same samples as the PCM fed directly, as far as it takes.
void ExpectFedWhole(const TReadWave& reader, const TAudioStreamInfo& info,
                    const std::vector<std::int16_t>& pcm) {
    // InitNewAudio takes a writable pointer, so the const info is copied before the reference
    // engine is set up.
    TAudioStreamInfo details = info;
    TAudioHash direct;
    direct.InitNewAudio(&details);
    // Frame count is samples divided by channels: for mono PCM it is the sample count itself.
    direct.AddSamples(pcm.data(),
                      static_cast<std::int64_t>(pcm.size() / static_cast<std::size_t>(info.Channels)));
    EXPECT_EQ(reader.Engine->count, direct.count);
    // Only the first count samples are compared, the part the engine stored.
    EXPECT_TRUE(std::equal(direct.samples.begin(), direct.samples.begin() + direct.count,
                           reader.Engine->samples.begin()));
    EXPECT_EQ(info.Incomplete, 0u);
}

} // namespace

// Every invalid shape must fail with the one header message. Valid shapes give these offsets:
// canonical 12 + 24 + 8 = 44, a 40-byte fmt gives 68, a 26-byte LIST adds 8 + 26 to reach 78, and
// a 3-byte LIST reaches 55 with no pad byte.
TEST_F(TWaveFiles, HeaderTable) {
    struct Case {
        const char* name;
        TWaveSpec shape;
        bool valid;
        std::uint64_t dataOffset;
    };
    auto with = [](auto change) {
        TWaveSpec s = Small();
        change(s);
        return s;
    };
    const Case cases[] = {
        {"canonical", Small(), true, 44},
        {"extensible", with([](TWaveSpec& s) { s.fmtSize = 40, s.tag = 0xFFFE; }), true, 68},
        {"LIST skipped", with([](TWaveSpec& s) { s.listSize = 26; }), true, 78},
        {"odd LIST, no pad", with([](TWaveSpec& s) { s.listSize = 3; }), true, 55},
        {"PCM fmt of 18 bytes", with([](TWaveSpec& s) { s.fmtSize = 18; }), false, 0},
        {"float tag", with([](TWaveSpec& s) { s.tag = 3; }), false, 0},
        {"extensible tag with 16 bytes", with([](TWaveSpec& s) { s.tag = 0xFFFE; }), false, 0},
        {"fact chunk", with([](TWaveSpec& s) { s.extraChunk = "fact"; }), false, 0},
        {"second LIST", with([](TWaveSpec& s) { s.listSize = 4, s.extraChunk = "LIST"; }), false, 0},
        {"trailing byte", with([](TWaveSpec& s) { s.trailingBytes = 1; }), false, 0},
        {"truncated", with([](TWaveSpec& s) { s.cutBytes = 1; }), false, 0},
        {"RIFF size short", with([](TWaveSpec& s) { s.riffSize = 100; }), false, 0},
        {"no channels", with([](TWaveSpec& s) { s.channels = 0; }), false, 0},
        {"4-bit samples", with([](TWaveSpec& s) { s.bits = 4; }), false, 0},
        {"rate 0", with([](TWaveSpec& s) { s.rate = 0; }), false, 0},
        {"data past the end", with([](TWaveSpec& s) { s.dataSize = 1000; }), false, 0},
        {"data size 4 GiB", with([](TWaveSpec& s) { s.dataSize = 0xFFFFFFF0; }), false, 0},
        {"LIST past the window", with([](TWaveSpec& s) { s.listSize = 0x7FFFFFF0, s.listBytes = 8; }), false,
         0},
        {"LIST past the end",
         with([](TWaveSpec& s) { s.listSize = 1000, s.cutBytes = 900, s.riffSize = -1; }), false, 0},
        {"header only", with([](TWaveSpec& s) { s.cutBytes = 400 + 8; }), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWaveSpec shape = c.shape;
        // The cut would otherwise also make the RIFF size wrong, so the size is set to the written
        // length minus 8. The case then fails only on the LIST running past the end.
        if (std::string(c.name) == "LIST past the end") { // a RIFF size that matches the cut file
            const QByteArray b = WaveBytes(shape);
            shape.riffSize = b.size() - 8;
        }
        const QByteArray path = Write(shape);
        TAudioStreamInfo info;
        const QString failure = Failure([&] { reader.GetInfo(&info, path); });
        // The handle is closed after both the valid and the refused headers.
        EXPECT_EQ(reader.FileHandle, INVALID_HANDLE_VALUE);
        if (!c.valid) {
            EXPECT_EQ(failure, "Wave header format error");
            continue;
        }
        EXPECT_EQ(failure, "");
        EXPECT_EQ(reader.DataOffset, c.dataOffset);
        EXPECT_EQ(info.SampleRate, 44100);
        EXPECT_EQ(info.Channels, 2);
        EXPECT_EQ(info.BytesPerSample, 2);
        EXPECT_EQ(info.BlockAlign, 4);
        // 44100 frames of 4 bytes, in bits: 1411200.
        EXPECT_EQ(info.BitRate, 44100u * 4 * 8);
        EXPECT_EQ(info.FrameCount, 100u);
        // Integer division: 100000 / 44100 gives 2 ms.
        EXPECT_EQ(info.DurationMs, 100u * 1000 / 44100);
    }
}

// The same bad float-tag file reports "ProcessSamples" when decoded fully and "GetInfo" when only
// its header is read.
TEST_F(TWaveFiles, FailuresNameTheirCall) {
    TWaveSpec bad = Small();
    bad.tag = 3;
    const QByteArray path = Write(bad);
    TAudioStreamInfo info;
    try {
        reader.ProcessWave(&info, path);
        // Reached only if no ExceptionEx was thrown.
        FAIL();
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.SourceFile, "ReadWave");
        EXPECT_EQ(e.FunctionName, "ProcessSamples");
        EXPECT_EQ(e.Level, 32);
        EXPECT_EQ(e.ErrorCode, -1);
    }
    try {
        reader.GetInfo(&info, path);
        FAIL();
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.FunctionName, "GetInfo");
    }
    EXPECT_EQ(reader.FileHandle, INVALID_HANDLE_VALUE);
}

TEST_F(TWaveFiles, DurationIsDividedIn64Bits) {
    // 5000000 frames at 8000 Hz: the product frames x 1000 passes 32 bits.
    TWaveSpec s = Small();
    s.rate = 8000;
    s.channels = 1;
    s.bits = 8;
    // Mono 8-bit is one byte per frame. 5000000 x 1000 is above 2^32, and 5000000 / 8000 s gives
    // 625000 ms.
    s.data.assign(5000000, 0);
    const QByteArray path = Write(s);
    TAudioStreamInfo info;
    reader.GetInfo(&info, path);
    EXPECT_EQ(info.FrameCount, 5000000u);
    EXPECT_EQ(info.DurationMs, 625000u);
    EXPECT_EQ(info.BytesPerSample, 1);
}

TEST_F(TWaveFiles, FullDecodeMatchesTheEngineFedDirectly) {
    // 2 s of silence, then 20 s of sound at 44100 Hz mono.
    const std::vector<std::int16_t> pcm = MakePcm(44100, 1, 2000, 20000);
    const QByteArray path = Write(PcmWave(44100, 1, pcm));
    TAudioStreamInfo info;
    reader.ProcessWave(&info, path);
    EXPECT_EQ(reader.FileHandle, INVALID_HANDLE_VALUE);
    // Fingerprint computed from the same PCM without the reader, as the reference.
    const TAudioStreamInfo expected = FingerprintOf(info, pcm);
    EXPECT_EQ(info.Incomplete, 0u);
    EXPECT_EQ(info.Fingerprint, expected.Fingerprint);
    EXPECT_EQ(info.DurationAfterSilenceMs, expected.DurationAfterSilenceMs);
    EXPECT_NE(info.Fingerprint, TAudioFingerprint{});
    EXPECT_EQ(info.DurationMs, 22000u);
    // The feeding stopped once the engine was full, well before the end.
    EXPECT_LT(reader.FramesFed, info.FrameCount);
}

TEST_F(TWaveFiles, AFrameStraddlingTheWindowEndIsReadWhole) {
    // DataOffset 78: the first window of 327680 bytes ends 2 bytes into a frame.
    const std::vector<std::int16_t> pcm = MakePcm(44100, 2, 0, 17000);
    TWaveSpec s = PcmWave(44100, 2, pcm);
    // A 26-byte LIST puts DataOffset at 44 + 8 + 26 = 78.
    s.listSize = 26;
    const QByteArray path = Write(s);
    TAudioStreamInfo info;
    reader.ProcessWave(&info, path);
    // 327602 = 4 x 81900 + 2, so the frame boundary sits 2 bytes into the next window.
    ASSERT_EQ((327680 - 78) % 4, 2);
    ExpectFedWhole(reader, info, pcm);
}

TEST_F(TWaveFiles, DataStartingAtTheFirstWindowsEndIsReadFromTheNext) {
    // A LIST chunk puts the data's first byte 2 bytes before the end of the first window of
    // 327680 bytes, where no whole frame fits, or exactly at its end.
    const std::vector<std::int16_t> pcm = MakePcm(44100, 2, 0, 17000);
    for (const std::uint64_t dataOffset : {327680 - 2, 327680}) {
        SCOPED_TRACE(dataOffset);
        TWaveSpec s = PcmWave(44100, 2, pcm);
        // The 52 bytes are the 44-byte canonical header plus the LIST chunk's own 8-byte header.
        // For 327678 this gives a 327626-byte LIST.
        s.listSize = static_cast<int>(dataOffset) - 52;
        const QByteArray path = Write(s);
        TAudioStreamInfo info;
        // Header read first, so the offset can be asserted before decoding.
        reader.GetInfo(&info, path);
        ASSERT_EQ(reader.DataOffset, dataOffset);
        reader.ProcessWave(&info, path);
        ExpectFedWhole(reader, info, pcm);
        EXPECT_NE(info.Fingerprint, TAudioFingerprint{});
    }
}

TEST_F(TWaveFiles, APartialLastFrameIsNeverFed) {
    // Mostly silence, so the engine never fills and the whole data is fed.
    const std::vector<std::int16_t> pcm = MakePcm(8000, 2, 12000, 4000);
    TWaveSpec s = PcmWave(8000, 2, pcm);
    // Two bytes are half of a 4-byte stereo frame, so FrameCount ignores them.
    s.data.push_back(0x55);
    s.data.push_back(0x55);
    const QByteArray path = Write(s);
    TAudioStreamInfo info;
    reader.ProcessWave(&info, path);
    EXPECT_EQ(info.FrameCount, pcm.size() / 2);
    EXPECT_EQ(reader.FramesFed, info.FrameCount);
    // DataOffset is read after decoding and has moved past each fed frame, stopping before the
    // partial one.
    EXPECT_EQ(reader.DataOffset, 44 + info.FrameCount * 4);
    // The engine never filled, so the stream is marked incomplete and the fingerprint is left all
    // zero.
    EXPECT_EQ(info.Incomplete, 1u);
    EXPECT_EQ(info.Fingerprint, TAudioFingerprint{});
}

TEST_F(TWaveFiles, StreamsTheEngineRefusesCloseTheFile) {
    struct Case {
        const char* name;
        int bits;
        int ms;
        const char* message;
    } cases[] = {
        {"24-bit", 24, 16000, "Cannot process this audio file. Channel sample size should be 2 bytes."},
        {"a few seconds", 16, 3000, "Cannot process this audio file. Audio stream duration too short."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No initial frames, since the data is sized per case below.
        TWaveSpec s = Small(0);
        s.rate = 8000;
        s.channels = 1;
        s.bits = static_cast<std::uint16_t>(c.bits);
        // 8000 Hz mono: 16 s of 3-byte samples is 384000 bytes, and 3 s of 2-byte samples is 48000
        // bytes.
        s.data.assign(static_cast<std::size_t>(8000 * c.ms / 1000 * (c.bits / 8)), 1);
        const QByteArray path = Write(s);
        TAudioStreamInfo info;
        reader.GetInfo(&info, path);
        EXPECT_EQ(info.BytesPerSample, c.bits / 8);
        EXPECT_EQ(Failure([&] { reader.ProcessWave(&info, path); }), c.message);
        // The header was accepted, but the engine's refusal must still close the file.
        EXPECT_EQ(reader.FileHandle, INVALID_HANDLE_VALUE);
    }
}
