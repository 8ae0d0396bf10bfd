// The headless harness on small trees: its groups, its refusals, and a scan
// killed in the middle followed by a second scan on the same database.
#include "scan/control/ScanHarness.h"

#include "database/Dblitedesc.h"
#include "scan/model/ScanItem.h"
#include "tests/TestSupport.h"
#include "tests/scan/analysers/AudioSoundSupport.h"
#include "tests/scan/control/HarnessTestSupport.h"
#include "tests/support/FfmpegTool.h"
#include "tests/support/HarnessJson.h"
#include "tests/support/LocalFolder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <unistd.h>

using namespace nsScan;

namespace {

// These environment variables hand the database and tree paths to the child process started by
// KilledInTheMiddle.
constexpr char kChildDb[] = "CORVINA_HARNESS_CHILD_DB";
constexpr char kChildTree[] = "CORVINA_HARNESS_CHILD_TREE";

void WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Takes the low byte of each draw, so the shared generator advances one step per byte.
QByteArray Random(std::mt19937& rng, int size) {
    QByteArray b(size, 0);
    for (char& c : b)
        c = static_cast<char>(rng() & 0xFF);
    return b;
}

// Each Run clears both streams first, so out and err hold only the last run. Value returns the
// text after "name: " on the first line that starts with it, or an empty string when no line does.
struct THarness {
    QString out, err;
    int Run(const QStringList& args, TScanView* view = nullptr) {
        out.clear();
        err.clear();
        QTextStream o(&out), e(&err);
        return RunScanHarness(args, o, e, view);
    }
    QString Value(const QString& name) const {
        for (const QString& line : out.split('\n'))
            if (line.startsWith(name + ": ")) return line.mid(name.size() + 2);
        return {};
    }
};

// A tree of pairs and lone files of the same sizes, and files equal in their head only.
void MakeTree(const QString& root, int pairs, int size) {
    // Seed 7 makes the same tree each time. Pair i has size + i bytes, so no two pairs share a
    // size. Each decoy has its pair's size and differs only in its last byte, flipped with 0x55.
    // With 400 pairs this gives 1200 files and 400 groups.
    std::mt19937 rng(7);
    for (int i = 0; i < pairs; ++i) {
        const QByteArray data = Random(rng, size + i);
        WriteFile(root + "/a/p" + QString::number(i), data);
        WriteFile(root + "/b/p" + QString::number(i), data);
        QByteArray decoy = data;
        decoy[decoy.size() - 1] = static_cast<char>(decoy[decoy.size() - 1] ^ 0x55);
        WriteFile(root + "/c/d" + QString::number(i), decoy);
    }
}

} // namespace

TEST(ScanHarness, FindsTheCopiesOfASmallTree) {
    TTestLog log;
    QTemporaryDir dir;
    const QString root = dir.path() + "/tree";
    WriteFile(root + "/x/one.txt", "same text\n");
    WriteFile(root + "/y/two.txt", "same text\n");
    WriteFile(root + "/y/.hidden", "same text\n");
    WriteFile(root + "/y/other.txt", "other txt\n"); // same size, other contents
    WriteFile(root + "/z/empty1", "");
    WriteFile(root + "/z/empty2", "");
    WriteFile(root + "/z/big1", QByteArray(100000, 'b'));
    WriteFile(root + "/z/big2", QByteArray(100000, 'b'));
    THarness h;
    ASSERT_EQ(h.Run({"--crc", "--json", dir.path() + "/g.json", root}), 0) << h.err.toStdString();
    // Of the 8 files, the 2 empty ones are dropped, which leaves 6; .hidden is among them.
    EXPECT_EQ(h.Value("files_identified"), "6"); // empty files left out
    // Three files hold "same text\n" and two are big, so 3 + 2 = 5 files in 2 groups. other.txt
    // has the same 10 bytes of length but other contents, so it stays alone.
    EXPECT_EQ(h.Value("groups"), "2");
    EXPECT_EQ(h.Value("files_in_groups"), "5");
    for (const char* name : {"identify_s", "analyse_s", "total_s", "max_rss_mib"})
        EXPECT_FALSE(h.Value(name).isEmpty()) << name;
    const std::set<std::vector<QString>> expected = {
        {root + "/x/one.txt", root + "/y/.hidden", root + "/y/two.txt"},
        {root + "/z/big1", root + "/z/big2"},
    };
    EXPECT_EQ(HarnessGroups(dir.path() + "/g.json"), expected);

    // The sizes alone: the same-size text joins too.
    ASSERT_EQ(h.Run({"--same", "size", "--json", dir.path() + "/s.json", root}), 0);
    // Comparing by size alone, the four 10-byte files and the two big ones make 6.
    EXPECT_EQ(h.Value("files_in_groups"), "6");
}

TEST(ScanHarness, RefusesWhatItCannotRun) {
    TTestLog log;
    THarness h;
    const std::vector<QStringList> refused = {
        {"/tmp"},                          // nothing to compare
        {"--crc"},                         // no path
        {"--mode", "similar", "/tmp"},     // no media
        {"--same", "colour", "/tmp"},      // unknown property
        {"--level", "9", "--crc", "/tmp"}, // out of range
    };
    // Each refusal must exit with code 2, write an error, and print nothing on the output stream.
    for (const QStringList& args : refused) {
        EXPECT_EQ(h.Run(args), 2) << args.join(' ').toStdString();
        EXPECT_FALSE(h.err.isEmpty());
        EXPECT_TRUE(h.out.isEmpty());
    }
}

// Videos below the identical level: a copy at another size joins unless equal dimensions are asked for.
TEST(ScanHarness, FindsSimilarVideos) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg tool";
    TTestLog log;
    QTemporaryDir dir;
    const QString root = dir.path() + "/videos";
    QDir().mkpath(root);
    ASSERT_TRUE(MakeSimilarClips(root));
    // The mandelbrot clip is unrelated to the others and must stay out of the group.
    ASSERT_TRUE(RunFfmpeg(LavfiInput("mandelbrot=size=160x120:rate=25") + QStringList{"-t", "15"} + X264() +
                          QStringList{"-b:v", "1M", root + "/other.mp4"}));
    THarness h;
    const QStringList similar = {"--mode", "similar", "--media", "videos", "--level", "3"};
    ASSERT_EQ(h.Run(similar + QStringList{"--json", dir.path() + "/v.json", root}), 0) << h.err.toStdString();
    EXPECT_EQ(HarnessGroups(dir.path() + "/v.json"),
              (std::set<std::vector<QString>>{{root + "/clip.mp4", root + "/small.mp4"}}));
    // With equal dimensions required, clip and small no longer join, which leaves no group.
    ASSERT_EQ(h.Run(similar + QStringList{"--video-same-dimension", root}), 0) << h.err.toStdString();
    EXPECT_EQ(h.Value("groups"), "0");
}

// Run only as the child of KilledInTheMiddle.
TEST(ScanHarness, DISABLED_Child) {
    const QString db = qEnvironmentVariable(kChildDb);
    const QString tree = qEnvironmentVariable(kChildTree);
    // Without the variable, as in an ordinary test run, the child test does nothing.
    if (db.isEmpty()) GTEST_SKIP();
    TFirstGroupsView view;
    THarness h;
    h.Run({"--crc", "--threads", "2", "--db", db, tree}, &view);
}

TEST(ScanHarness, KilledInTheMiddle) {
    TTestLog log;
    // Local, so that the killed child leaves no file to a closer of its own that the database waits for.
    const TLocalFolder dir;
    const QString tree = dir.path() + "/tree";
    // 400 pairs of 64 KiB files give the child enough work to be killed while it is still
    // scanning.
    MakeTree(tree, 400, 64 * 1024);
    const QString db = dir.path() + "/db";

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildDb, db);
    env.insert(kChildTree, tree);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=ScanHarness.DISABLED_Child", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray said;
    // Output is read in 10 ms steps for up to 60 s, until "GROUPS" appears or the child exits. The
    // assert that follows fails when the child exited without printing it.
    ASSERT_TRUE(PumpUntil(
        [&] {
            child.waitForReadyRead(10);
            said += child.readAllStandardOutput();
            return said.contains("GROUPS") || child.state() == QProcess::NotRunning;
        },
        60000));
    ASSERT_TRUE(said.contains("GROUPS")) << said.toStdString();
    child.kill();
    ASSERT_TRUE(child.waitForFinished());

    {
        // The database opens and no row of the tree stays locked.
        TDBLiteDesc desc;
        // This opens the database the killed child left behind, without any shutdown of its own.
        desc.DefineTables(db + "/DB");
        ASSERT_EQ(desc.OpenOrCreateDB(), 0);
        desc.TF->RegisterThread();
        int rows = 0;
        for (const char* sub : {"a", "b", "c"}) {
            for (const QString& name : QDir(tree + "/" + sub).entryList(QDir::Files)) {
                const QString path = tree + "/" + sub + "/" + name;
                std::uint8_t* row = nullptr;
                {
                    // The read guard covers only the lookup and is released before LockRow is
                    // called.
                    TDBReadGuard guard(desc.TF->Lock);
                    row = desc.TF->FindRow(TFColumn::Key, FileKeyOfPath(path, false));
                }
                // Files the child never recorded are skipped, but at least one row must be found.
                if (!row) continue;
                ++rows;
                const std::uint64_t id = desc.TF->File->RowIdOf(row);
                // A failure names the path whose row could not be locked.
                ASSERT_TRUE(desc.TF->LockRow(id, -1)) << path.toStdString();
                desc.TF->UnlockRow(id, false);
            }
        }
        EXPECT_GT(rows, 0);
        desc.TF->UnregisterThread();
    }

    THarness h;
    // A scan reusing the child's database must give the same groups as a fresh scan without one:
    // 400 groups, one per pair, with the decoys alone.
    ASSERT_EQ(h.Run({"--crc", "--db", db, "--json", dir.path() + "/after.json", tree}), 0)
        << h.err.toStdString();
    ASSERT_EQ(h.Run({"--crc", "--json", dir.path() + "/fresh.json", tree}), 0);
    const auto fresh = HarnessGroups(dir.path() + "/fresh.json");
    EXPECT_EQ(fresh.size(), 400u);
    EXPECT_EQ(HarnessGroups(dir.path() + "/after.json"), fresh);
}

// Similar audio: a tune, a quieter copy and one with silence in front form a
// group; another tune stays alone, and a file too short is logged and left out.
TEST(ScanHarness, GroupsSimilarAudio) {
    using namespace audiosound;
    TTestLog log;
    QTemporaryDir dir;
    const QString root = dir.path() + "/music";
    WriteFile(root + "/a/tune.wav", Wave(Play(kTune, 20)));
    WriteFile(root + "/b/quiet.wav", Wave(Play(kTune, 20, 0, 0.5)));
    WriteFile(root + "/b/late.wav", Wave(Play(kTune, 20, 1500)));
    WriteFile(root + "/c/other.wav", Wave(Play(kOtherTune, 20)));
    WriteFile(root + "/c/short.wav", Wave(Play(kTune, 10)));
    THarness h;
    ASSERT_EQ(h.Run({"--mode", "similar", "--media", "audio", "--json", dir.path() + "/g.json", root}), 0)
        << h.err.toStdString();
    // All five files are identified, including the short one.
    EXPECT_EQ(h.Value("files_identified"), "5");
    EXPECT_EQ(h.Value("groups"), "1");
    const std::set<std::vector<QString>> expected = {
        {root + "/a/tune.wav", root + "/b/late.wav", root + "/b/quiet.wav"}};
    EXPECT_EQ(HarnessGroups(dir.path() + "/g.json"), expected);
    // The short file, and only that file, must produce the duration message exactly once.
    EXPECT_EQ(log.Entries().filter("Audio stream duration too short.").size(), 1);
}
