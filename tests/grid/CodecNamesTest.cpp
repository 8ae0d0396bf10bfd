// Codec names: the table, its size, the installed header's names through the
// stored numbering, and a real HEVC clip.
#include "grid/CodecNames.h"
#include "decoding/AVLibraries.h"
#include "decoding/AVcodec.h"
#include "decoding/CodecIds.h"
#include "tests/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace nsScan;

TEST(CodecNames, Table) {
    struct TCase {
        std::int32_t id;
        const char* name;
        bool found;
    };
    // Ids the table names, among them 0 with found false, and ids in the gaps between named
    // ranges, which give an empty name.
    const TCase cases[] = {
        {174, "HEVC", true},
        {28, "H264", true},
        {17, "DIVX 3", true},
        {0x15001, "MP3", true},
        {0x15020, "VOXWARE", true},
        {0x18000, "FIRST_UNKNOWN", true},
        {0x20000, "MPEG2TS", true},
        {0x10000, "PCM_S16LE", true},
        {0x17000, "DVD_SUBTITLE", true},
        {1, "MPEG1", true},
        {132, "FLASH", true},
        {0, "NONE", false},
        {3, "", false},
        {193, "", false},
        {0x8011, "", false},
        {0x1001F, "", false},
        {0x1101F, "", false},
        {0x11808, "", false},
        {0x12002, "", false},
        {0x13002, "", false},
        {0x14004, "", false},
        {0x14801, "", false},
        {0x15044, "", false},
        {0x1580D, "", false},
        {0x17009, "", false},
        {0x1780F, "", false},
        {0x18001, "", false},
        {0x18808, "", false},
        {0x19001, "", false},
        {0x20002, "", false},
        {0x21002, "", false},
        {-1, "", false},
    };
    for (const TCase& c : cases) {
        // found starts at the opposite of the expected value, so the check shows that
        // CodecIdToName wrote it.
        bool found = !c.found;
        EXPECT_EQ(CodecIdToName(c.id, &found), QString::fromLatin1(c.name)) << c.id;
        EXPECT_EQ(found, c.found) << c.id;
        // With no found pointer the name must still be the same.
        EXPECT_EQ(CodecIdToName(c.id), QString::fromLatin1(c.name)) << c.id; // no found pointer
    }
    int named = 0;
    // Id 0 gives "NONE" with found false, yet its name is not empty, so it is counted among the
    // 407.
    for (std::int32_t id = -16; id < 0x22000; ++id)
        named += CodecIdToName(id).isEmpty() ? 0 : 1;
    EXPECT_EQ(named, 407);
    EXPECT_EQ(CodecNameCount(), 407);
}

namespace {

// The installed header's enumerators: value -> names (some values have two).
std::map<int, QSet<QString>> InstalledEnumerators() {
    std::map<int, QSet<QString>> names;
    // The first header that opens is parsed and the loop breaks. If neither opens, the map stays
    // empty and the caller skips.
    for (const char* path :
         {"/usr/include/x86_64-linux-gnu/libavcodec/codec_id.h", "/usr/include/libavcodec/codec_id.h"}) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        QString text = QString::fromLatin1(file.readAll());
        // Keeps the text from "enum AVCodecID {" up to the first line that begins with "};".
        text = text.mid(text.indexOf("enum AVCodecID {"));
        text = text.left(text.indexOf("\n};"));
        text.remove(QRegularExpression("/\\*.*?\\*/", QRegularExpression::DotMatchesEverythingOption));
        text.remove(QRegularExpression("//[^\n]*"));
        // Drops preprocessor lines but keeps the enumerators between them, so those under every
        // conditional branch are counted.
        text.remove(QRegularExpression("\n#[^\n]*"));
        int value = -1;
        const QRegularExpression entry("AV_CODEC_ID_(\\w+)(?:\\s*=\\s*(\\w+))?");
        for (const QString& part : text.mid(text.indexOf('{') + 1).split(',')) {
            const auto m = entry.match(part.trimmed());
            if (!m.hasMatch()) continue;
            // With no explicit value, an enumerator is one more than the previous one; the value
            // starts at -1, so the first implicit enumerator is 0. Base 0 lets toInt read both hex
            // with a 0x prefix and decimal. A value that is not a number reads as 0.
            value = m.captured(2).isEmpty() ? value + 1 : m.captured(2).toInt(nullptr, 0);
            // Equal values gather under one key, which is how a value comes to have two names.
            names[value] << m.captured(1);
        }
        break;
    }
    return names;
}

} // namespace

// Every library id that the stored numbering maps gets its enumerator's name back.
TEST(CodecNames, InstalledHeaderNamesThroughStoredIds) {
    const auto enumerators = InstalledEnumerators();
    if (enumerators.empty()) GTEST_SKIP() << "libavcodec/codec_id.h is not installed";
    // The 18 library names whose stored name differs; values that carry one of them are left out
    // of the check.
    const QSet<QString> renamed = {
        "MPEG1VIDEO", "MPEG2VIDEO",      "RAWVIDEO",        "MSMPEG4V1",   "MSMPEG4V2", "MSMPEG4V3",
        "DVVIDEO",    "INTERPLAY_VIDEO", "MSVIDEO1",        "TRUEMOTION1", "VMDVIDEO",  "MMVIDEO",
        "SMACKVIDEO", "DSICINVIDEO",     "TIERTEXSEQVIDEO", "FLASHSV2",    "BMV_VIDEO", "HNM4_VIDEO"};
    int checked = 0;
    for (const auto& [value, names] : enumerators) {
        const std::int32_t stored = StoredCodecId(value);
        // StoredCodecId returns 0 for a library value it does not map. Only value 0 is really
        // mapped to 0.
        if (stored == 0 && value != 0) continue;
        if (names.intersects(renamed)) continue;
        EXPECT_TRUE(names.contains(CodecIdToName(stored)))
            << value << " " << CodecIdToName(stored).toStdString();
        ++checked;
    }
    // The 406 mapped values minus the 18 renamed ones, 388 in all.
    EXPECT_EQ(checked, 406 - 18);
}

// A clip coded in HEVC by Debian's ffmpeg reads back as "HEVC".
TEST(CodecNames, HevcClip) {
    const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
    if (ffmpeg.isEmpty()) GTEST_SKIP() << "the ffmpeg tool is not installed";
    TTestLog log;
    if (!AVLibrariesReady()) {
        // A false return from LoadAVLibraries is read here as the libraries having loaded.
        ASSERT_FALSE(LoadAVLibraries()) << "the video libraries are missing";
    }
    QTemporaryDir dir;
    const QString clip = dir.filePath("clip.mp4");
    QProcess p;
    // Makes a one-second, 64 by 64, 10 frames per second test pattern coded with libx265, printing
    // only errors.
    p.start(ffmpeg,
            {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10", "-t",
             "1", "-c:v", "libx265", "-x265-params", "log-level=error", clip});
    ASSERT_TRUE(p.waitForFinished(60000));
    // A nonzero exit is read as no HEVC encoder being present, and the test is skipped.
    if (p.exitCode() != 0) GTEST_SKIP() << "ffmpeg has no HEVC encoder";
    TAVcodec reader{true};
    TFrameMaps maps;
    TVideoStreamInfo info;
    ASSERT_EQ(reader.ProcessVideo(QFile::encodeName(clip), &maps, &info, true), pvrDone);
    bool found = false;
    // The stream's CodecId must be a table entry named "HEVC", not a fallback.
    EXPECT_EQ(CodecIdToName(info.CodecId, &found), "HEVC");
    EXPECT_TRUE(found);
}
