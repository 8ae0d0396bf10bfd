// The video pool and its workers: a fake reader, then clips made by the ffmpeg tool.
#include "scan/analysers/ScanFileVideo.h"

#include "VideoAnalyserTestSupport.h"
#include "decoding/AVLibraries.h"
#include "tests/scan/analysers/AnalyserTestSupport.h"
#include "tests/support/FfmpegTool.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>

namespace {

using namespace analysertest;
using videotest::RandomScenes;
using videotest::SceneVideo;
using videotest::TFakeVideo;

// A reader that serves the fake videos of a shared table; one per worker.
class TSharedFakeReader : public TVideoFrameReader {
public:
    // Entered and Aborted are shared by every reader of one fixture. When Entered is null the
    // reader only forwards to the table, so the latches matter just for the stop test.
    TSharedFakeReader(videotest::TFakeReader& table, std::latch* entered, std::latch* aborted)
        : Table(table), Entered(entered), Aborted(aborted) {}
    // With latches set, the call counts Entered down, blocks until SetAbort releases Aborted,
    // counts itself in Table.Calls and returns pvrAborted without asking the table. Otherwise the
    // table's answer is returned as it is.
    TProcessVideoResult ProcessVideo(const TScanItem& item, TVideoStreamInfo* info, bool infoOnly) override {
        if (Entered) {
            Entered->count_down();
            Aborted->wait();
            ++Table.Calls;
            return pvrAborted;
        }
        return Table.ProcessVideo(item, info, infoOnly);
    }
    // AbortSet makes this reader count Aborted down at most once, however often the pool calls
    // SetAbort. The stop test's latch has a count of 1.
    void SetAbort() override {
        if (Aborted && !AbortSet) Aborted->count_down();
        AbortSet = true;
    }

    // Held by reference, so one table and its Calls counter serve every worker's reader.
    videotest::TFakeReader& Table;
    std::latch* Entered;
    std::latch* Aborted;
    bool AbortSet = false;
};

// The base supplies the database folder and desc. Members are built in declaration order, so the
// log exists before the host and pool are made.
struct TVideoRunFixture : TDBFolder {
    TTestLog log;
    TTestHost host;
    std::unique_ptr<TScanFileVideo> pool;
    videotest::TFakeReader table;

    // The host is given the worker count and the criteria. The calling thread is registered with
    // the TVSH table before the pool exists, and the single device gets as many workers as the
    // host has threads.
    explicit TVideoRunFixture(int threads, int level = 3)
        : host(Env(), WithThreads(threads), CriteriaOf(level)) {
        desc->TVSH->RegisterThread();
        pool = std::make_unique<TScanFileVideo>(&host);
        pool->AddDevice("0-/disk", threads);
    }
    // The pool goes first, so it is torn down while this thread is still registered with the TVSH
    // table.
    ~TVideoRunFixture() {
        pool.reset();
        desc->TVSH->UnregisterThread();
    }
    // Only the search for similar videos is on, at the given sensitivity. Every other criterion
    // stays zero.
    static TScanCriteria CriteriaOf(int level) {
        TScanCriteria c{};
        c.SimilarFiles = 1;
        c.Videos = 1;
        c.Sensibility = level;
        return c;
    }
    // Each worker's reader comes from this factory, all over the same table. Passing the latches
    // switches the readers to the blocking abort path.
    void UseFakeReaders(std::latch* entered = nullptr, std::latch* aborted = nullptr) {
        pool->ReaderFactory = [this, entered, aborted] {
            return std::make_unique<TSharedFakeReader>(table, entered, aborted);
        };
    }
    // The file on disk holds only placeholder text. What the reader reports comes from the table
    // entry stored under the same name.
    TScanItem* AddFake(const QByteArray& name, const TFakeVideo& video) {
        table.Videos[name] = video;
        return pool->AddItem(0, Write(name, "video"));
    }
    void Run() {
        pool->StartScan();
        WaitForEnd();
    }
    // The end's report follows the state; both are there afterwards.
    void WaitForEnd() {
        // Waits up to 60000 ms for a psEnded report, pumping events meanwhile.
        ASSERT_TRUE(PumpUntil([&] { return host.CountReports(psEnded) > 0; }, 60000));
    }
    std::vector<std::vector<QString>> Groups() { return GroupNames(*pool); }
    // Only the frame rows are returned; the link count is dropped.
    std::uint32_t FrameRowCount() {
        std::uint32_t rows = 0, links = 0;
        desc->TVSH->CountRows(rows, links);
        return rows;
    }
};

using TNames = std::vector<std::vector<QString>>;

// True when any log entry contains the text as a substring.
bool LogHas(const TVideoRunFixture& f, const QString& text) {
    const QStringList entries = f.log.Entries();
    return std::any_of(entries.begin(), entries.end(), [&](const QString& e) { return e.contains(text); });
}

// Three workers share five files: three copies, one different video and one the reader fails.
TEST(ScanFileVideo, WorkersGroupTheCopiesAndSkipWhatCannotBeRead) {
    TVideoRunFixture f(3);
    f.UseFakeReaders();
    const auto scenes = RandomScenes(120, 3);
    f.AddFake("a.mp4", SceneVideo(scenes, 60000));
    f.AddFake("b.mp4", SceneVideo(scenes, 60000));
    f.AddFake("c.mp4", SceneVideo(scenes, 60000));
    f.AddFake("other.mp4", SceneVideo(RandomScenes(120, 4), 60000));
    TFakeVideo broken = SceneVideo(scenes, 60000);
    broken.Result = pvrFailed;
    f.AddFake("broken.mp4", broken);
    f.Run();

    EXPECT_EQ(f.Groups(), (TNames{{"a.mp4", "b.mp4", "c.mp4"}}));
    // Each file is read exactly once, and only the four readable videos store frames. The broken
    // file is logged with its name, and the end is reported once.
    EXPECT_EQ(f.table.Calls, 5);
    EXPECT_EQ(f.FrameRowCount(), 4 * SceneVideo(scenes, 60000).Frames.size());
    EXPECT_TRUE(LogHas(f, "Cannot process this file"));
    EXPECT_TRUE(LogHas(f, "broken.mp4"));
    EXPECT_EQ(f.host.CountReports(psEnded), 1);
}

// With one worker, the first read blocks until Stop reaches the reader's SetAbort. No later file
// is read, nothing is stored, no group forms, and the aborted file is logged as unprocessable.
TEST(ScanFileVideo, StopAbortsTheDecodeInProgress) {
    TVideoRunFixture f(1);
    std::latch entered(1), aborted(1);
    f.UseFakeReaders(&entered, &aborted);
    const auto scenes = RandomScenes(120, 3);
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
        f.AddFake(name, SceneVideo(scenes, 60000));
    f.pool->StartScan();
    entered.wait();
    f.pool->Stop();
    f.WaitForEnd();

    EXPECT_EQ(f.table.Calls, 1);
    EXPECT_EQ(f.FrameRowCount(), 0u);
    EXPECT_TRUE(f.Groups().empty());
    EXPECT_TRUE(LogHas(f, "Cannot process this file"));
}

// A video whose file changed after its analysis leaves its group before the
// hand-over: logged, its row and frames gone; the rest of its group and the other group stay.
TEST(ScanFileVideo, AFileChangedBeforeTheHandOverLeavesItsGroup) {
    // b is touched before the first recheck. Its row and frames go, so the frame rows left are
    // those of a, c, d and e.
    TVideoRunFixture f(2);
    f.UseFakeReaders();
    const TFakeVideo clip = SceneVideo(RandomScenes(120, 3), 60000),
                     other = SceneVideo(RandomScenes(120, 4), 60000);
    TScanItem* changed = nullptr;
    TScanItem* kept = nullptr;
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
        TScanItem* item = f.AddFake(name, clip);
        if (name[0] == 'b') changed = item;
        if (name[0] == 'a') kept = item;
    }
    f.AddFake("d.mp4", other);
    f.AddFake("e.mp4", other);
    const QByteArray path = GetFilePath(changed->File);
    const TDBLiteKey256 key = changed->File.FileKey(), keptKey = kept->File.FileKey();
    const auto looks = TouchBeforeFirstRecheck(*f.pool, {path});
    f.Run();
    EXPECT_EQ(f.Groups(), (TNames{{"a.mp4", "c.mp4"}, {"d.mp4", "e.mp4"}}));
    EXPECT_GE(looks->load(), 1);
    ExpectLeftItsGroup(f, f.log.Entries(), path, key, keptKey, &TDBTFRow::InfoSet);
    EXPECT_EQ(f.FrameRowCount(), 2 * clip.Frames.size() + 2 * other.Frames.size());
}

// An unlock that fails after a video is stored is logged; the worker goes on.
TEST(ScanFileVideo, AFailingUnlockIsLoggedAndTheWorkerGoesOn) {
    // Each fault runs in a fresh fixture, and SCOPED_TRACE names it in any failure.
    for (const TUnlockFault& fault : UnlockFaults()) {
        SCOPED_TRACE(fault.name);
        TVideoRunFixture f(2);
        FailFirstUnlockOfAFilledRow(f, fault.raise);
        f.UseFakeReaders();
        const auto scenes = RandomScenes(120, 3);
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"})
            f.AddFake(name, SceneVideo(scenes, 60000));
        f.Run();
        EXPECT_EQ(f.Groups(), (TNames{{"a.mp4", "b.mp4", "c.mp4", "d.mp4"}}));
        EXPECT_TRUE(HasEntry(f.log.Entries(), fault.entry)) << f.log.Entries().join("\n").toStdString();
    }
}

// ---- clips made by the ffmpeg tool ----

TEST(ScanFileVideo, ReencodedScaledAndCutCopiesOfAClipFormOneGroup) {
    // The test is skipped when the tool is missing or LoadAVLibraries returns nonzero. It runs two
    // workers at sensitivity 2.
    if (!HaveFfmpeg() || LoadAVLibraries()) GTEST_SKIP() << "no ffmpeg tool or libraries";
    TVideoRunFixture f(2, 2);
    const QString dir = QFile::decodeName(f.Folder());
    const QString source = "testsrc2=size=320x240:rate=25:duration=20";
    // A 20 s test pattern at 1500k is the source. It is re-encoded at 150k, scaled to 160x120, and
    // cut by seeking 3 s into the input. A different 20 s pattern is made for contrast.
    ASSERT_TRUE(RunFfmpeg(LavfiInput(source) + X264() + QStringList{"-b:v", "1500k", dir + "/clip.mp4"}));
    ASSERT_TRUE(RunFfmpeg(QStringList{"-i", dir + "/clip.mp4"} + X264() +
                          QStringList{"-b:v", "150k", dir + "/low.mp4"}));
    ASSERT_TRUE(RunFfmpeg(QStringList{"-i", dir + "/clip.mp4", "-vf", "scale=160:120"} + X264() +
                          QStringList{dir + "/half.mp4"}));
    ASSERT_TRUE(
        RunFfmpeg(QStringList{"-ss", "3", "-i", dir + "/clip.mp4"} + X264() + QStringList{dir + "/cut.mp4"}));
    ASSERT_TRUE(RunFfmpeg(LavfiInput("mandelbrot=size=320x240:rate=25") + QStringList{"-t", "20"} + X264() +
                          QStringList{dir + "/other.mp4"}));
    // The clips are listed directly, with their sizes read from disk, since they were made by
    // ffmpeg rather than by Write.
    for (const char* name : {"clip.mp4", "low.mp4", "half.mp4", "cut.mp4", "other.mp4"}) {
        TFoundFile found;
        found.Folder = f.Folder();
        found.Name = name;
        found.FindSize = found.Size = static_cast<std::uint64_t>(QFileInfo(dir + "/" + name).size());
        found.LastWriteTime = 133000000000000000ull;
        f.pool->AddItem(0, found);
    }
    f.Run();
    EXPECT_EQ(f.Groups(), (TNames{{"clip.mp4", "cut.mp4", "half.mp4", "low.mp4"}}));
}

} // namespace
