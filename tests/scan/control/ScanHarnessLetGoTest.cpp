// A stop while the tests' volume holds a read or a look of one of the scan's files, at each stage a scan
// reads files: the worker in that read is let go, the scan ends as stopped within the bound, and what
// the worker had found before stays on the page; once the volume answers, the worker only unwinds. A stop
// that finds the worker between two files of a run leaves every file of that run not analysed.
#include "scan/analysers/AnalyserPool.h"
#include "scan/control/ScanHarness.h"

#include "database/Dblitedesc.h"
#include "tests/TestSupport.h"
#include "tests/scan/analysers/AudioSoundSupport.h"
#include "tests/scan/control/HarnessTestSupport.h"
#include "tests/support/FfmpegTool.h"
#include "tests/support/LinkVolume.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>
#include <set>
#include <unistd.h>

using namespace nsScan;

namespace {

constexpr int kHoldMs = 30000; // the volume fails what it holds then: a scan that waits fails the test
constexpr int kBoundMs = 5000;
constexpr int kLateMs = 8000; // a slow share's reads: well past the stop's wait for the workers

void WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// The groups and counters the page was given, and the names of the new groups' members as they came.
class TPageCount : public TScanView {
public:
    void TakeGroups(std::unique_ptr<TGroupsUpdate> update, std::int32_t duplicates, std::int64_t) override {
        Groups += static_cast<int>(update->NewGroups.size());
        Duplicates = duplicates;
        for (const TGroupItems* group : update->NewGroups) {
            QStringList names;
            for (const TScanItem* member : group->Items)
                names << member->File.Name;
            names.sort();
            Members << names.join(' ');
        }
    }
    int Groups = 0;
    std::int32_t Duplicates = 0;
    QStringList Members;
};

// Every pool's identification of sub-groups on or off; before the scan starts.
void SetSubGroups(TScanResult& scan, bool on) {
    for (int i = 0; i < kPoolCount; ++i)
        if (TGroupPool* pool = scan.GetScanFile(i)) pool->IdentifySubGroups = on ? 1 : 0;
}

// Items of the scan that point to a group that does not list them (one freed under them among those).
int ItemsAstray(TScanResult& scan) {
    int astray = 0;
    for (int i = 0; i < kPoolCount; ++i) {
        const TGroupPool* pool = scan.GetScanFile(i);
        if (!pool) continue;
        std::set<const TGroupItems*> groups;
        for (int g = 0; g < pool->Groups->Count(); ++g)
            groups.insert(pool->Groups->At(g));
        for (const auto& share : pool->Devices)
            for (const auto& item : share->Items)
                if (item && item->Group &&
                    (!groups.count(item->Group) || item->Group->IndexOf(item.get()) < 0))
                    ++astray;
    }
    return astray;
}

// What the volume does with the scan's reads or looks once the files are identified: holds them, or
// answers each read late and never stops answering.
enum class THold { Reads, Lookups, LateReads };
// How the scan is ended: its Stop, or the close of its page or window (a stop, then a bounded wait for
// the workers); or its Stop, after which the held read fails (the share's error) instead of answering; or
// its pause, the held read then answered, and its Stop once the worker waits at its next pause point: a
// stop that finds the worker in no read.
enum class TEnd { Stop, Close, StopThenFail, PauseThenStop };

// A scan stopped as soon as the volume holds one of its reads (or looks), and what it showed at its end
// and once the worker let go had ended.
struct THeldStop {
    int Exit = -1;
    QString Out, Err;
    qint64 StopTook = -1;
    TScanStatus Status = ssWaiting, StatusAfter = ssWaiting;
    int NotRead = -1, NotReadAfter = -1;
    std::int32_t FoldersNotRead = -1, NotAnalysed = -1;
    bool LetGo = false, WorkerEnded = false;
    std::int32_t Duplicates = -1, DuplicatesAfter = -1;
    int PageGroups = -1, PageGroupsAfter = -1;
    std::int32_t PageDuplicates = -1;
    QStringList PageMembers;
    int Astray = -1; // once the worker let go has ended
    QString Value(const QString& name) const {
        for (const QString& line : Out.split('\n'))
            if (line.startsWith(name + ": ")) return line.mid(name.size() + 2);
        return {};
    }
};

// The hold starts once the files are identified, so that the walk reads and looks freely; before it, the
// scan is given to prepare (when set).
THeldStop StopWhenHeld(TLinkVolume& volume, THold hold, const QStringList& args, TEnd end = TEnd::Stop,
                       const std::function<void(TScanResult&)>& prepare = {}) {
    THeldStop r;
    TPageCount page;
    QTimer poll;
    QElapsedTimer sinceStop;
    const auto held = [&] {
        return hold == THold::Reads     ? volume.HeldReads()
               : hold == THold::Lookups ? volume.HeldLookups()
                                        : volume.LateReads();
    };
    TScanHarnessHooks hooks;
    hooks.MakeView = [&](TScanResult& scan) {
        if (prepare) prepare(scan);
        if (hold == THold::Reads)
            volume.HoldReads();
        else if (hold == THold::Lookups)
            volume.HoldLookups();
        else
            volume.AnswerReadsLate(kLateMs);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (held() == 0) return;
            if (end == TEnd::PauseThenStop) {
                if (scan.GetStatus() == ssRun) {
                    scan.sbPauseClick();
                    volume.ReleaseHeld();
                }
                if (scan.GetStatus() != ssPause) return;
            }
            poll.stop();
            sinceStop.start();
            if (end != TEnd::Close) {
                scan.sbStopClick();
                return;
            }
            scan.Stop();
            scan.EndWorkers(std::chrono::steady_clock::now() + std::chrono::milliseconds(kLetGoAfterMs));
        });
        poll.start(5);
    };
    hooks.AfterEnd = [&](TScanResult& scan) {
        r.StopTook = sinceStop.isValid() ? sinceStop.elapsed() : -1;
        r.Status = scan.GetStatus();
        r.NotRead = scan.FilesNotRead.load();
        r.FoldersNotRead = scan.FoldersNotRead.load();
        r.NotAnalysed = scan.FilesNotAnalyzed();
        r.LetGo = scan.WorkersLetGo();
        std::int64_t volumeBytes = 0;
        scan.GetDuplicates(r.Duplicates, volumeBytes);
        r.PageGroups = page.Groups;
        r.PageDuplicates = page.Duplicates;
        r.PageMembers = page.Members;
        if (end == TEnd::StopThenFail)
            volume.FailHeld();
        else
            volume.ReleaseHeld();
        QElapsedTimer clock;
        clock.start();
        while (scan.WorkersLetGo() && clock.elapsed() < kHoldMs)
            QThread::msleep(5);
        r.WorkerEnded = !scan.WorkersLetGo();
        PumpFor(100); // what the worker might still post
        r.StatusAfter = scan.GetStatus();
        r.NotReadAfter = scan.FilesNotRead.load();
        scan.GetDuplicates(r.DuplicatesAfter, volumeBytes);
        r.PageGroupsAfter = page.Groups;
        if (r.WorkerEnded) r.Astray = ItemsAstray(scan);
        return 0;
    };
    QTextStream o(&r.Out), e(&r.Err);
    r.Exit = RunScanHarness(args, o, e, &page, hooks);
    return r;
}

// A folder of the scan with the volume mounted at its "share"; the volume is backed by "backing".
struct TShareTree {
    TShareTree() : Root(Dir.path() + "/tree"), Share(Root + "/share"), Backing(Dir.path() + "/backing") {
        QDir().mkpath(Share);
        QDir().mkpath(Backing);
    }
    void Mount() {
        Volume = std::make_unique<TLinkVolume>(QFile::encodeName(Share), QFile::encodeName(Backing));
        if (Volume->Mounted()) Volume->Watchdog(kHoldMs);
    }
    QString Db() const { return Dir.path() + "/db"; }
    QTemporaryDir Dir;
    const QString Root, Share, Backing;
    std::unique_ptr<TLinkVolume> Volume;
};

// Rows of the tables that a scan on db wrote.
int TfRows(const QString& db) {
    TDBLiteDesc desc;
    desc.DefineTables(db + "/DB");
    if (desc.OpenOrCreateDB() != 0) return -1;
    desc.TF->RegisterThread();
    std::uint32_t rows = 0, links = 0;
    {
        TDBReadGuard guard(desc.TF->Lock);
        desc.TF->CountRows(rows, links);
    }
    desc.TF->UnregisterThread();
    return static_cast<int>(rows);
}

void ExpectStoppedWithTheFileNotRead(const THeldStop& r, const TShareTree& tree) {
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_GE(r.StopTook, 0) << "the volume held nothing";
    EXPECT_LE(r.StopTook, kBoundMs) << "the stop waited on the volume";
    EXPECT_EQ(r.Status, ssAborted);
    EXPECT_EQ(r.NotRead, 1);
    EXPECT_EQ(r.FoldersNotRead, 0) << "the folder of the file let go answered its walk";
    EXPECT_TRUE(r.LetGo);
    EXPECT_TRUE(r.WorkerEnded);
    EXPECT_EQ(r.StatusAfter, ssAborted);
    EXPECT_EQ(r.NotReadAfter, r.NotRead) << "the worker let go counted its file again";
    EXPECT_EQ(r.DuplicatesAfter, r.Duplicates) << "the worker let go changed the counters";
    EXPECT_EQ(r.PageGroupsAfter, r.PageGroups) << "the worker let go sent groups";
    EXPECT_FALSE(tree.Volume->FailedByWatchdog()) << "the scan waited for the volume";
}

struct TStageCase {
    const char* Name;
    THold Hold;
    // The files: one copy on the local disk, one on the volume.
    std::function<bool(const TShareTree& tree)> Make;
    // A first scan that stores what the held one then reuses (the contents' values), or none.
    bool FirstScan;
    std::function<QStringList(const TShareTree& tree)> Args;
};

bool CopyPair(const TShareTree& tree, const QString& from, const QString& name) {
    return QFile::copy(from, tree.Root + "/" + name) && QFile::copy(from, tree.Backing + "/copy-" + name);
}

bool MakeClipPair(const TShareTree& tree) {
    const QString clips = tree.Dir.path() + "/clips";
    return QDir().mkpath(clips) && MakeSimilarClips(clips) && CopyPair(tree, clips + "/clip.mp4", "clip.mp4");
}

// pairs identical pairs on the local disk, larger than the pair with a copy on the volume, so that
// one worker compares them first.
void MakePairsThenHeldPair(const TShareTree& tree, int pairs) {
    for (int i = 0; i < pairs; ++i) {
        const QByteArray bytes =
            QByteArray("pair ") + QByteArray::number(i) + QByteArray(8000 + 100 * i, 'x');
        WriteFile(tree.Root + "/a/p" + QString::number(i), bytes);
        WriteFile(tree.Root + "/b/p" + QString::number(i), bytes);
    }
    const QByteArray held = QByteArray("the pair with a copy on a share\n").repeated(100);
    WriteFile(tree.Root + "/here.bin", held);
    WriteFile(tree.Backing + "/there.bin", held);
}

QStringList Similar(const TShareTree& tree, const QString& media, const QString& level = "3") {
    return {"--mode",    "similar", "--media", media,     "--level", level,
            "--threads", "1",       "--db",    tree.Db(), tree.Root};
}

// A scan that stores what a later one reuses: the files' fingerprints, and with sub-groups on the values
// of the contents it compares.
void StoreScan(const QStringList& args, bool subGroups) {
    QString out, err;
    QTextStream o(&out), e(&err);
    TScanHarnessHooks hooks;
    hooks.MakeView = [&](TScanResult& scan) { SetSubGroups(scan, subGroups); };
    ASSERT_EQ(RunScanHarness(args, o, e, nullptr, hooks), 0) << err.toStdString();
}

// here copies of bytes on the local disk (name-1, name-2, ...), and with there one more on the volume
// ("there-" + name).
bool PlaceCopies(const TShareTree& tree, const QByteArray& bytes, const QString& name, int here, bool there) {
    const auto write = [&](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    for (int i = 1; i <= here; ++i)
        if (!write(tree.Root + "/" + QString::number(i) + "-" + name)) return false;
    return !there || write(tree.Backing + "/there-" + name);
}

// bytes under each of names in folder (made when missing).
bool WriteIn(const QString& folder, const QByteArray& bytes, const QStringList& names) {
    if (!QDir().mkpath(folder)) return false;
    for (const QString& name : names) {
        QFile f(folder + "/" + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return false;
    }
    return true;
}

QByteArray Png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// A stop while a worker reads a file whose volume holds its reads, or only answers them late (contents
// compared, a copy of a file here on that volume): the scan ends as stopped within the bound, with the file
// counted as not read, its copy here as not analysed (their comparison never ended), and no folder counted
// as not read: the share answered every look and listing. The worker let go ends once the volume answers,
// and the scan, kept alive until then, shows nothing more: no group, no change of status.
TEST(ScanHarness, AStopLetsGoAWorkerThatAReadHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    for (const THold hold : {THold::Reads, THold::LateReads}) {
        SCOPED_TRACE(hold == THold::Reads ? "reads held" : "reads answered late");
        TTestLog log;
        TShareTree tree;
        const QByteArray bytes = QByteArray("the contents of a file on a share\n").repeated(3000);
        WriteFile(tree.Root + "/here.bin", bytes);
        WriteFile(tree.Backing + "/there.bin", bytes);
        tree.Mount();
        if (!tree.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        const THeldStop r = StopWhenHeld(*tree.Volume, hold, {"--crc", tree.Root});
        ExpectStoppedWithTheFileNotRead(r, tree);
        EXPECT_EQ(r.NotAnalysed, 1);
        EXPECT_TRUE(HasEntry(log.Entries(),
                             {"Worker left waiting for the disk", tree.Share.toLower() + "/there.bin"}));
    }
}

// Each stage that reads or looks at a file: the per-item steps of images, videos and audio, the media
// information an identical-level pool of videos reads for a group's members, and the look at a group's
// files before its hand-over; each ended by its Stop, by a close, and by a Stop after which the held read
// fails.
TEST(ScanHarnessLetGo, AStopLetsGoAWorkerHeldAtAnyStage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const std::vector<TStageCase> cases = {
        {"images", THold::Reads,
         [](const TShareTree& tree) {
             const QString from = tree.Dir.path() + "/a.png";
             return Picture(320, 240).save(from, "PNG") && CopyPair(tree, from, "a.png");
         },
         false, [](const TShareTree& tree) { return Similar(tree, "images"); }},
        {"videos", THold::Reads, MakeClipPair, false,
         [](const TShareTree& tree) { return Similar(tree, "videos"); }},
        {"audio", THold::Reads,
         [](const TShareTree& tree) {
             using namespace audiosound;
             const QString from = tree.Dir.path() + "/tune.wav";
             QFile f(from);
             return f.open(QIODevice::WriteOnly) && f.write(Wave(Play(kTune, 20))) > 0 &&
                    (f.close(), CopyPair(tree, from, "tune.wav"));
         },
         false, [](const TShareTree& tree) { return Similar(tree, "audio"); }},
        {"video information of identical videos", THold::Reads, MakeClipPair, true,
         [](const TShareTree& tree) { return Similar(tree, "videos", "6"); }},
        {"look at a group's files", THold::Lookups,
         [](const TShareTree& tree) {
             const QString from = tree.Dir.path() + "/data.bin";
             QFile f(from);
             return f.open(QIODevice::WriteOnly) &&
                    f.write(QByteArray("contents on a share\n").repeated(2000)) > 0 &&
                    (f.close(), CopyPair(tree, from, "data.bin"));
         },
         true,
         [](const TShareTree& tree) {
             return QStringList{"--crc", "--threads", "1", "--db", tree.Db(), tree.Root};
         }},
    };
    for (const TStageCase& c : cases)
        for (const TEnd end : {TEnd::Stop, TEnd::Close, TEnd::StopThenFail}) {
            SCOPED_TRACE(std::string(c.Name) + (end == TEnd::Stop    ? ", stopped"
                                                : end == TEnd::Close ? ", closed"
                                                                     : ", stopped, its read failing then"));
            if (QString(c.Name).contains("video") && !HaveFfmpeg()) continue;
            TTestLog log;
            TShareTree tree;
            ASSERT_TRUE(c.Make(tree));
            tree.Mount();
            if (!tree.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
            if (c.FirstScan) {
                QString out, err;
                QTextStream o(&out), e(&err);
                ASSERT_EQ(RunScanHarness({"--crc", "--threads", "1", "--db", tree.Db(), tree.Root}, o, e), 0)
                    << err.toStdString();
                ASSERT_TRUE(out.contains("groups: 1")) << out.toStdString();
            }
            const THeldStop r = StopWhenHeld(*tree.Volume, c.Hold, c.Args(tree), end);
            ExpectStoppedWithTheFileNotRead(r, tree);
            EXPECT_TRUE(HasEntry(log.Entries(),
                                 {"Worker left waiting for the disk", tree.Share.toLower() + "/copy-"}));
            EXPECT_FALSE(HasEntry(log.Entries(), {"Thread crash!"}))
                << "a worker let go was logged as a crash";
        }
}

// One worker, four identical pairs on the local disk compared first (larger files come first), then a
// pair with a file on the volume: the four groups it made before its read was held reach the page and
// the counters, the files of those groups count as analysed, and the worker let go writes none of its
// range's new rows.
TEST(ScanHarnessLetGo, AWorkerLetGoKeepsTheGroupsItFoundAndWritesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TTestLog log;
    TShareTree tree;
    MakePairsThenHeldPair(tree, 4);
    tree.Mount();
    if (!tree.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    const THeldStop r =
        StopWhenHeld(*tree.Volume, THold::Reads, {"--crc", "--threads", "1", "--db", tree.Db(), tree.Root});
    ExpectStoppedWithTheFileNotRead(r, tree);
    // The four pairs were compared to the end; the file here of the pair whose copy there was not read
    // was not.
    EXPECT_EQ(r.NotAnalysed, 1);
    EXPECT_EQ(r.Value("groups").toStdString(), "4");
    EXPECT_EQ(r.PageGroups, 4);
    EXPECT_EQ(r.PageDuplicates, 4);
    EXPECT_EQ(r.Duplicates, 4);
    EXPECT_EQ(TfRows(tree.Db()), 0) << "the worker let go wrote its range's rows";
}

// One worker, an identical pair on the local disk compared first (larger files come first), a file in no
// run, then a run of four copies on the volume: paused in the read of the run's first file, which the
// volume holds, the worker waits before the next file once that read answers, and the stop finds it there,
// in no read. The run was not compared to its end: its four files, and only they, count as not analysed,
// none as not read, while the pair's group still reaches the page.
TEST(ScanHarness, AStopInTheMiddleOfARunLeavesEveryFileOfTheRunNotAnalysed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TTestLog log;
    TShareTree tree;
    ASSERT_TRUE(WriteIn(tree.Root + "/pair", QByteArray(9000, 'p'), {"a.bin", "b.bin"}));
    ASSERT_TRUE(WriteIn(tree.Root, QByteArray(8000, 'n'), {"lone.bin"}));
    ASSERT_TRUE(WriteIn(tree.Backing, QByteArray("a copy on a share\n").repeated(400),
                        {"1.bin", "2.bin", "3.bin", "4.bin"}));
    tree.Mount();
    if (!tree.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    const THeldStop r =
        StopWhenHeld(*tree.Volume, THold::Reads, {"--crc", "--threads", "1", tree.Root}, TEnd::PauseThenStop);
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_GE(r.StopTook, 0) << "the volume held nothing";
    EXPECT_EQ(r.Status, ssAborted);
    EXPECT_EQ(r.NotRead, 0) << "the worker was let go in a read";
    EXPECT_EQ(r.NotAnalysed, 4) << "the files of the run cut short";
    EXPECT_EQ(r.PageGroups, 1);
    EXPECT_EQ(r.Duplicates, 1);
    EXPECT_TRUE(r.WorkerEnded);
}

// One worker let go in the sub-group comparison of its range's matching, where a copy on the volume is
// compared with a local one (the fingerprints stored by a first scan, so that only that comparison
// reads the volume): the groups it had made before that read reach the page and the counters, and no
// item points to a group that does not list it (a group being made when the read was let go among
// those). Images and audio: local pairs, then a pair with one copy on the volume; videos (one per range):
// two local copies grouped, then the third, on the volume, joining them. With sub-groups in the first
// scan too, the local pairs' contents are stored as well, and the local twin of the picture on the
// volume comes after that scan: the second scan reads nothing but that twin and the held copy.
TEST(ScanHarnessLetGo, AWorkerLetGoInTheSubGroupComparisonKeepsTheGroupsItMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    struct TCase {
        const char* Name;
        const char* Media;
        std::function<bool(const TShareTree& tree)> Make;
        int Groups;
        bool FirstSubGroups = false;
        // Placed after the first scan.
        std::function<bool(const TShareTree& tree)> Later = {};
        // The folders scanned in this order, in the tree; empty: the tree.
        QStringList Roots = {};
    };
    const auto square = [](int seed, int side) { return Png(Picture(seed).scaled(side, side)); };
    const std::vector<TCase> cases = {
        {"images", "images",
         [](const TShareTree& tree) {
             return PlaceCopies(tree, Png(Picture(1)), "a.png", 2, false) &&
                    PlaceCopies(tree, Png(Picture(2)), "b.png", 2, false) &&
                    PlaceCopies(tree, Png(Picture(3)), "c.png", 1, true);
         },
         2},
        {"images, sub-groups in both scans", "images",
         [&](const TShareTree& tree) {
             return PlaceCopies(tree, square(1, 256), "a.png", 2, false) &&
                    PlaceCopies(tree, square(2, 256), "b.png", 2, false) &&
                    PlaceCopies(tree, square(3, 64), "c.png", 0, true);
         },
         2, true,
         [&](const TShareTree& tree) { return PlaceCopies(tree, square(3, 64), "c.png", 1, false); }},
        // The share's range matched first, then the local one, whose first item is the twin: the held read
        // comes before the local pairs are matched.
        {"images, sub-groups in both scans, the twin first",
         "images",
         [&](const TShareTree& tree) {
             return WriteIn(tree.Root + "/pairs", square(1, 256), {"1-a.png", "2-a.png"}) &&
                    WriteIn(tree.Root + "/pairs", square(2, 256), {"1-b.png", "2-b.png"}) &&
                    WriteIn(tree.Backing, square(3, 64), {"there-c.png"}) &&
                    QDir().mkpath(tree.Root + "/twin");
         },
         2,
         true,
         [&](const TShareTree& tree) { return WriteIn(tree.Root + "/twin", square(3, 64), {"1-c.png"}); },
         {"share", "twin", "pairs"}},
        {"audio", "audio",
         [](const TShareTree& tree) {
             using namespace audiosound;
             return PlaceCopies(tree, Wave(Play(kTune, 20)), "a.wav", 2, false) &&
                    PlaceCopies(tree, Wave(Play(kOtherTune, 20)), "b.wav", 1, true);
         },
         1},
        {"videos", "videos",
         [](const TShareTree& tree) {
             const QString clips = tree.Dir.path() + "/clips";
             QFile clip(clips + "/clip.mp4");
             return QDir().mkpath(clips) && MakeSimilarClips(clips) && clip.open(QIODevice::ReadOnly) &&
                    PlaceCopies(tree, clip.readAll(), "clip.mp4", 2, true);
         },
         1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (QString(c.Media) == "videos" && !HaveFfmpeg()) continue;
        TTestLog log;
        TShareTree tree;
        ASSERT_TRUE(c.Make(tree));
        tree.Mount();
        if (!tree.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        QStringList args = Similar(tree, c.Media);
        if (!c.Roots.isEmpty()) {
            args.removeLast();
            for (const QString& root : c.Roots)
                args << tree.Root + "/" + root;
        }
        StoreScan(args, c.FirstSubGroups);
        if (c.Later) {
            ASSERT_TRUE(c.Later(tree));
        }
        const THeldStop r = StopWhenHeld(*tree.Volume, THold::Reads, args, TEnd::Stop,
                                         [](TScanResult& scan) { SetSubGroups(scan, true); });
        ExpectStoppedWithTheFileNotRead(r, tree);
        EXPECT_TRUE(
            HasEntry(log.Entries(), {"Worker left waiting for the disk", tree.Share.toLower() + "/there-"}));
        EXPECT_EQ(r.PageGroups, c.Groups);
        EXPECT_EQ(r.PageDuplicates, c.Groups);
        EXPECT_EQ(r.Duplicates, c.Groups);
        EXPECT_EQ(r.Astray, 0) << "an item points to a group that does not list it";
    }
}

// The file whose read the volume holds is already a member of a group made in the same range: a large
// copy on the volume joined the group of the small pictures without a read (other dimensions), and a
// second large copy, whose contents' values a first scan stored (beside a third, gone since), is compared
// with it. Let go, the worker's groups reach the page without that file, and a group it leaves with one
// member is not shown.
TEST(ScanHarnessLetGo, TheFileBeingReadLeavesTheGroupsHandedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    struct TCase {
        const char* Name;
        int SmallCopies;
        QStringList PageMembers;
        int Duplicates;
    };
    const std::vector<TCase> cases = {
        {"members left", 2, {"1-small.png 2-small.png a.png"}, 2},
        {"one member left", 0, {}, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestLog log;
        TShareTree tree;
        const QByteArray large = Png(Picture(320, 240));
        ASSERT_TRUE(PlaceCopies(tree, Png(Picture(160, 120)), "small.png", c.SmallCopies, false));
        ASSERT_TRUE(PlaceCopies(tree, large, "large.png", 0, true));
        ASSERT_TRUE(WriteIn(tree.Backing + "/later", large, {"a.png", "b.png"}));
        tree.Mount();
        if (!tree.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        StoreScan(Similar(tree, "images"), false);
        QStringList later = Similar(tree, "images");
        later.last() = tree.Share + "/later";
        StoreScan(later, true);
        ASSERT_TRUE(QFile::remove(tree.Backing + "/later/b.png"));
        const THeldStop r = StopWhenHeld(*tree.Volume, THold::Reads, Similar(tree, "images"));
        ExpectStoppedWithTheFileNotRead(r, tree);
        EXPECT_TRUE(HasEntry(
            log.Entries(), {"Worker left waiting for the disk", tree.Share.toLower() + "/there-large.png"}));
        EXPECT_EQ(r.PageMembers.join('|').toStdString(), c.PageMembers.join('|').toStdString());
        EXPECT_EQ(r.PageGroups, c.PageMembers.size());
        EXPECT_EQ(r.Duplicates, c.Duplicates);
        EXPECT_EQ(r.Astray, 0);
    }
}

// The pool lets a worker go at the very moment its read ends: standing there, the worker's read ends
// after the pool's first look at the worker's switch. One of the two wins: either the worker is let go
// (counted as not read, its groups handed over by the scan) and only unwinds, or its read ended first
// and it is not let go. A worker counted as not read that then works on (writes its rows, hands its
// groups over itself) is the fault.
TEST(ScanHarnessLetGo, AReadEndingAsTheWorkerIsLetGoEndsOneWayOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TTestLog log;
    TShareTree tree;
    MakePairsThenHeldPair(tree, 2);
    tree.Mount();
    if (!tree.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";

    // On this (the GUI) thread: the first access to a worker's switch while a read is held.
    bool stood = false, unwound = false;
    TReadSwitch::AfterAccess = [&](const TScanWorkerTh& worker) {
        if (stood || tree.Volume->HeldReads() == 0) return;
        stood = true;
        tree.Volume->ReleaseHeld();
        QElapsedTimer clock;
        clock.start();
        while (worker.Running.load() && clock.elapsed() < kBoundMs)
            QThread::msleep(2);
        unwound = !worker.Running.load();
    };
    const THeldStop r =
        StopWhenHeld(*tree.Volume, THold::Reads, {"--crc", "--threads", "1", "--db", tree.Db(), tree.Root});
    TReadSwitch::AfterAccess = nullptr;
    ASSERT_TRUE(stood) << "the pool never looked at the worker while its read was held";
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_TRUE(unwound) << "the worker went on after its read while the pool let it go";
    EXPECT_EQ(r.Status, ssAborted);
    EXPECT_TRUE(r.WorkerEnded);
    if (r.NotRead == 1) {
        // Let go: what it found went with the letting go, once; it wrote nothing.
        EXPECT_EQ(r.PageGroups, 2);
        EXPECT_EQ(r.PageGroupsAfter, 2);
        EXPECT_EQ(r.DuplicatesAfter, 2);
        EXPECT_EQ(TfRows(tree.Db()), 0) << "the worker let go wrote its range's rows";
    } else {
        // Its read ended first: it is a worker as any other, stopped.
        EXPECT_EQ(r.NotRead, 0);
        EXPECT_FALSE(r.LetGo);
    }
}
