/*
 * Runs the two compressed-audio readers, TMMF and CReader (the latter through the free GetInfo and
 * GetInfoData functions), and the TAudioInfoData front end over files that the ffmpeg tool encodes
 * from a synthetic signal into a per-test temporary folder. The fixture skips when the tool is
 * missing and loads the FFmpeg libraries with their logging quiet. The tests compare the readers'
 * records with each other, and compare FLAC with its own wave file. They check that stopping once
 * the engine is full changes nothing. They check that short, damaged, hostile and unreadable
 * inputs give a failure message. They also check that FFmpeg's messages reach the log at their
 * level and never reach standard error.
 */
#include "DecodingTestSupport.h"

#include "core/ExceptionEx.h"
#include "decoding/AVLibraries.h"
#include "decoding/AudioDecoder.h"
#include "decoding/AudioInfoData.h"
#include "decoding/AudioPathReader.h"
#include "decoding/AudioStreamDecode.h"
#include "decoding/AudioStreamReader.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A stereo signal with a tremolo and a sweep, so the fingerprint has something to hold.
const char kStereo[] = "aevalsrc=0.5*sin(440*2*PI*t)*(0.6+0.4*sin(2*PI*0.7*t))|0.4*sin(660*2*PI*t+t*t)";

struct TCompressedFiles : ::testing::Test {
    QTemporaryDir dir;
    void SetUp() override {
        // The test skips rather than fails without the tool, because every fixture here is encoded
        // by it.
        if (!HaveFfmpeg())
            GTEST_SKIP() << "the ffmpeg tool is not installed; it makes the compressed fixtures";
        SetAVLibSearch({});
        // LoadAVLibraries returns false when it succeeds, hence ASSERT_FALSE.
        ASSERT_FALSE(LoadAVLibraries()) << "the FFmpeg libraries are not installed";
        // Quiet by default; the log test raises the level itself and lowers it again afterwards.
        AV.av_log_set_level(AV_LOG_QUIET);
    }
    QString PathOf(const QString& name) const { return dir.filePath(name); }
    QByteArray BytesOf(const QString& name) const { return QFile::encodeName(dir.filePath(name)); }
    // A file of the signal, seconds long, through the given encoder arguments.
    QByteArray Make(const QString& name, int seconds, const QStringList& codec, int rate = 44100) {
        // The lavfi source is the expression followed by its sample rate and duration. For
        // example, 20 s at the default rate gives kStereo followed by ':s=44100:d=20'.
        const QString source = QString("%1:s=%2:d=%3").arg(kStereo).arg(rate).arg(seconds);
        // EXPECT is used because ASSERT cannot be used in a function that returns a value. A
        // failed encode then shows up again when the missing file is read.
        EXPECT_TRUE(RunFfmpeg(QStringList{"-f", "lavfi", "-i", source} + codec + QStringList{PathOf(name)}))
            << name.toStdString();
        return BytesOf(name);
    }
};

// Encoder arguments. The 128 kbit/s MP3 rate is also the BitRate the first test expects back
// exactly.
const QStringList kMp3{"-c:a", "libmp3lame", "-b:a", "128k"};
const QStringList kFlac{"-c:a", "flac", "-sample_fmt", "s16"};
const QStringList kVorbis{"-c:a", "libvorbis", "-q:a", "3"};
const QStringList kAac{"-c:a", "aac", "-b:a", "128k"};

} // namespace

TEST_F(TCompressedFiles, TwentySecondsGiveTheRecordThroughBothReaders) {
    struct Case {
        const char* name;
        QStringList codec;
        std::uint32_t bitRate; // 0: any value above 0
    } cases[] = {{"a.mp3", kMp3, 128000}, {"a.flac", kFlac, 0}};
    // One reader object of each kind serves both files, so state left over from the first file
    // would show in the second.
    TMMF mmf;
    CReader wmf;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray path = Make(c.name, 20, c.codec);
        for (int reader = 0; reader < 2; reader++) {
            SCOPED_TRACE(reader == 0 ? "TMMF" : "CReader");
            TAudioStreamInfo details, full;
            if (reader == 0) {
                // GetInfo gives the details only; GetInfoData decodes as well, filling the
                // fingerprint and the silence-trimmed duration.
                mmf.GetInfo(&details, path);
                mmf.GetInfoData(&full, path);
            } else {
                GetInfo(&wmf, &details, path);
                GetInfoData(&wmf, &full, path);
            }
            for (const TAudioStreamInfo* info : {&details, &full}) {
                EXPECT_EQ(info->SampleRate, 44100);
                EXPECT_EQ(info->Channels, 2);
                EXPECT_EQ(info->BytesPerSample, 2);
                EXPECT_EQ(info->BlockAlign, 4);
                EXPECT_EQ(info->FrameCount, 0u);
                // A tolerance of 60 ms around the 20 s that were encoded.
                EXPECT_NEAR(info->DurationMs, 20000.0, 60.0);
                if (c.bitRate != 0)
                    EXPECT_EQ(info->BitRate, c.bitRate);
                else
                    EXPECT_GT(info->BitRate, 0u);
            }
            EXPECT_EQ(details.Fingerprint, TAudioFingerprint{});
            EXPECT_EQ(details.DurationAfterSilenceMs, 0u);
            EXPECT_EQ(full.Incomplete, 0u);
            EXPECT_NE(full.Fingerprint, TAudioFingerprint{});
            // The signal has no long silence, so more than 19 of the 20 s remain after trimming.
            EXPECT_GT(full.DurationAfterSilenceMs, 19000u);
        }
    }
}

TEST_F(TCompressedFiles, LosslessFileMatchesItsWave) {
    // The same PCM as WAVE and as FLAC gives the same record: the decoded
    // samples reach the engine whole and in order.
    const std::vector<std::int16_t> pcm = MakePcm(44100, 2, 1500, 17000);
    WriteFile(PathOf("a.wav"), WaveBytes(PcmWave(44100, 2, pcm)));
    // FLAC made from the same wave file, so both files hold identical samples.
    ASSERT_TRUE(RunFfmpeg({"-i", PathOf("a.wav"), "-c:a", "flac", PathOf("a.flac")}));
    // Both files go through the front end, so each takes the reader its extension selects.
    TAudioInfoData front;
    TAudioStreamInfo wave, flac;
    front.GetInfoData(&wave, BytesOf("a.wav"), false);
    front.GetInfoData(&flac, BytesOf("a.flac"), false);
    EXPECT_EQ(flac.Fingerprint, wave.Fingerprint);
    EXPECT_EQ(flac.DurationMs, wave.DurationMs);
    EXPECT_EQ(flac.DurationAfterSilenceMs, wave.DurationAfterSilenceMs);
    EXPECT_EQ(flac.Incomplete, 0u);
}

// Each reader reads the same file twice, first with StopWhenFull at its default and then with it
// off. The two records must match field by field, across four codecs and four sample rates.
TEST_F(TCompressedFiles, StoppingWhenTheEngineIsFullChangesNothing) {
    struct Case {
        const char* name;
        QStringList codec;
        int rate;
    } cases[] = {
        {"a.mp3", kMp3, 44100}, {"b.ogg", kVorbis, 48000}, {"c.m4a", kAac, 32000}, {"d.flac", kFlac, 22050}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray path = Make(c.name, 19, c.codec, c.rate);
        TAudioStreamInfo early[2], whole[2];
        TMMF mmf;
        mmf.GetInfoData(&early[0], path);
        // Turned off on the same object, so the second read decodes to the end of the file.
        mmf.StopWhenFull = false;
        mmf.GetInfoData(&whole[0], path);
        CReader wmf;
        GetInfoData(&wmf, &early[1], path);
        wmf.StopWhenFull = false;
        GetInfoData(&wmf, &whole[1], path);
        for (int r = 0; r < 2; r++) {
            // Stopping early does not mark the record incomplete.
            EXPECT_EQ(early[r].Incomplete, 0u);
            EXPECT_EQ(early[r].Fingerprint, whole[r].Fingerprint);
            EXPECT_EQ(early[r].Incomplete, whole[r].Incomplete);
            EXPECT_EQ(early[r].DurationMs, whole[r].DurationMs);
            EXPECT_EQ(early[r].DurationAfterSilenceMs, whole[r].DurationAfterSilenceMs);
            EXPECT_EQ(early[r].SampleRate, whole[r].SampleRate);
            EXPECT_EQ(early[r].Channels, whole[r].Channels);
            EXPECT_EQ(early[r].BitRate, whole[r].BitRate);
            // Each file's rate is reported as it was encoded, including 22050 and 32000 Hz.
            EXPECT_EQ(early[r].SampleRate, c.rate);
        }
        // The two readers also agree with each other on the fingerprint.
        EXPECT_EQ(early[0].Fingerprint, early[1].Fingerprint);
    }
}

// At 10 s, full reads through the front end and through CReader both fail as too short. A details
// read of the same file still succeeds and reports the duration.
TEST_F(TCompressedFiles, TenSecondsAreTooShort) {
    const QByteArray path = Make("short.mp3", 10, kMp3);
    TAudioInfoData front;
    TAudioStreamInfo info;
    // Failure gives the message of the call's failure, and an empty string when the call succeeds,
    // as the later tests use it.
    EXPECT_EQ(Failure([&] { front.GetInfoData(&info, path, false); }),
              "Cannot process this audio file. Audio stream duration too short.");
    CReader wmf;
    EXPECT_EQ(Failure([&] { GetInfoData(&wmf, &info, path); }),
              "Cannot process this audio file. Audio stream duration too short.");
    TAudioStreamInfo details;
    front.GetInfoData(&details, path, true);
    EXPECT_NEAR(details.DurationMs, 10000.0, 60.0);
}

TEST_F(TCompressedFiles, SecondReaderUsesTheLastAudioStream) {
    // One expression makes a mono stream at 22050 Hz; the second stream is the stereo signal at
    // 48000 Hz.
    const QString first = QString("%1:s=22050:d=16").arg("aevalsrc=0.5*sin(300*2*PI*t)");
    const QString second = QString("%1:s=48000:d=16").arg(kStereo);
    // -map 0 -map 1 keeps both inputs as separate audio streams in the Matroska file.
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", first, "-f", "lavfi", "-i", second, "-map", "0", "-map", "1",
                           "-c:a", "libmp3lame", PathOf("two.mka")}));
    CReader wmf;
    TAudioStreamInfo info;
    GetInfoData(&wmf, &info, BytesOf("two.mka"));
    // CReader takes the last audio stream, the second one here, as its rate and channels confirm.
    EXPECT_EQ(wmf.AudioStreamNumber, 2);
    EXPECT_EQ(info.SampleRate, 48000);
    EXPECT_EQ(info.Channels, 2);
    EXPECT_EQ(info.Incomplete, 0u);
    TMMF mmf;
    TAudioStreamInfo best;
    // TMMF is only required to pick a stream with a rate.
    mmf.GetInfo(&best, BytesOf("two.mka"));
    EXPECT_GT(best.SampleRate, 0);
}

// Every damaged or hostile file is read by both readers in both modes. All except the truncated
// MP3 must fail, and any read that succeeds must report a duration other than 0xFFFFFFFF.
TEST_F(TCompressedFiles, DamagedAndHostileFilesFailCleanly) {
    const QByteArray mp3 = Make("good.mp3", 6, kMp3);
    const QByteArray flac = Make("good.flac", 6, kFlac);
    QFile good(PathOf("good.mp3"));
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const QByteArray mp3Bytes = good.readAll();
    QFile goodFlac(PathOf("good.flac"));
    ASSERT_TRUE(goodFlac.open(QIODevice::ReadOnly));
    QByteArray flacBytes = goodFlac.readAll();
    // The first third of a valid MP3, whose frames before the cut may still decode.
    WriteFile(PathOf("truncated.mp3"), mp3Bytes.left(mp3Bytes.size() / 3));
    QByteArray broken = flacBytes;
    // Bytes 4 to 41 become 0xFF. After FLAC's 4-byte marker, these are the first metadata block
    // header and its 34-byte stream info.
    for (int i = 4; i < 42; i++)
        broken[i] = static_cast<char>(0xFF);
    WriteFile(PathOf("broken.flac"), broken);
    QByteArray noise(200000, '\0');
    std::uint32_t x = 12345;
    for (char& b : noise)
        b = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    WriteFile(PathOf("noise.m4a"), noise);
    // An HLS playlist under an .mp3 name that names good.mp3: read as a list, it would open
    // another file.
    WriteFile(PathOf("list.mp3"),
              "#EXTM3U\n#EXT-X-TARGETDURATION:20\n#EXTINF:20,\ngood.mp3\n#EXT-X-ENDLIST\n");
    // A list entry that names the zero device by a file: URL.
    WriteFile(PathOf("zero.mp3"), "#EXTM3U\n#EXTINF:20,\nfile:/dev/zero\n");
    // With a duration the list would play its entry: nothing it names may be opened.
    WriteFile(PathOf("concat.mp3"), "ffconcat version 1.0\nfile good.mp3\nduration 20\n");
    WriteFile(PathOf("empty.mp3"), "");
    // A named pipe that nothing writes to; mode 0600 limits it to the owner.
    ASSERT_EQ(mkfifo(PathOf("fifo.mp3").toLocal8Bit().constData(), 0600), 0);
    struct Case {
        const char* name;
        bool mayDecode; // a damaged file may still give a record
    } cases[] = {{"truncated.mp3", true}, {"broken.flac", false}, {"noise.m4a", false},
                 {"list.mp3", false},     {"zero.mp3", false},    {"concat.mp3", false},
                 {"empty.mp3", false},    {"fifo.mp3", false},    {"missing.mp3", false}};
    TMMF mmf;
    CReader wmf;
    // The same two reader objects take every case in turn.
    for (const Case& c : cases)
        for (int reader = 0; reader < 2; reader++)
            for (bool detailsOnly : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (reader == 0 ? " TMMF" : " CReader") +
                             (detailsOnly ? " details" : " decode"));
                TAudioStreamInfo info;
                const QByteArray path = BytesOf(c.name);
                const QString failure = Failure([&] {
                    if (reader == 0) {
                        detailsOnly ? mmf.GetInfo(&info, path) : mmf.GetInfoData(&info, path);
                    } else {
                        detailsOnly ? GetInfo(&wmf, &info, path) : GetInfoData(&wmf, &info, path);
                    }
                });
                // Only the truncated MP3 may succeed; every other case must fail in every reader
                // and mode.
                if (!c.mayDecode) {
                    EXPECT_NE(failure, "");
                }
                if (failure.isEmpty()) {
                    EXPECT_NE(info.DurationMs, 0xFFFFFFFFu);
                }
            }
}

// The descriptions keep the readers' step names; the dump says what failed in FFmpeg.
TEST_F(TCompressedFiles, LogEntriesSayWhatFailedInFFmpeg) {
    // Built again because each test has its own temporary folder; the same seed gives the same
    // bytes as before.
    QByteArray noise(200000, '\0');
    std::uint32_t x = 12345;
    for (char& b : noise)
        b = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    WriteFile(PathOf("noise.m4a"), noise);
    // Each case lists texts that HasEntry must find in the log. They are the reader's own step
    // name, the file or line, and the FFmpeg call with its reason.
    const struct {
        const char* file;
        bool firstReader;
        QStringList entry;
    } cases[] = {
        {"noise.m4a",
         true,
         {"MMF: MFCreateSourceReaderFromURL failed.", "noise.m4a", "FFmpeg avformat_open_input: "}},
        {"missing.mp3", true, {"MMF: MFCreateSourceReaderFromURL failed.", "FFmpeg open: No such file"}},
        {"noise.m4a", false, {"WMF: Could not open file", "Ln:107", "FFmpeg avformat_open_input: "}},
        {"missing.mp3", false, {"WMF: Could not open file", "Ln:100", "FFmpeg open: No such file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.firstReader ? " TMMF" : " CReader"));
        // A fresh log for each case, so an earlier case's entries cannot match.
        TTestLog log;
        TAudioStreamInfo info;
        TMMF mmf;
        CReader wmf;
        Failure([&] {
            c.firstReader ? mmf.GetInfo(&info, BytesOf(c.file)) : GetInfo(&wmf, &info, BytesOf(c.file));
        });
        EXPECT_TRUE(HasEntry(log.Entries(), c.entry)) << log.Entries().join("\n").toStdString();
        // No bare 'FFmpeg: ' prefix: each message names the FFmpeg step that failed.
        EXPECT_FALSE(HasEntry(log.Entries(), {"FFmpeg: "}));
    }
}

// Failures keep the failing reader's source name. A missing FLAC fails inside the MMF reader even
// through the front end. On an empty path, CReader's GetInfoData and GetInfo throw with different
// lines and texts.
TEST_F(TCompressedFiles, FrontEndFailuresNameTheReader) {
    TAudioInfoData front;
    ASSERT_NE(front.MmfReader, nullptr);
    ASSERT_NE(front.WmfReader, nullptr);
    TAudioStreamInfo info;
    try {
        // flac is routed to the MMF reader, so the exception's source is that reader's, not the
        // front end's.
        front.GetInfoData(&info, BytesOf("missing.flac"), false);
        FAIL();
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.SourceFile, "MicrosoftMediaFoundation");
        EXPECT_EQ(e.FunctionName, "GetInfoData");
        EXPECT_EQ(e.Level, 32);
    }
    CReader wmf;
    try {
        GetInfoData(&wmf, &info, "");
        FAIL();
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.SourceFile, "WindowsMediaFormat");
        EXPECT_EQ(e.Line, 32);
        EXPECT_EQ(e.Message, "WMF: Cannot process this file.");
    }
    try {
        GetInfo(&wmf, &info, "");
        FAIL();
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.Line, 45);
        EXPECT_EQ(e.Message, "WMF: Cannot retrive info.");
    }
}

TEST_F(TCompressedFiles, ARunOfReadsWithoutSoundEndsTheStream) {
    // ADTS frames whose headers stay whole and whose payloads are noise: every
    // packet reaches the decoder and none gives PCM.
    const QString source = QString("%1:s=44100:d=8").arg(kStereo);
    // -f adts writes raw AAC in ADTS frames, each with its own 7-byte header, so the loop below
    // can walk the file frame by frame.
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", source, "-c:a", "aac", "-f", "adts", PathOf("a.aac")}));
    QFile file(PathOf("a.aac"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    int frames = 0;
    std::uint32_t x = 99;
    // Walks the frames by the 13-bit frame length in each ADTS header, a length that includes the
    // header itself. Every byte after a header's 7 bytes is replaced with noise, so the headers
    // stay whole.
    for (qsizetype at = 0; at + 7 <= bytes.size(); frames++) {
        const auto b = [&](qsizetype i) { return static_cast<std::uint8_t>(bytes[at + i]); };
        // 0xFF starts the ADTS sync word; any other byte means the walk has lost its place.
        ASSERT_EQ(b(0), 0xFF);
        // The length spans bytes 3 to 5. For example, b(3)&3 = 0, b(4) = 0x2E and b(5) = 0x1F give
        // (0x2E << 3) | (0x1F >> 5) = 368 bytes.
        const qsizetype length = ((b(3) & 3) << 11) | (b(4) << 3) | (b(5) >> 5);
        // A length below the header's size would stop the walk from moving past it.
        ASSERT_GE(length, 7);
        // The bound on the file's size covers a last frame cut short.
        for (qsizetype i = at + 7; i < at + length && i < bytes.size(); i++)
            bytes[i] = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        at += length;
    }
    WriteFile(PathOf("noise.aac"), bytes);
    // Far more frames than the 100 empty reads allowed below, so the limit is reached long before
    // the file ends.
    ASSERT_GT(frames, 300);
    TAudioDecoder decoder;
    // Open, SelectStream and OpenStream in this order, each returning 0 on success.
    ASSERT_EQ(decoder.Open(BytesOf("noise.aac")), 0);
    ASSERT_EQ(decoder.SelectStream(-1), 0);
    ASSERT_EQ(decoder.OpenStream(), 0);
    // Set before the first NextBlock, so a run of 100 reads without PCM ends the stream.
    decoder.MaxEmptyReads = 100;
    int blocks = 0, n;
    while ((n = decoder.NextBlock()) > 0)
        blocks++;
    EXPECT_EQ(n, 0);
    // The stream ends because of the run of empty reads, not because the file ran out.
    EXPECT_EQ(decoder.End, TAudioDecoder::beEmptyReads);
    // Well under half the frames gave a block before the stop.
    EXPECT_LT(blocks, frames / 2);
}

// CReader sizes samples by format tag. MP3 gives 2 bytes whatever its header says, WMA and 24-bit
// PCM give their bits divided by 8, and only 2-byte samples can be fully read.
TEST_F(TCompressedFiles, SecondReaderSizesSamplesByFormatTag) {
    struct Case {
        const char* name;
        QStringList codec;
        int bytesPerSample;
    } cases[] = {
        {"a.mp3", kMp3, 2},                              // MPEG layer 3: 2 whatever it says
        {"a.wma", {"-c:a", "wmav2", "-b:a", "128k"}, 2}, // Windows Media Audio: its bits / 8
        {"a24.wav", {"-c:a", "pcm_s24le"}, 3},           // another tag: its bits / 8
    };
    CReader wmf;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray path = Make(c.name, 16, c.codec);
        TAudioStreamInfo info;
        GetInfo(&wmf, &info, path);
        EXPECT_EQ(info.BytesPerSample, c.bytesPerSample);
        EXPECT_EQ(info.BlockAlign, 2 * c.bytesPerSample);
        TAudioStreamInfo full;
        const QString failure = Failure([&] { GetInfoData(&wmf, &full, path); });
        EXPECT_EQ(failure, c.bytesPerSample == 2
                               ? ""
                               : "Cannot process this audio file. Channel sample size should be 2 bytes.");
    }
}

// FFmpeg's own complaints about a damaged file reach the log at their level,
// whole lines with their "[decoder @ ...]" prefix, and nothing reaches standard error.
TEST_F(TCompressedFiles, FFmpegMessagesGoToTheLogNotToStandardError) {
    Make("good.mp3", 6, kMp3);
    QFile good(PathOf("good.mp3"));
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    QByteArray damaged = good.readAll();
    // Every frame keeps most of its bytes; many of them lose their header or their data.
    for (qsizetype i = 1000; i < damaged.size(); i += 97)
        damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    WriteFile(PathOf("damaged.mp3"), damaged);

    // Standard error is pointed at this temporary file during the read and then restored, so
    // anything FFmpeg writes there can be checked.
    QTemporaryFile errors;
    ASSERT_TRUE(errors.open());
    TAudioStreamInfo info;
    TMMF mmf;
    {
        TTestLog log;
        AV.av_log_set_level(AV_LOG_INFO); // FFmpeg's own default
        // Flushed before the redirection and again before restoring it, so buffered output lands
        // on the intended descriptor.
        std::fflush(stderr);
        // A copy of the original standard error descriptor, kept so it can be put back afterwards.
        const int savedStderr = dup(STDERR_FILENO);
        ASSERT_GE(savedStderr, 0);
        dup2(errors.handle(), STDERR_FILENO);
        Failure([&] { mmf.GetInfoData(&info, BytesOf("damaged.mp3")); });
        std::fflush(stderr);
        // Restored before any expectation, so gtest's own messages reach the real standard error.
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
        AV.av_log_set_level(AV_LOG_QUIET);

        errors.seek(0);
        // Nothing at all may have reached standard error.
        EXPECT_EQ(QString::fromLocal8Bit(errors.readAll()), QString());
        const QStringList entries = log.Entries();
        // The entries made from the mp3 decoder's messages; at least one of them must be logged as
        // an error or a warning.
        const QStringList ffmpeg = entries.filter("Desc: AVLog: [mp3");
        ASSERT_FALSE(ffmpeg.filter(QRegularExpression(R"(^\[(Error|Warning)\])")).isEmpty())
            << entries.join("\n").toStdString();
        for (const QString& e : ffmpeg) {
            // Errors and warnings at their level; information as Debug.
            EXPECT_TRUE(e.startsWith("[Error]") || e.startsWith("[Warning]") || e.startsWith("[Debug]"))
                << e.toStdString();
            // Each entry must hold a whole message, with its '[mp3... @ 0x...]' context and
            // non-blank text, ending in CR LF.
            EXPECT_TRUE(
                e.contains(QRegularExpression(R"(Desc: AVLog: \[mp3\w* @ 0x[0-9a-f]+\] \S[^\r\n]*\r\n)")))
                << e.toStdString();
        }
    }

    // Outside the log mask nothing is written.
    TTestLog quiet(0);
    // INFO again, but the log made with mask 0 must take no AVLog entry.
    AV.av_log_set_level(AV_LOG_INFO);
    Failure([&] { mmf.GetInfoData(&info, BytesOf("damaged.mp3")); });
    AV.av_log_set_level(AV_LOG_QUIET);
    EXPECT_TRUE(quiet.Entries().filter("AVLog").isEmpty());
}
