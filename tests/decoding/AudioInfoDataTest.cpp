/*
 * Checks which reader the audio front end gives a file, by its extension, by which readers exist
 * and by the disable-MMF setting. Each case writes 4000 bytes of 'z' that every reader refuses,
 * and the text of that refusal names the reader. Further tests check that a refusal with no
 * decoder leaves the record as it was, that a details-only read skips the fingerprint, and that a
 * front end built while the FFmpeg table is empty has only the wave reader.
 */
#include "DecodingTestSupport.h"

#include "core/ExceptionEx.h"
#include "decoding/AVLibraries.h"
#include "decoding/AudioInfoData.h"
#include "decoding/AudioPathReader.h"
#include "decoding/AudioStreamReader.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

namespace {

int disableMMF = 0;
int ReadDisableMMF() {
    return disableMMF;
}

// Which reader took the file, by the text of its refusal of bytes that are no audio.
QString Route(TAudioInfoData& front, const QByteArray& path, bool detailsOnly) {
    TAudioStreamInfo info;
    try {
        front.GetInfoData(&info, path, detailsOnly);
    } catch (const ExceptionEx& e) {
        // Readers are told apart only by these texts. The WMF reader has two, because its GetInfo
        // and its GetInfoData refuse with different messages.
        if (e.Message == "Wave header format error") return "wave";
        if (e.Message == "MMF: Cannot process this file.") return "mmf";
        if (e.Message == "WMF: Cannot process this file." || e.Message == "WMF: Cannot retrive info.")
            return "wmf";
        if (e.Message == "No audio decoder for this file.") return "none";
        // Any other text is returned as it is, so a failed expectation shows it.
        return e.Message;
    }
    return "accepted";
}

struct TRouting : ::testing::Test {
    QTemporaryDir dir;
    void SetUp() override {
        SetAVLibSearch({});
        ASSERT_FALSE(LoadAVLibraries()) << "the FFmpeg libraries are not installed";
        AV.av_log_set_level(AV_LOG_QUIET);
        // The front end reads the setting through this function, and TearDown removes it again.
        SetDisableMMFSource(ReadDisableMMF);
        disableMMF = 0;
        // A folder with a point in its name, for the case where that point must not count as an
        // extension.
        QDir(dir.path()).mkdir("album.v2");
    }
    void TearDown() override { SetDisableMMFSource(nullptr); }
    QByteArray Garbage(const char* name) {
        WriteFile(dir.filePath(name), QByteArray(4000, 'z'));
        return QFile::encodeName(dir.filePath(name));
    }
};

} // namespace

TEST_F(TRouting, ReaderByExtensionAndSetting) {
    // Read from the table: .wav goes to wave, in any case of letters and with any setting. mp3,
    // wma and asf go to wmf even with MMF disabled, else to none. flac goes to mmf unless it is
    // disabled. Other and missing extensions go to mmf when it exists, else to none. Only the last
    // extension counts.
    struct Case {
        const char* name;
        bool mmfPresent;
        int disable;
        bool wmfPresent;
        const char* reader;
    } cases[] = {
        {"Song.WAV", true, 0, true, "wave"},
        {"song.wav", false, 1, false, "wave"},
        {"track.flac", true, 0, true, "mmf"},
        {"track.flac", true, 1, true, "none"},
        {"track.mp3", false, 0, true, "wmf"},
        {"TRACK.Mp3", true, 1, true, "wmf"},
        {"track.wma", false, 0, true, "wmf"},
        {"track.asf", false, 0, true, "wmf"},
        {"track.mp3", false, 0, false, "none"},
        {"track.ogg", false, 0, true, "none"},
        {"notes.txt", true, 0, true, "mmf"},
        {"noextension", true, 0, true, "mmf"},
        {"noextension", false, 0, true, "none"},
        {"trailing.", true, 0, true, "mmf"},
        {"trailing.", false, 0, true, "none"},
        {"album.v2/track", false, 0, true, "none"}, // a point in the folder is no extension
        {"track.mp3.wav", true, 0, true, "wave"},
    };
    for (bool detailsOnly : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (detailsOnly ? " details" : " decode"));
            TAudioInfoData front;
            ASSERT_NE(front.WaveReader, nullptr);
            if (!c.mmfPresent) front.MmfReader.reset();
            if (!c.wmfPresent) front.WmfReader.reset();
            disableMMF = c.disable;
            EXPECT_EQ(Route(front, Garbage(c.name), detailsOnly), c.reader);
        }
}

TEST_F(TRouting, NoDecoderLeavesTheRecordAlone) {
    TAudioInfoData front;
    // With no MMF reader an .ogg file has no reader at all, so the front end throws before it
    // touches the record.
    front.MmfReader.reset();
    TAudioStreamInfo info;
    info.SampleRate = 1234;
    try {
        front.GetInfoData(&info, Garbage("a.ogg"), false);
        FAIL();
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.SourceFile, "AudioInfoData");
        EXPECT_EQ(e.Line, 68);
        EXPECT_EQ(e.FunctionName, "GetInfoData");
        EXPECT_EQ(e.Level, 32);
        EXPECT_EQ(e.ErrorCode, -1);
    }
    EXPECT_EQ(info.SampleRate, 1234);
}

TEST_F(TRouting, DetailsOnlyLeavesTheEngineFieldsAtZero) {
    const std::vector<std::int16_t> pcm = MakePcm(44100, 2, 1000, 16000);
    WriteFile(dir.filePath("a.wav"), WaveBytes(PcmWave(44100, 2, pcm)));
    TAudioInfoData front;
    TAudioStreamInfo info;
    front.GetInfoData(&info, QFile::encodeName(dir.filePath("a.wav")), true);
    EXPECT_EQ(info.DurationMs, 17000u);
    EXPECT_EQ(info.Incomplete, 0u);
    EXPECT_EQ(info.Fingerprint, TAudioFingerprint{});
    EXPECT_EQ(info.DurationAfterSilenceMs, 0u);
    // The same record again: the full read fills the fingerprint and the silence-trimmed duration,
    // which the details read left at zero.
    front.GetInfoData(&info, QFile::encodeName(dir.filePath("a.wav")), false);
    EXPECT_NE(info.Fingerprint, TAudioFingerprint{});
    EXPECT_EQ(info.DurationAfterSilenceMs, 16000u);
}

// A front end built while AV is empty has no MMF or WMF reader. Restoring AV afterwards does not
// add them, because the readers are chosen at construction.
TEST_F(TRouting, WithoutTheDecodingLibrariesOnlyWaveFilesAreRead) {
    // An empty table, as the loader leaves it when a library is missing.
    const TAVFunctions loaded = AV;
    AV = TAVFunctions{};
    TAudioInfoData front;
    AV = loaded;
    EXPECT_EQ(front.MmfReader, nullptr);
    EXPECT_EQ(front.WmfReader, nullptr);
    EXPECT_EQ(Route(front, Garbage("a.wav"), false), "wave");
    EXPECT_EQ(Route(front, Garbage("a.mp3"), false), "none");
    EXPECT_EQ(Route(front, Garbage("a.flac"), true), "none");
}
