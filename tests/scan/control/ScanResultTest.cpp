// The scan's status machine with fake pools driven by the test.
#include "scan/control/ScanResult.h"

#include "core/Logs.h"
#include "scan/analysers/ScanFileAudio.h"
#include "scan/analysers/ScanFileX.h"
#include "scan/control/ScanDispatcher.h"
#include "scan/model/Device.h"
#include "tests/FakeMachine.h"
#include "tests/TestSupport.h"
#include "tests/support/StandInScan.h"
#include "tests/support/StubPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

using namespace nsScan;

namespace {

// A pool whose workers are the test: it reports its end or its pause when told.
class TFakePool : public TStubPool {
public:
    // Gives the pool one device, so AddFiles can put every item on device 0.
    TFakePool(TScanResult& scan, TMediaType type) : TStubPool(type), Host(scan) {
        Scan = &scan;
        AddDevice("0-/", 1);
    }
    // Only counts the start and marks the pool running. No worker exists, so the test itself calls
    // WorkersEnd or WorkersPaused to finish what a start begins.
    void StartScan() override {
        ++Starts;
        State.store(psRunning);
    }
    void Stop() override { State.store(psAborting); }
    // Pause only moves a running pool to requested, and Resume only moves an all-paused pool back
    // to running. Calls made in any other state change nothing.
    void Pause() override {
        if (State.load() == psRunning) State.store(psPauseRequested);
    }
    void Resume() override {
        if (State.load() == psAllPaused) State.store(psRunning);
    }

    // Count is kept across calls, so names stay unique ("f0", "f1", ...) when files are added more
    // than once.
    void AddFiles(int n) {
        for (int i = 0; i < n; ++i) {
            TFoundFile f;
            f.Folder = "/data";
            f.Name = "f" + QByteArray::number(Count++);
            AddItem(0, f);
        }
    }
    // The last worker leaves / every worker paused, as a worker reports it.
    void WorkersEnd() {
        // Takes the scan's PoolsLock, as a worker would, before reporting.
        std::lock_guard<std::mutex> guard(Host.PoolsLock);
        OnEndedScan();
    }
    void WorkersPaused() {
        std::lock_guard<std::mutex> guard(Host.PoolsLock);
        SetAllPaused();
    }

    TScanResult& Host;
    int Starts = 0;
    int Count = 0;
};

struct TMachine {
    TTestLog log;
    TRecordingWindow window;
    std::unique_ptr<TScanResult> scan;

    // files gives one count per pool and must hold at least kPoolCount entries. The factory makes
    // the scan build a TFakePool for every media type.
    explicit TMachine(const TScanCriteria& criteria, std::vector<int> files = {0, 0, 0, 0}) {
        scan = std::make_unique<TScanResult>(
            TScanParams{}, criteria, QStringList{"/data"}, LogOnlyEnv(), window.Handle(),
            [](TScanResult& s, TMediaType t) { return std::make_unique<TFakePool>(s, t); });
        for (int i = 0; i < kPoolCount; ++i)
            Pool(i).AddFiles(files[static_cast<std::size_t>(i)]);
    }
    // The cast holds only because the factory above made every pool.
    TFakePool& Pool(int i) { return *static_cast<TFakePool*>(scan->GetScanFile(i)); }
    // Hands the posted messages to the scan as the window would; returns them as text.
    std::vector<QString> Deliver() {
        // Waits at most 200 ms for the first message. Anything posted after that is left for the
        // next call.
        PumpFor(0);
        PumpUntil([&] { return !window.got.empty(); }, 200);
        std::vector<QString> seen;
        const std::vector<TMessage> got = std::move(window.got);
        // Clears the moved-from vector so that messages posted while these are handled are
        // collected by the next Deliver rather than lost.
        window.got.clear();
        for (const TMessage& m : got) {
            // Each message is replayed into the scan and recorded as text with its LParam, e.g.
            // "start 3".
            if (m.Msg == WM_START_WORKER) {
                seen.push_back("start " + QString::number(m.LParam));
                scan->StartWorker(static_cast<int>(m.LParam));
            } else if (m.Msg == WM_SCAN_STATUS) {
                seen.push_back("status " + QString::number(m.LParam));
                scan->OnChangeStatus(static_cast<std::int32_t>(m.LParam));
            } else {
                seen.push_back("other " + QString::number(m.Msg));
            }
        }
        return seen;
    }
    // Keeps only status lines, the Ending lines and the Aborting lines. For a "New Status:" entry
    // it keeps the text after that 11-character marker up to the first double quote.
    QStringList StatusLog() {
        QStringList statuses;
        for (const QString& e : log.Entries())
            if (e.contains("New Status:") || e.contains("Ending Scan.") || e.contains("Aborting Scan."))
                statuses << (e.contains("Ending Scan.") ? "Ending Scan."
                             : e.contains("Aborting Scan.")
                                 ? "Aborting Scan."
                                 : e.mid(e.indexOf("New Status:") + 11).section('"', 0, 0));
        return statuses;
    }
};

using TSeen = std::vector<QString>;

} // namespace

TEST(ScanStatus, NoFilesEndsAtOnce) {
    TMachine m(IdenticalCrcCriteria());
    m.scan->StartScan();
    // With no files, no pool start is posted: a single status report ends the scan.
    EXPECT_EQ(m.Deliver(), (TSeen{"status 6"}));
    EXPECT_EQ(m.scan->GetStatus(), ssEnded);
    EXPECT_EQ(m.StatusLog(), (QStringList{"Run (Or Resume)", "Ending Scan.", "Ended"}));
    EXPECT_TRUE(m.scan->CloseButtonEnabled());
}

TEST(ScanStatus, PoolOrder) {
    struct TCase {
        const char* name;
        TScanCriteria criteria;
        std::vector<int> files;
        TSeen order;
    };
    // For example, "images then audio" gives files to pools 1, 2 and 3, but only pools 1 and 3
    // start. A chosen pool with no files is passed over without a start.
    const std::vector<TCase> cases = {
        {"identical runs only pool 0", IdenticalCrcCriteria(), {2, 3, 3, 3}, {"start 0", "status 6"}},
        {"images then audio",
         SimilarMedia(true, false, true),
         {0, 2, 2, 2},
         {"start 1", "start 3", "status 6"}},
        {"a chosen pool without files is skipped",
         SimilarMedia(true, true, true),
         {4, 0, 2, 0},
         {"start 2", "status 6"}},
        {"pool 0 never runs in similar mode", SimilarMedia(false, false, false), {5, 0, 0, 0}, {"status 6"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMachine m(c.criteria, c.files);
        m.scan->StartScan();
        TSeen all;
        // Each round delivers what is queued, then ends every pool left running, as its last
        // worker would. The cap of 6 rounds stops a machine that never ends.
        for (int round = 0; round < 6 && m.scan->GetStatus() != ssEnded; ++round) {
            for (const QString& s : m.Deliver())
                all.push_back(s);
            for (int i = 0; i < kPoolCount; ++i)
                if (m.Pool(i).State.load() == psRunning) m.Pool(i).WorkersEnd();
        }
        EXPECT_EQ(all, c.order);
        EXPECT_EQ(m.scan->GetStatus(), ssEnded);
        // No pool is started twice on its way to the end.
        for (int i = 0; i < kPoolCount; ++i)
            EXPECT_LE(m.Pool(i).Starts, 1);
    }
}

TEST(ScanStatus, Counts) {
    TMachine m(IdenticalCrcCriteria(), {3, 0, 5, 1});
    m.scan->StartScan();
    // 3 + 0 + 5 + 1 = 9: every pool's files are counted, including pools the identical mode never
    // starts.
    EXPECT_EQ(m.scan->NbFiles(), 9);
    // 13 is the count of pairs within each pool, summed: 3·2/2 + 0 + 5·4/2 + 0 = 3 + 10.
    EXPECT_EQ(m.scan->NbComparisons(), 13);
}

TEST(ScanStatus, PauseAndContinue) {
    TMachine m(IdenticalCrcCriteria(), {4, 0, 0, 0});
    m.scan->StartScan();
    EXPECT_EQ(m.Deliver(), (TSeen{"start 0"}));
    // The first PauseContinue only asks. The scan stays pausing until the pool reports all paused
    // and that report is delivered.
    m.scan->PauseContinue();
    EXPECT_EQ(m.scan->GetStatus(), ssPausing);
    m.Pool(0).WorkersPaused();
    EXPECT_EQ(m.Deliver(), (TSeen{"status 2"}));
    EXPECT_EQ(m.scan->GetStatus(), ssPause);
    // From pause, the second PauseContinue resumes the pool directly, without any message.
    m.scan->PauseContinue();
    EXPECT_EQ(m.Pool(0).State.load(), psRunning);
    m.Pool(0).WorkersEnd();
    EXPECT_EQ(m.Deliver(), (TSeen{"status 6"}));
    EXPECT_EQ(m.StatusLog(), (QStringList{"Run (Or Resume)", "Pausing", "Pause", "Run (Or Resume)",
                                          "Ending Scan.", "Ended"}));
}

TEST(ScanStatus, StopVariants) {
    {
        SCOPED_TRACE("stop while a pool runs");
        TMachine m(IdenticalCrcCriteria(), {4, 0, 0, 0});
        m.scan->StartScan();
        m.Deliver();
        m.scan->Stop();
        EXPECT_EQ(m.scan->GetStatus(), ssAborting);
        // Nothing is posted while the pool's workers still run; the abort follows only their end.
        EXPECT_TRUE(m.Deliver().empty());
        m.Pool(0).WorkersEnd();
        EXPECT_EQ(m.Deliver(), (TSeen{"status 4"}));
        EXPECT_EQ(m.scan->GetStatus(), ssAborted);
        // mid(1) drops the first "Run (Or Resume)" entry, which the start logged.
        EXPECT_EQ(m.StatusLog().mid(1), (QStringList{"Aborting", "Aborting Scan.", "Aborted"}));
    }
    {
        SCOPED_TRACE("stop while paused with a paused pool");
        TMachine m(IdenticalCrcCriteria(), {4, 0, 0, 0});
        m.scan->StartScan();
        m.Deliver();
        m.scan->PauseContinue();
        m.Pool(0).WorkersPaused();
        m.Deliver();
        m.scan->Stop();
        EXPECT_TRUE(m.Deliver().empty()); // the pool's workers report
        m.Pool(0).WorkersEnd();
        EXPECT_EQ(m.Deliver(), (TSeen{"status 4"}));
        EXPECT_EQ(m.scan->GetStatus(), ssAborted);
    }
    {
        SCOPED_TRACE("stop while paused after the pool ended during the pause");
        TMachine m(SimilarMedia(true, false, true), {0, 2, 0, 2});
        m.scan->StartScan();
        m.Deliver();
        m.scan->PauseContinue();
        // Pool 1 ends during the pause and the scan reaches pause without starting pool 3, so a
        // stop from there aborts at once.
        m.Pool(1).WorkersEnd(); // ended while pausing; pool 3 waits
        EXPECT_EQ(m.Deliver(), (TSeen{"status 2"}));
        EXPECT_EQ(m.scan->GetStatus(), ssPause);
        m.scan->Stop();
        EXPECT_EQ(m.Deliver(), (TSeen{"status 4"}));
        EXPECT_EQ(m.scan->GetStatus(), ssAborted);
        EXPECT_EQ(m.Pool(3).Starts, 0);
    }
    {
        SCOPED_TRACE("stop while pausing");
        TMachine m(IdenticalCrcCriteria(), {4, 0, 0, 0});
        m.scan->StartScan();
        m.Deliver();
        m.scan->PauseContinue();
        // A stop during pausing goes straight to aborting, without waiting for the pause report.
        m.scan->Stop();
        EXPECT_EQ(m.scan->GetStatus(), ssAborting);
        m.Pool(0).WorkersEnd();
        EXPECT_EQ(m.Deliver(), (TSeen{"status 4"}));
        EXPECT_EQ(m.scan->GetStatus(), ssAborted);
    }
}

TEST(ScanStatus, UnknownAndLateReportsChangeNothing) {
    TMachine m(IdenticalCrcCriteria(), {4, 0, 0, 0});
    m.scan->StartScan();
    m.Deliver();
    // Status reports with unknown values change nothing, and neither does a pause report the scan
    // did not ask for.
    m.scan->OnChangeStatus(5);
    m.scan->OnChangeStatus(0);
    EXPECT_EQ(m.scan->GetStatus(), ssRun);
    m.scan->OnChangeStatus(srPaused); // a pause report the scan did not ask for
    EXPECT_EQ(m.scan->GetStatus(), ssRun);
    m.Pool(0).WorkersEnd();
    m.Deliver();
    EXPECT_EQ(m.scan->GetStatus(), ssEnded);
    // A report after the end keeps the scan ended, and the end is logged only once.
    m.scan->OnChangeStatus(srAborted);
    EXPECT_EQ(m.scan->GetStatus(), ssEnded);
    EXPECT_EQ(m.StatusLog().count("Ending Scan."), 1);
}

// A stop or a pause that comes while the next pool's start is queued.
TEST(ScanStatus, RacesWithAQueuedStart) {
    {
        SCOPED_TRACE("stop");
        TMachine m(SimilarMedia(true, false, true), {0, 2, 0, 2});
        m.scan->StartScan();
        m.Deliver();
        m.Pool(1).WorkersEnd(); // posts the start of pool 3
        m.scan->Stop();         // before the start arrives
        // The queued start is still delivered, but pool 3 never starts, and the abort comes in the
        // same delivery.
        EXPECT_EQ(m.Deliver(), (TSeen{"start 3", "status 4"}));
        EXPECT_EQ(m.Pool(3).Starts, 0);
        EXPECT_EQ(m.scan->GetStatus(), ssAborted);
        EXPECT_TRUE(m.Deliver().empty());
    }
    {
        SCOPED_TRACE("pause");
        TMachine m(SimilarMedia(true, false, true), {0, 2, 0, 2});
        m.scan->StartScan();
        m.Deliver();
        m.Pool(1).WorkersEnd();
        m.scan->PauseContinue();
        // The queued start is delivered during pausing, and pool 3 is left with a pause request,
        // so the scan reaches pause only after that pool reports.
        EXPECT_EQ(m.Deliver(), (TSeen{"start 3"}));
        EXPECT_EQ(m.Pool(3).State.load(), psPauseRequested);
        m.Pool(3).WorkersPaused();
        EXPECT_EQ(m.Deliver(), (TSeen{"status 2"}));
        EXPECT_EQ(m.scan->GetStatus(), ssPause);
    }
}

TEST(ScanStatus, ButtonsActOnlyInTheirStatuses) {
    TMachine m(IdenticalCrcCriteria(), {4, 0, 0, 0});
    // Before StartScan, both buttons leave the scan waiting. Once it is aborting, a pause and a
    // second stop leave it aborting.
    m.scan->PauseContinue();
    m.scan->Stop();
    EXPECT_EQ(m.scan->GetStatus(), ssWaiting);
    m.scan->StartScan();
    m.Deliver();
    m.scan->Stop();
    m.scan->PauseContinue();
    m.scan->Stop();
    EXPECT_EQ(m.scan->GetStatus(), ssAborting);
}

// A close request is posted only in a final status, and once.
TEST(ScanStatus, CloseRequestFreesTheScanOnce) {
    TTestLog log;
    // A real dispatcher owns the scan, and Count shows whether it has been freed.
    TScanDispatcher window;
    TScanCriteria criteria = IdenticalCrcCriteria();
    // No folders: once started, the scan ends by itself.
    TScanResult* scan = window.Add(std::make_unique<TScanResult>(
        TScanParams{}, criteria, QStringList{}, LogOnlyEnv(), window.Handle(),
        [](TScanResult& s, TMediaType t) { return std::make_unique<TFakePool>(s, t); }));
    scan->PostCloseRequest(); // waiting: refused
    PumpFor(20);
    EXPECT_EQ(window.Count(), 1);
    scan->StartScan();
    ASSERT_TRUE(PumpUntil([&] { return scan->GetStatus() == ssEnded; }));
    scan->PostCloseRequest();
    scan->PostCloseRequest();
    // Two requests, then CloseAll: the scan is removed once, and the count stays 0 while later
    // messages are pumped.
    window.CloseAll();
    ASSERT_TRUE(PumpUntil([&] { return window.Count() == 0; }));
    PumpFor(20);
    EXPECT_EQ(window.Count(), 0);
}

TEST(ScanStatus, PoolClassesAndSortKey) {
    TRecordingWindow window;
    TScanCriteria c = SimilarMedia(false, true, false, 6);
    TScanResult scan(TScanParams{}, c, {}, LogOnlyEnv(), window.Handle());
    // Only the audio pool is a TScanFileAudio. Every pool's PoolType equals its index.
    for (int i = 0; i < kPoolCount; ++i) {
        if (i == mtAudio)
            ASSERT_NE(dynamic_cast<TScanFileAudio*>(scan.GetScanFile(i)), nullptr);
        else
            ASSERT_NE(dynamic_cast<TScanFileX*>(scan.GetScanFile(i)), nullptr);
        EXPECT_EQ(scan.GetScanFile(i)->PoolType, i);
    }
    // Audio compared bit for bit gets an any-file pool of type 3.
    TScanResult identicalAudio(TScanParams{}, SimilarMedia(false, false, true, 6), {}, LogOnlyEnv(),
                               window.Handle());
    EXPECT_NE(dynamic_cast<TScanFileX*>(identicalAudio.GetScanFile(mtAudio)), nullptr);
    EXPECT_EQ(identicalAudio.GetScanFile(mtAudio)->PoolType, mtAudio);
    // Level 5 and level 6 give different pool classes for audio, as checked with the level-6 scan
    // above.
    TScanResult similarAudio(TScanParams{}, SimilarMedia(false, false, true, 5), {}, LogOnlyEnv(),
                             window.Handle());
    EXPECT_NE(dynamic_cast<TScanFileAudio*>(similarAudio.GetScanFile(mtAudio)), nullptr);
    // An index of 4 throws rather than returning a pool.
    EXPECT_THROW(scan.GetScanFile(4), EListError);
    TScanCriteria wrong = IdenticalCrcCriteria();
    wrong.SortKey = skNone; // contents compared: the whole list would be one run
    TScanResult corrected(TScanParams{}, wrong, {}, LogOnlyEnv(), window.Handle());
    // The constructor replaces skNone with skFileSize for these criteria.
    EXPECT_EQ(corrected.Criteria.SortKey, skFileSize);
}

// Each scan works with the environment it was made with, whatever an earlier scan
// had: its pools share out that environment's devices (never the program's list)
// and take its CRC rules, and its items their media type from its table.
TEST(ScanStatus, EachScanWorksWithTheEnvironmentItWasMadeWith) {
    TFakeDisks fake;
    BuildFakeMachine(fake);
    TTestLog log;
    TRecordingWindow window;
    TDeviceList home(fake.Sources());
    home.AddLocalPath("/home");
    TDeviceList two(fake.Sources());
    two.AddLocalPath("/media/cdrom");
    two.AddLocalPath("/mnt/my data");
    // Maps ".raw" to image. Only homeEnv is given this table.
    const TFileExtType rawIsImage("", "", "", "", [] {
        return std::vector<TPerceivedExtension>{{".raw", "image"}};
    });
    // Lists the names of the devices a pool was given.
    const auto names = [](TScanResult& scan, int pool) {
        QStringList shares;
        for (const auto& share : scan.GetScanFile(pool)->Devices)
            shares << share->Name;
        return shares;
    };
    // A large picture on the scan's first device, shown as a group member would be.
    const auto picture = [](TScanResult& scan, const QByteArray& name) {
        TFoundFile found;
        found.Folder = "/home/ann";
        found.Name = name;
        found.FindSize = found.Size = 50000000;
        TScanItem* item = scan.GetScanFile(mtImage)->AddItem(0, found);
        item->InitDisplayInfo();
        return item->DisplayInfo.get();
    };
    TScanEnv homeEnv = LogOnlyEnv(), twoEnv = LogOnlyEnv();
    homeEnv.Devices = &home;
    homeEnv.ExtTypes = &rawIsImage;
    // homeEnv's image rules: 30 percent coverage with ".raw" in the list. A .raw picture is
    // expected at 30 and a .jpg at 100.
    homeEnv.CrcRules.Image.Coverage100 = 30;
    homeEnv.CrcRules.Image.ListExt = "+.raw|";
    twoEnv.Devices = &two;
    // The second round builds both scans again after the first pair is destroyed, so any state a
    // scan leaves behind would show up here.
    for (int round = 0; round < 2; ++round) {
        TScanResult first(TScanParams{}, SimilarMedia(true, false, false, 3), {}, homeEnv, window.Handle());
        TScanResult second(TScanParams{}, SimilarMedia(true, true, true, 3), {}, twoEnv, window.Handle());
        for (int i = 0; i < kPoolCount; ++i) {
            // Every pool of a scan gets all the devices of its own environment's list.
            EXPECT_EQ(names(first, i), QStringList{"0-/home"}) << i;
            EXPECT_EQ(names(second, i), (QStringList{"0-/media/cdrom", "1-/mnt/my data"})) << i;
        }
        const TItemDisplayInfo* raw = picture(first, "a.raw");
        EXPECT_EQ(raw->FileClass, mtImage);
        EXPECT_EQ(raw->CrcPercent, 30);
        EXPECT_EQ(picture(first, "a.jpg")->CrcPercent, 100);
        // twoEnv has no table that maps ".raw", so the file's class is unknown.
        EXPECT_EQ(picture(second, "a.raw")->FileClass, mtUnknown);
        EXPECT_EQ(picture(second, "a.jpg")->CrcPercent, 20);
    }
    // Neither scan set the program-wide DeviceList.
    EXPECT_EQ(DeviceList, nullptr);
}

TEST(CompleteScanCriteria, Table) {
    struct TCase {
        const char* name;
        bool identical, crc, fileName, fileExt, fileSize, fileDate;
        int level;
        TAnyFileSortKey key;
        int exact, contentCompared, anyProperty, nameOrExt, iconsOnly, rowHeader;
    };
    // Each row sets the mode flags and the level, then gives the fields CompleteScanCriteria
    // derives. For example, "similar level 5" gives skNone with content compared but no exact
    // content.
    const std::vector<TCase> cases = {
        {"date only", true, false, false, false, false, true, 3, skFileDate, 0, 0, 1, 0, 0, 3},
        {"crc and name", true, true, true, false, false, false, 3, skFileSize, 1, 1, 1, 1, 1, 0},
        {"similar level 6", false, false, false, false, false, false, 6, skFileSize, 1, 1, 0, 0, 0, 2},
        {"similar level 5", false, false, false, false, false, false, 5, skNone, 0, 1, 0, 0, 0, 2},
        {"name and ext", true, false, true, true, false, false, 3, skNameWithExt, 0, 0, 1, 1, 0, 1},
        {"name, ext and size", true, false, true, true, true, false, 3, skFileSize, 0, 0, 1, 1, 0, 1},
        {"name", true, false, true, false, false, false, 3, skBaseName, 0, 0, 1, 1, 0, 3},
        {"ext", true, false, false, true, false, false, 3, skExtension, 0, 0, 1, 1, 0, 1},
    };
    for (const TCase& t : cases) {
        SCOPED_TRACE(t.name);
        TScanCriteria c{};
        c.ModeIdentical = t.identical;
        c.AllFilesCRC = t.crc;
        c.FileName = t.fileName;
        c.FileExt = t.fileExt;
        c.FileSize = t.fileSize;
        c.FileDate = t.fileDate;
        c.Sensibility = t.level;
        CompleteScanCriteria(c);
        EXPECT_EQ(c.IdenticalFiles, t.identical);
        EXPECT_EQ(c.SimilarFiles, !t.identical);
        EXPECT_EQ(c.SortKey, t.key);
        EXPECT_EQ(c.ExactContent, t.exact);
        EXPECT_EQ(c.ContentCompared, t.contentCompared);
        EXPECT_EQ(c.AnyProperty, t.anyProperty);
        EXPECT_EQ(c.NameOrExt, t.nameOrExt);
        EXPECT_EQ(c.CellIconsOnly, t.iconsOnly);
        EXPECT_EQ(c.RowHeaderMode, t.rowHeader);
    }
    // Identical mode with no criterion set: the sort key given beforehand is kept.
    TScanCriteria nothing{};
    nothing.ModeIdentical = 1;
    nothing.SortKey = skFileDate;
    CompleteScanCriteria(nothing);
    EXPECT_EQ(nothing.SortKey, skFileDate); // left untouched
}

namespace {

class TRecordingView : public TScanView {
public:
    // Records every status together with its buttons, so a test can check the last pair.
    void ShowStatus(TScanStatus status, const TScanButtons& buttons) override {
        Statuses.push_back(status);
        Buttons.push_back(buttons);
    }
    void ShowFilesToScan(std::int64_t files) override { Files = files; }
    bool ShowHints() const override { return Hints; }

    std::vector<TScanStatus> Statuses;
    std::vector<TScanButtons> Buttons;
    // Stays -1 until ShowFilesToScan is called.
    std::int64_t Files = -1;
    bool Hints = false;
};

} // namespace

// The buttons follow the status; Stop stays enabled while pausing; tips come after the end.
TEST(ScanStatus, ViewButtonsAndTips) {
    for (const bool hints : {false, true}) {
        SCOPED_TRACE(hints ? "hints" : "no hints");
        TMachine m(IdenticalCrcCriteria(), {4, 0, 0, 0});
        TRecordingView view;
        view.Hints = hints;
        m.scan->SetView(&view);
        m.scan->StartScan();
        // The count of files to scan reaches the view at StartScan.
        EXPECT_EQ(view.Files, 4);
        m.Deliver();
        m.scan->PauseContinue();
        ASSERT_EQ(view.Statuses.back(), ssPausing);
        EXPECT_TRUE(view.Buttons.back().StopEnabled);
        EXPECT_FALSE(view.Buttons.back().PauseEnabled);
        EXPECT_FALSE(view.Buttons.back().CloseEnabled);
        m.Pool(0).WorkersPaused();
        m.Deliver();
        m.scan->PauseContinue();
        m.Pool(0).WorkersEnd();
        m.Deliver();
        ASSERT_EQ(view.Statuses.back(), ssEnded);
        EXPECT_TRUE(view.Buttons.back().CloseEnabled);
        EXPECT_FALSE(view.Buttons.back().StopEnabled);
        std::vector<WPARAM> tips;
        // Collects WM_SHOW_TIP values. With hints it waits up to 5 s for three; without hints it
        // waits 0 ms and expects none.
        PumpUntil(
            [&] {
                for (const TMessage& msg : m.window.got)
                    if (msg.Msg == WM_SHOW_TIP) tips.push_back(msg.WParam);
                m.window.got.clear();
                return tips.size() == 3;
            },
            hints ? 5000 : 0);
        std::sort(tips.begin(), tips.end()); // one timer each: they may arrive in any order
        EXPECT_EQ(tips, hints ? (std::vector<WPARAM>{2, 4, 5}) : std::vector<WPARAM>{});
    }
}

namespace {

// A page that reads the scan's groups as it goes, as a grid may.
class TGroupReadingView : public TScanView {
public:
    TGroupReadingView(TScanResult& scan, int& seen) : Scan(scan), Seen(seen) {}
    // Records pool 0's group count at destruction time, or -1 if the pool or its groups are gone,
    // so the order in which the owner frees things can be seen.
    ~TGroupReadingView() override {
        const TGroupPool* pool = Scan.GetScanFile(0);
        Seen = pool && pool->Groups ? pool->Groups->Count() : -1;
    }
    void ShowProgress(float percent, bool final) override { Shown.push_back(percent); }

    TScanResult& Scan;
    int& Seen;
    std::vector<float> Shown;
};

} // namespace

// The scan frees the page it owns before its pools: the page's grid points into them.
TEST(ScanResultView, OwnedPageFreedBeforePools) {
    // -2 differs from -1 and from any count, so it shows a view that was never destroyed.
    int seen = -2;
    {
        TMachine m(IdenticalCrcCriteria(), {2, 0, 0, 0});
        const TItemList& items = m.Pool(0).Devices[0]->Items;
        // Makes one group from the two items, so a view freed while the pools are still alive
        // reads 1.
        m.Pool(0).NewGroup(items[0].get(), items[1].get());
        m.scan->SetOwnedView(std::make_unique<TGroupReadingView>(*m.scan, seen));
    }
    EXPECT_EQ(seen, 1);
}

// Progress: held at 99.9 until the end, 100 at the final call, nothing while paused.
TEST(ScanResultView, ProgressHeldBelowTheEnd) {
    int seen = 0;
    TMachine m(IdenticalCrcCriteria(), {8, 0, 0, 0});
    auto view = std::make_unique<TGroupReadingView>(*m.scan, seen);
    TGroupReadingView& v = *view;
    m.scan->SetOwnedView(std::move(view));
    m.scan->SetScanStatus(ssRun);
    m.Pool(0).Devices[0]->Treated.store(3);
    // 3 of 8 treated is shown as 37.5 percent. Then 8 of 8, not final, is shown as 99.9.
    m.scan->UpdateProgress(false);
    m.Pool(0).Devices[0]->Treated.store(8);
    m.scan->UpdateProgress(false);
    EXPECT_EQ(m.scan->ProgressPercent(), 99);
    m.scan->SetScanStatus(ssPause);
    m.Pool(0).Devices[0]->Treated.store(2);
    // While paused, nothing is shown and the percent stays 99, the integer part of 99.9.
    m.scan->UpdateProgress(false);
    EXPECT_EQ(m.scan->ProgressPercent(), 99);
    m.scan->SetScanStatus(ssEnded);
    // Only the final call shows 100.
    m.scan->UpdateProgress(true);
    EXPECT_EQ(m.scan->ProgressPercent(), 100);
    EXPECT_EQ(v.Shown, (std::vector<float>{37.5F, 99.9F, 100.0F}));
}
