// The scans' life without a window: start, adoption, the refresh tick, the close query and teardown.
#include "ui/ScanSession.h"
#include "CloseQueryCases.h"
#include "TestSupport.h"
#include "core/Lang.h"
#include "tests/support/StandInScan.h"

#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

using nsScan::TScanResult;

namespace {

void pump() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
}

int threadCount() {
    return static_cast<int>(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// What the pools of a session's scans went through.
struct TPoolLog {
    int Made = 0;
    int Freed = 0;
    // Freed while their scan still ran: never stopped.
    int FreedRunning = 0;
};

template <class Base> class TTrackedPool : public Base {
public:
    template <class... A>
    explicit TTrackedPool(TPoolLog& log, A&&... args) : Base(std::forward<A>(args)...), Log(log) {
        ++Log.Made;
    }
    ~TTrackedPool() override {
        ++Log.Freed;
        if (this->State.load() == nsScan::psRunning) ++Log.FreedRunning;
    }

private:
    TPoolLog& Log;
};

// Counts the progress the scan shows.
struct TProgressView : nsScan::TScanView {
    void ShowProgress(float, bool) override { ++Shown; }
    int Shown = 0;
};

// The window as the session sees it: it records what it is told; its identifications
// make their scan at once and hold it until the session takes it.
struct TSessionWindow : TScanSessionListener {
    struct TIdentification {
        std::unique_ptr<nsScan::TScanContext> Scan;
        QStringList NotRead; // the folders whose walks were still held when it ended
    };
    struct TBox {
        UnicodeString Text;
        unsigned Icon;
    };

    void ReadScanRecords(TScanParams& params, TScanCriteria& criteria) override {
        params.ScanId = Session->ScanCounter;
        criteria = IdenticalCrcCriteria();
    }
    TIdentificationHandle StartIdentification(const TScanCriteria& criteria, const TScanParams& params,
                                              const QStringList& paths,
                                              const nsScan::TScanFactory& factory) override {
        Identifications.push_back(std::make_unique<TIdentification>());
        Identifications.back()->Scan = factory(params, criteria, paths);
        return Identifications.back().get();
    }
    std::unique_ptr<nsScan::TScanContext> TakeIdentifiedScan(TIdentificationHandle identification) override {
        return std::move(static_cast<TIdentification*>(identification)->Scan);
    }
    QStringList FoldersNotRead(TIdentificationHandle identification) override {
        return static_cast<TIdentification*>(identification)->NotRead;
    }
    void ScanAdopted(TScanResult& scan) override { Tabs.push_back(&scan); }
    void ScanClosed(const TScanResult* scan, bool last) override { Closed.push_back({scan, last}); }
    void RefreshTabs() override { ++Refreshes; }
    int ShownScanIndex() const override { return Shown; }
    void ScansLive(bool live) override { Live.push_back(live); }
    void ShowTaskbarProgress(int percent) override { Taskbar.push_back(percent); }
    int AskUser(const UnicodeString& text, unsigned icon, unsigned) override {
        Boxes.push_back({text, icon});
        return Answer;
    }
    void ShowTip(int tip) override { Tips.push_back(tip); }

    TScanSession* Session = nullptr;
    std::vector<std::unique_ptr<TIdentification>> Identifications;
    std::vector<TScanResult*> Tabs;
    std::vector<std::pair<const TScanResult*, bool>> Closed;
    std::vector<bool> Live;
    std::vector<int> Taskbar;
    std::vector<TBox> Boxes;
    std::vector<int> Tips;
    int Refreshes = 0;
    int Shown = -1;
    int Answer = IDYES;
};

class ScanSession : public ::testing::Test {
protected:
    void SetUp() override {
        widgetsBefore = QApplication::allWidgets().size();
        session = make();
    }
    void TearDown() override {
        // The session's life makes no widget.
        EXPECT_EQ(QApplication::allWidgets().size(), widgetsBefore);
        session.reset();
        window.Identifications.clear();
    }

    // A session whose scans have pools of FilesOf[their number] files each: none ends at once, some stay
    // live.
    std::unique_ptr<TScanSession> make() {
        auto made = std::make_unique<TScanSession>(window, [] { return LogOnlyEnv(); });
        window.Session = made.get();
        made->PoolFactory = [this](TScanResult& scan,
                                   TMediaType type) -> std::unique_ptr<nsScan::TGroupPool> {
            const int files = FilesOf[scan.Params.ScanId];
            if (files == 0) return std::make_unique<TTrackedPool<TEmptyStubPool>>(pools, type);
            return std::make_unique<TTrackedPool<TLiveStubPool>>(pools, scan, type, files);
        };
        return made;
    }
    // Starts a scan and delivers its identification's outcome.
    TScanResult* startAndIdentify(const QString& folder) {
        session->StartScan({folder});
        PostMessage(session->Handle(), nsScan::WM_FILES_IDENTIFIED,
                    reinterpret_cast<WPARAM>(window.Identifications.back().get()), nsScan::idsRunning);
        pump();
        return session->ScanResults.empty() ? nullptr : session->ScanResults.back();
    }

    TTestLog log;
    TPoolLog pools;
    TSessionWindow window;
    std::map<int, int> FilesOf{{1, 0}, {2, 2}};
    std::unique_ptr<TScanSession> session;
    qsizetype widgetsBefore = 0;
};

} // namespace

TEST_F(ScanSession, TwoScansStartJoinTheListInOrderAndRunThroughTheSession) {
    session->StartScan({"/first"});
    session->StartScan({"/second"});
    EXPECT_EQ(session->ScanCounter, 2);
    ASSERT_EQ(session->PendingIdentifications.size(), 2u);
    EXPECT_EQ(window.Taskbar, (std::vector<int>{0, 0}));
    EXPECT_TRUE(window.Tabs.empty());
    const QStringList entries = log.Entries();
    EXPECT_EQ(entries.filter("STARTING   NEW   SCAN").size(), 2);
    EXPECT_EQ(entries.filter("ScanId=2").size(), 1);
    // An outcome of an identification the session did not start is not read.
    TSessionWindow::TIdentification stranger;
    stranger.Scan = MakeStandInScan(9, session->Handle());
    PostMessage(session->Handle(), nsScan::WM_FILES_IDENTIFIED, reinterpret_cast<WPARAM>(&stranger),
                nsScan::idsRunning);
    for (const auto& identification : window.Identifications)
        PostMessage(session->Handle(), nsScan::WM_FILES_IDENTIFIED,
                    reinterpret_cast<WPARAM>(identification.get()), nsScan::idsRunning);
    pump();
    EXPECT_TRUE(session->PendingIdentifications.empty());
    ASSERT_EQ(session->ScanResults.size(), 2u);
    EXPECT_EQ(window.Tabs, session->ScanResults);
    EXPECT_EQ(session->Scans.Count(), 2);
    TScanResult* first = session->ScanResults[0];
    TScanResult* second = session->ScanResults[1];
    EXPECT_EQ(first->Params.ScanId, 1);
    EXPECT_EQ(second->Params.ScanId, 2);
    EXPECT_EQ(first->Folders, QStringList{"/first"});
    // Their messages come to the session: the empty scan's pools started and it ended; the other runs.
    EXPECT_EQ(first->MainWindowHandle(), session->Handle());
    EXPECT_EQ(first->GetStatus(), nsScan::ssEnded);
    EXPECT_EQ(second->GetStatus(), nsScan::ssRun);
    EXPECT_EQ(window.Live, (std::vector<bool>{true, true}));
    EXPECT_TRUE(window.Boxes.empty());
    EXPECT_GT(window.Refreshes, 0);
    second->Stop();
    pump();
}

TEST_F(ScanSession, RefreshTickUpdatesLiveScansOnlyTheShownOneEveryTick) {
    TScanResult* ended = startAndIdentify("/ended");
    TScanResult* live = startAndIdentify("/live");
    ASSERT_TRUE(ended && live);
    ASSERT_EQ(ended->GetStatus(), nsScan::ssEnded);
    ASSERT_EQ(live->GetStatus(), nsScan::ssRun);
    TProgressView endedView, liveView;
    ended->SetView(&endedView);
    live->SetView(&liveView);
    struct Case {
        int shown;
        int liveUpdates; // over an odd and an even tick
        bool taskbar;
    };
    for (const Case& c : {Case{1, 2, true}, Case{0, 1, false}, Case{-1, 1, false}}) {
        SCOPED_TRACE(testing::Message() << "shown " << c.shown);
        window.Shown = c.shown;
        if (session->RefreshTickCount % 2 != 0) session->OnRefreshTimer(); // the next tick is odd
        endedView.Shown = liveView.Shown = 0;
        window.Taskbar.clear();
        const int refreshes = window.Refreshes;
        session->OnRefreshTimer();
        session->OnRefreshTimer();
        EXPECT_EQ(liveView.Shown, c.liveUpdates);
        EXPECT_EQ(endedView.Shown, 0);
        EXPECT_EQ(window.Taskbar.size(), c.taskbar ? 2u : 0u);
        EXPECT_EQ(window.Refreshes, refreshes + 2);
    }
    // The timer's own tick arrives through the session's handle.
    window.Shown = 1;
    liveView.Shown = 0;
    PostMessage(session->Handle(), WM_REFRESH_TIMER, 0, 0);
    pump();
    EXPECT_GE(liveView.Shown, 1);
    live->Stop();
    pump();
    ended->SetView(nullptr);
    live->SetView(nullptr);
}

TEST_F(ScanSession, CloseQueryRefusesWhileWorkingAsksWithResultsAllowsWhenEmpty) {
    EXPECT_TRUE(session->CloseQuery());
    EXPECT_TRUE(window.Boxes.empty());
    TScanResult* scan = startAndIdentify("/one");
    ASSERT_TRUE(scan);
    for (const TCloseQueryCase& c : kCloseQueryCases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " pending " << c.pending);
        scan->SetScanStatus(c.status);
        if (c.pending) session->StartScan({"/two"});
        window.Boxes.clear();
        window.Answer = c.answer;
        EXPECT_EQ(session->CloseQuery(), c.closes);
        ASSERT_EQ(window.Boxes.size(), 1u);
        EXPECT_EQ(window.Boxes[0].Icon, c.icon);
        session->PendingIdentifications.clear();
    }
    // The last scan closed: the window hears it, and nothing is asked any more.
    scan->SetScanStatus(nsScan::ssEnded);
    scan->PostCloseRequest();
    pump();
    EXPECT_TRUE(session->ScanResults.empty());
    ASSERT_EQ(window.Closed.size(), 1u);
    EXPECT_EQ(window.Closed[0], std::make_pair(static_cast<const TScanResult*>(scan), true));
    window.Boxes.clear();
    EXPECT_TRUE(session->CloseQuery());
    EXPECT_TRUE(window.Boxes.empty());
}

// An identification cancelled, or ended by Search, whose walks some folders still held: one information
// box names them, ten at most (after Search, once the scan of what was found runs); none when every walk
// had ended, nor for a session that closed meanwhile.
TEST_F(ScanSession, AnIdentificationEndedWithoutItsWalksNamesTheFoldersThatDidNotAnswer) {
    TLang lang{QDir::tempPath() + "/no-such-lang-folder", "<Corvina>"};
    ASSERT_TRUE(lang.SetSource(lsLocalResource)); // the built-in English table
    AppLang = &lang;
    QStringList twelve;
    for (int i = 1; i <= 12; ++i)
        twelve << QString("/mnt/share%1").arg(i);
    const QString head = "These folders did not answer and were not read:\r\n";
    const struct {
        QStringList notRead;
        bool closeFirst;
        QString box; // empty: no box
    } cases[] = {
        {{}, false, ""},
        {{"/mnt/share"}, false, head + "/mnt/share"},
        {{"/mnt/a", "/home/u/b"}, false, head + "/mnt/a\r\n/home/u/b"},
        {twelve, false, head + twelve.mid(0, 10).join("\r\n") + "\r\n\u2026 and 2 more"},
        {{"/mnt/share"}, true, ""},
    };
    for (const auto state : {nsScan::idsCancelled, nsScan::idsScanNow})
        for (const auto& c : cases) {
            SCOPED_TRACE(c.notRead.join('|').toStdString() + (c.closeFirst ? " closed" : "") +
                         (state == nsScan::idsScanNow ? " Search" : " Cancel"));
            session = make();
            window.Boxes.clear();
            window.Tabs.clear();
            session->StartScan({"/mnt"});
            window.Identifications.back()->NotRead = c.notRead;
            if (c.closeFirst) session->Close();
            PostMessage(session->Handle(), nsScan::WM_FILES_IDENTIFIED,
                        reinterpret_cast<WPARAM>(window.Identifications.back().get()), state);
            pump();
            // Search goes on with what was found: its scan joins the list.
            const bool scans = state == nsScan::idsScanNow && !c.closeFirst;
            EXPECT_EQ(session->ScanResults.size(), scans ? 1u : 0u);
            if (c.box.isEmpty()) {
                EXPECT_TRUE(window.Boxes.empty());
                continue;
            }
            ASSERT_EQ(window.Boxes.size(), 1u);
            EXPECT_EQ(window.Boxes[0].Text.toStdString(), c.box.toStdString());
            EXPECT_EQ(window.Boxes[0].Icon, static_cast<unsigned>(MB_ICONINFORMATION));
        }
    session.reset();
    AppLang = nullptr;
}

TEST_F(ScanSession, DestroyedWithTwoScansOneLiveStopsFreesAndJoins) {
    session.reset();
    const int threadsBefore = threadCount();
    session = make();
    TScanResult* ended = startAndIdentify("/ended");
    TScanResult* live = startAndIdentify("/live");
    ASSERT_TRUE(ended && live);
    ASSERT_EQ(live->GetStatus(), nsScan::ssRun);
    ASSERT_EQ(pools.Made, 2 * nsScan::kPoolCount);
    const HWND handle = session->Handle();
    session.reset();
    EXPECT_EQ(pools.Freed, pools.Made);
    EXPECT_EQ(pools.FreedRunning, 0);
    // The refresh timer's thread is gone with the session.
    EXPECT_EQ(threadCount(), threadsBefore);
    // A message about a scan that came late finds no session.
    EXPECT_FALSE(PostMessage(handle, nsScan::WM_SCAN_STATUS, 0, 0));
}
