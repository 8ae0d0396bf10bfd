// The configuration page, Start's records and the life of scans in the window.
#include "CloseQueryCases.h"
#include "MainEnv.h"

#include "scan/model/GroupPool.h"
#include "tests/support/StandInScan.h"
#include "ui/PrepareGroupPoolDialog.h"
#include "ui/ScanTabs.h"
#include "ui/TaskbarProgress.h"

#include <QAbstractEventDispatcher>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QToolButton>

using nsScan::TScanResult;

namespace {

// Builds a left-button mouse event at point p in w's own coordinates and delivers it at once with
// sendEvent. A null p means the centre of the widget, so a point given as (0, 0) also lands on the
// centre.
void send(QWidget* w, QEvent::Type type, QPoint p) {
    const QPointF local(p.isNull() ? QPointF(w->rect().center()) : QPointF(p));
    // A release reports no button still held, so its button state is NoButton; a press reports the
    // left button as held.
    QMouseEvent e(type, local, w->mapToGlobal(local), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

// Press then release at the same point, which is how a QLabel-based control sees a click; with no
// point given, both go to the centre.
void click(QWidget* w, QPoint p = {}) {
    send(w, QEvent::MouseButtonPress, p);
    send(w, QEvent::MouseButtonRelease, p);
}

// Five rounds, so events that handlers post while earlier events are delivered also get through
// before the test reads the window.
void pump() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
}

// The language folder is a static shared by every test, so it is pointed into this test's
// directory before the window is made and set back to "Lang" after teardown; otherwise later tests
// would read a folder that no longer exists.
class ScanPage : public MainEnv {
public:
    void SetUp() override {
        MainEnv::SetUp();
        TfMain::LangFolder = dir.path() + "/no-lang";
    }
    void TearDown() override {
        MainEnv::TearDown();
        TfMain::LangFolder = "Lang";
    }
    static TScanResult* adopt(TfMain& f, int id, int files = 0) {
        return f.Session->AdoptScan(MakeStandInScan(id, f.Session->Handle(), files));
    }
};

} // namespace

TEST_F(ScanPage, EnabledStatesFollowModeButtonsAndSlider) {
    TfMain& f = make();
    // After start-up: media mode, the three buttons down, the slider at 3, Start enabled.
    EXPECT_EQ(f.imCheckMediaContent->property("Tag").toInt(), 1);
    EXPECT_TRUE(f.sbImages->isChecked() && f.sbVideos->isChecked() && f.sbAudios->isChecked());
    EXPECT_EQ(f.tbSensibility->value(), 3);
    EXPECT_TRUE(f.bStart->isEnabled());

    struct Case {
        bool identical;
        bool images, videos, audios;
        int position;
        bool crc, size, name;
        bool crcEnabled, sizeEnabled, proportionEnabled, videoDimEnabled, start;
    };
    // Each row sets the mode, the three media buttons, the slider and three criteria boxes, then
    // gives the expected enabled states. For example, media mode at position 0 disables size,
    // proportion and video dimension but keeps Start enabled. With no media button down, Start is
    // disabled.
    const Case cases[] = {
        // media mode
        {false, true, true, true, 3, false, false, false, false, true, true, true, true},
        {false, true, true, true, 0, false, false, false, false, false, false, false, true},
        {false, true, true, true, 1, false, false, false, false, true, true, true, true},
        {false, false, true, false, 1, false, false, false, false, true, false, true, true},
        {false, false, false, false, 3, false, false, false, false, true, false, false, false},
        // identical mode: the media controls keep their states, Start follows the five criteria
        {true, true, true, true, 3, true, false, false, true, false, true, true, true},
        {true, true, true, true, 3, false, false, false, true, true, true, true, false},
        {true, true, true, true, 3, false, true, false, true, true, true, true, true},
        {true, false, false, false, 0, false, false, true, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "identical " << c.identical << " position " << c.position
                                        << " buttons " << c.images << c.videos << c.audios);
        // Each case starts from the default configuration, so boxes ticked in an earlier row do
        // not leak into the next.
        f.miScanConfigDefaultClick();
        f.sbImages->setChecked(c.images);
        f.sbVideos->setChecked(c.videos);
        f.sbAudios->setChecked(c.audios);
        f.tbSensibility->setValue(c.position);
        // With proportion ticked, the table expects the dimension box to share the proportion
        // box's enabled state.
        f.cbImageSameProportion->setChecked(true);
        // The label passed as sender picks the mode: lCheckAllFilesType gives identical mode,
        // lCheckMediaContent gives media mode.
        f.imCheckAllFilesTypeClick(c.identical ? f.lCheckAllFilesType : f.lCheckMediaContent);
        f.cbAllFilesCRC->setChecked(c.crc);
        f.cbFileSize->setChecked(c.size);
        f.cbFileName->setChecked(c.name);
        EXPECT_EQ(f.cbAllFilesCRC->isEnabled(), c.crcEnabled);
        EXPECT_EQ(f.cbFileSize->isEnabled(), c.sizeEnabled);
        // In identical mode the media controls keep whatever state they had, so their enabled
        // states are only checked in media mode.
        if (!c.identical) {
            EXPECT_EQ(f.cbImageSameProportion->isEnabled(), c.proportionEnabled);
            EXPECT_EQ(f.cbImageSameDimension->isEnabled(), c.proportionEnabled);
            EXPECT_EQ(f.cbVideoSameDimension->isEnabled(), c.videoDimEnabled);
        }
        EXPECT_EQ(f.bStart->isEnabled(), c.start);
        EXPECT_EQ(f.sbImages->isEnabled(), !c.identical);
    }
}

// lSensibilityLow moves the slider to 4 and lSensibility moves it to 0. Images starts down, so one
// click on its label raises it.
TEST_F(ScanPage, LevelLabelsSetTheSliderAndMediaLabelsToggleTheirButton) {
    TfMain& f = make();
    click(f.lSensibilityLow);
    EXPECT_EQ(f.tbSensibility->value(), 4);
    click(f.lSensibility);
    EXPECT_EQ(f.tbSensibility->value(), 0);
    click(f.lImages);
    EXPECT_FALSE(f.sbImages->isChecked());
    // Identical mode disables the label: the click does nothing.
    click(f.lCheckAllFilesType);
    EXPECT_EQ(f.imCheckAllFilesType->property("Tag").toInt(), 1);
    EXPECT_EQ(f.pcCriteria->currentWidget(), f.tsFileX);
    // The images label is disabled in identical mode, so the button stays raised after a second
    // click.
    click(f.lImages);
    EXPECT_FALSE(f.sbImages->isChecked());
}

// Each case resets the page, sets some controls, then fills fresh criteria and parameter records
// exactly as Start would, and checks only the fields that case is about.
TEST_F(ScanPage, StartRecordsFromPageStates) {
    TfMain& f = make();
    struct Case {
        const char* name;
        std::function<void(TfMain&)> set;
        std::function<void(const TScanCriteria&, const TScanParams&)> check;
    };
    const Case cases[] = {
        {"identical, date only",
         [](TfMain& m) {
             m.imCheckAllFilesTypeClick(m.lCheckAllFilesType);
             m.cbAllFilesCRC->setChecked(false);
             m.cbFileDate->setChecked(true);
         },
         [](const TScanCriteria& c, const TScanParams&) {
             EXPECT_EQ(c.SortKey, 2);
             EXPECT_EQ(c.AnyProperty, 1);
             EXPECT_EQ(c.NameOrExt, 0);
             EXPECT_EQ(c.ExactContent, 0);
             EXPECT_EQ(c.RowHeaderMode, 3);
             EXPECT_EQ(c.Images, 0);
         }},
        {"contents with name",
         [](TfMain& m) {
             m.imCheckAllFilesTypeClick(m.lCheckAllFilesType);
             m.cbFileName->setChecked(true);
         },
         [](const TScanCriteria& c, const TScanParams&) {
             EXPECT_EQ(c.SortKey, 1);
             EXPECT_EQ(c.ExactContent, 1);
             EXPECT_EQ(c.CellIconsOnly, 1);
             EXPECT_EQ(c.RowHeaderMode, 0);
         }},
        {"similar at 6", [](TfMain& m) { m.tbSensibility->setValue(0); },
         [](const TScanCriteria& c, const TScanParams&) {
             // The slider is reversed against the recorded sensibility: position 0 gives 6 and
             // position 1 gives 5, matching the default position 3 giving 3.
             EXPECT_EQ(c.Sensibility, 6);
             EXPECT_EQ(c.SortKey, 1);
             EXPECT_EQ(c.ExactContent, 1);
             EXPECT_EQ(c.RowHeaderMode, 2);
         }},
        {"similar at 5", [](TfMain& m) { m.tbSensibility->setValue(1); },
         [](const TScanCriteria& c, const TScanParams&) {
             EXPECT_EQ(c.SortKey, 0);
             EXPECT_EQ(c.ExactContent, 0);
         }},
        {"extension and name, then size",
         [](TfMain& m) {
             m.imCheckAllFilesTypeClick(m.lCheckAllFilesType);
             m.cbAllFilesCRC->setChecked(false);
             m.cbFileExt->setChecked(true);
             m.cbFileName->setChecked(true);
         },
         [](const TScanCriteria& c, const TScanParams&) { EXPECT_EQ(c.SortKey, 4); }},
        {"with size",
         [](TfMain& m) {
             m.imCheckAllFilesTypeClick(m.lCheckAllFilesType);
             m.cbAllFilesCRC->setChecked(false);
             m.cbFileExt->setChecked(true);
             m.cbFileName->setChecked(true);
             m.cbFileSize->setChecked(true);
         },
         [](const TScanCriteria& c, const TScanParams&) { EXPECT_EQ(c.SortKey, 1); }},
        {"disabled but ticked boxes",
         [](TfMain& m) {
             // At slider position 0, the size box is disabled. Its tick is dropped from the record
             // (FileSize 0), while the also-disabled dimension box is still recorded as 1.
             m.cbImageSameProportion->setChecked(true);
             m.cbImageSameDimension->setChecked(true);
             m.cbFileSize->setChecked(true);
             m.tbSensibility->setValue(0);
         },
         [](const TScanCriteria& c, const TScanParams&) {
             EXPECT_EQ(c.FileSize, 0);
             EXPECT_EQ(c.ImageSameDimension, 1);
         }},
        {"master rules and hidden folders",
         [](TfMain& m) {
             // The reverse box negates the chosen index: index 2 becomes -2. Index 0 with reverse
             // stays 0, since zero has no sign.
             m.cbReferentFileX->setCurrentIndex(2);
             m.cbReferentFileXReverse->setChecked(true);
             m.cbReferentFileImage->setCurrentIndex(0);
             m.cbReferentFileImageReverse->setChecked(true);
             m.cbScanHiddenFolders->setChecked(true);
             // The global setting wins over the ticked box, so ScanHiddenFolders is recorded as 0.
             // The check resets the global so later cases and tests start without it.
             AppParams.SkipHiddenDir_F = 1;
         },
         [](const TScanCriteria&, const TScanParams& p) {
             EXPECT_EQ(p.ReferentFileX, -2);
             EXPECT_EQ(p.ReferentFileImage, 0);
             EXPECT_EQ(p.ScanHiddenFolders, 0);
             AppParams.SkipHiddenDir_F = 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.miScanConfigDefaultClick();
        c.set(f);
        TScanCriteria criteria;
        TScanParams params;
        f.FillScanCriteria(criteria);
        f.FillScanParams(params);
        c.check(criteria, params);
    }
}

// Start is pressed twice with nothing ticked. Each press still counts a scan (2), leaves nothing
// pending or open, and shows one warning containing "impossible".
TEST_F(ScanPage, StartWithNothingTickedWarnsAndKeepsNothingPending) {
    TfMain& f = make();
    f.bStartClick();
    f.bStartClick();
    pump();
    EXPECT_EQ(f.Session->ScanCounter, 2);
    EXPECT_TRUE(f.Session->PendingIdentifications.empty());
    EXPECT_TRUE(f.Session->ScanResults.empty());
    EXPECT_EQ(std::count_if(boxes.boxes.begin(), boxes.boxes.end(),
                            [](const auto& b) { return b.text.contains("impossible"); }),
              2);
}

TEST_F(ScanPage, ScanLifeFromTabToClose) {
    TfMain& f = make();
    TScanResult* first = adopt(f, 1);
    EXPECT_EQ(f.pcMain->currentWidget(), f.tsScanResult);
    EXPECT_EQ(f.ScanTabs->Count(), 1);
    // Cache erasing is disabled while a scan is live and comes back once the last one ends.
    EXPECT_FALSE(f.bCacheErase->isEnabled());
    pump();
    // No file to compare: the scan ends at once, the window leaves the busy state.
    EXPECT_EQ(first->GetStatus(), nsScan::ssEnded);
    EXPECT_TRUE(f.bCacheErase->isEnabled());
    EXPECT_TRUE(f.ScanTabs->Tab(0).CloseEnabled);
    EXPECT_EQ(f.ScanTabs->Tab(0).Percent, 100);
    TScanResult* second = adopt(f, 2);
    pump();
    ASSERT_EQ(f.ScanTabs->Count(), 2);
    EXPECT_EQ(f.ScanTabs->CurrentIndex(), 1);

    // The tab menu on the first tab: Close and Close all shown, Stop and Pause hidden.
    f.ScanTabs->Strip()->grab();
    TScanResult* under = f.PrepareTabMenu(f.ScanTabs->Tab(0).Rect.center());
    EXPECT_EQ(under, first);
    EXPECT_TRUE(f.miClose1ScanResult->isVisible());
    EXPECT_TRUE(f.miCloseAllScanResult->isVisible());
    EXPECT_FALSE(f.miStop1ScanResult->isVisible());
    EXPECT_FALSE(f.miPauseContinue1ScanResult->isVisible());
    // A point outside every tab finds no scan and hides the tab menu's items.
    EXPECT_EQ(f.PrepareTabMenu({-5, -5}), nullptr);
    EXPECT_FALSE(f.miClose1ScanResult->isVisible());

    // Closing is asked while results are open.
    boxes.answer = IDNO;
    EXPECT_FALSE(f.Session->CloseQuery());

    // A release on the first tab's close button closes it; a second request does nothing.
    const QPoint button = f.ScanTabs->Tab(0).CloseButton.center();
    // Only a release is sent on the close button. The duplicate close message for the same scan is
    // dispatched after the tab is gone and must leave the remaining tab alone.
    send(f.ScanTabs->Strip(), QEvent::MouseButtonRelease, button);
    TMessage again;
    again.Msg = nsScan::WM_CLOSE_SCAN_TAB;
    again.WParam = reinterpret_cast<WPARAM>(first);
    pump();
    EXPECT_EQ(f.ScanTabs->Count(), 1);
    f.Session->Dispatch(again);
    EXPECT_EQ(f.ScanTabs->Count(), 1);
    // Close all then closes the other; the last tab closed brings the configuration page back.
    f.Session->Scans.CloseAll();
    pump();
    EXPECT_EQ(f.ScanTabs->Count(), 0);
    EXPECT_TRUE(f.Session->ScanResults.empty());
    EXPECT_EQ(f.pcMain->currentWidget(), f.tsScanConfig);
    (void)second;
    // With no result left, closing is allowed even though the recorded answer is still IDNO.
    EXPECT_TRUE(f.Session->CloseQuery());
}

TEST_F(ScanPage, StripDrawsStatusColoursAndCloseButtonPictures) {
    // The three widths fit (120 − 4) × percent / 100 rounded down: 116 × 50 / 100 = 58, 116 × 99 /
    // 100 = 114.84 → 114, and 116 at 100.
    EXPECT_EQ(ProgressStripWidth(120, 50), 58);
    EXPECT_EQ(ProgressStripWidth(120, 99), 114);
    EXPECT_EQ(ProgressStripWidth(120, 100), 116);
    EXPECT_EQ(StatusStripColor(1), QColor(248, 250, 108));
    EXPECT_EQ(StatusStripColor(3), QColor(219, 140, 15));
    EXPECT_EQ(StatusStripColor(5), QColor(255, 0, 48));
    EXPECT_EQ(StatusStripColor(7), QColor(151, 197, 91));
    // Status 9 gets no colour, so nothing is filled for it.
    EXPECT_FALSE(StatusStripColor(9).isValid());
    struct Pic {
        bool enabled, over, down;
        int picture;
    };
    // A disabled close button always shows picture 1. When enabled, it shows 0 without rollover, 2
    // on rollover and 3 on rollover while pressed.
    for (const Pic& p : {Pic{false, true, true, 1}, Pic{true, false, true, 0}, Pic{true, true, false, 2},
                         Pic{true, true, true, 3}}) {
        TScanTab tab;
        tab.CloseEnabled = p.enabled;
        tab.CloseRollover = p.over;
        tab.CloseDown = p.down;
        EXPECT_EQ(TScanTabStrip::ClosePicture(tab), p.picture);
    }
    // The page interface: add, colour, remove, remove twice.
    TScanTabs host(nullptr);
    host.resize(400, 200);
    QWidget page;
    host.AddPage(&page, nullptr, "Result 1   ");
    host.SetPageState(&page, nsScan::ssPause, 50, false);
    const QImage image = host.Strip()->grab().toImage();
    const QRect r = host.Tab(0).Rect;
    EXPECT_EQ(QColor(image.pixel(r.left() + 4, r.top() + 20)), QColor(219, 140, 15));
    // A second removal of the same page is a no-op. The page's parent is cleared, so the host does
    // not delete this stack-allocated widget when it is destroyed.
    host.RemovePage(&page);
    host.RemovePage(&page);
    EXPECT_EQ(host.Count(), 0);
    EXPECT_EQ(page.parent(), nullptr);
}

TEST_F(ScanPage, CloseQueryByStatusAndPendingIdentification) {
    TfMain& f = make();
    TScanResult* scan = adopt(f, 1);
    pump();
    // Each shared case sets the scan's status and perhaps a pending identification, then expects
    // exactly one question. Its icon bits (flags & 0xF0) tell which kind of question was asked.
    for (const TCloseQueryCase& c : kCloseQueryCases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " pending " << c.pending);
        scan->SetScanStatus(c.status);
        // A null entry is enough to make an identification count as pending. It is cleared after
        // each case.
        if (c.pending) f.Session->PendingIdentifications.push_back(nullptr);
        boxes.boxes.clear();
        boxes.answer = c.answer;
        EXPECT_EQ(f.Session->CloseQuery(), c.closes);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].flags & 0xF0, c.icon);
        f.Session->PendingIdentifications.clear();
    }
    scan->SetScanStatus(nsScan::ssEnded);
    // After the close the lists are empty and a late message about the scan is dropped.
    f.FormClose();
    // A status message naming the scan arrives after FormClose. Dispatching it must bring back
    // neither a result nor a tab.
    TMessage late;
    late.Msg = nsScan::WM_SCAN_STATUS;
    late.WParam = reinterpret_cast<WPARAM>(scan);
    late.LParam = nsScan::srAllDone;
    f.Session->Dispatch(late);
    EXPECT_TRUE(f.Session->ScanResults.empty());
    EXPECT_EQ(f.ScanTabs->Count(), 0);
}

namespace {
// Records every percent the task-bar progress is asked to show, into a vector owned by the test.
struct TRecordingTaskbar : ITaskbarBackend {
    explicit TRecordingTaskbar(std::vector<int>& shown) : Shown(shown) {}
    void Show(int percent) override { Shown.push_back(percent); }
    std::vector<int>& Shown;
};
} // namespace

TEST_F(ScanPage, TaskbarFollowsStartEndAndLastClose) {
    TfMain& f = make();
    std::vector<int> shown;
    // Replaces the window's task-bar output with the recorder, so each value the window shows can
    // be read back.
    f.TaskbarProgress = std::make_unique<TTaskbarProgress>(std::make_unique<TRecordingTaskbar>(shown));
    f.bStartClick(); // nothing ticked: 0 all the same
    pump();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), 0);
    TScanResult* scan = adopt(f, 1);
    pump();
    // The last live scan ended: 100, the timer stopped.
    EXPECT_EQ(shown.back(), 100);
    // The ended scan still owns its tab; only the close request below removes it.
    EXPECT_FALSE(f.ScanTabs->Tab(0).Scan == nullptr);
    // Closing the last tab resets the task bar to 0 and returns to the configuration page.
    scan->PostCloseRequest();
    pump();
    EXPECT_EQ(shown.back(), 0);
    EXPECT_EQ(f.pcMain->currentWidget(), f.tsScanConfig);
}

TEST_F(ScanPage, TabMenuForARunningScanBesideAFinishedOne) {
    TfMain& f = make();
    TScanResult* ended = adopt(f, 1);
    pump();
    TScanResult* running = adopt(f, 2, 2);
    pump();
    ASSERT_EQ(running->GetStatus(), nsScan::ssRun);
    // Cache erasing stays disabled while any scan runs, even though the first one has ended.
    EXPECT_FALSE(f.bCacheErase->isEnabled());
    // After a refresh tick, the running scan's tab has its close button disabled.
    f.Session->OnRefreshTimer();
    EXPECT_FALSE(f.ScanTabs->Tab(1).CloseEnabled);
    f.ScanTabs->Strip()->grab();
    struct Item {
        TScanResult* scan;
        bool close, closeAll, stop, pause;
    };
    // A running scan's menu offers Close all, Stop and Pause but not Close. An ended scan's menu
    // offers only Close.
    for (const Item& item :
         {Item{running, false, true, true, true}, Item{ended, true, false, false, false}}) {
        EXPECT_EQ(f.PrepareTabMenu(f.ScanTabs->Tab(item.scan == ended ? 0 : 1).Rect.center()), item.scan);
        EXPECT_EQ(f.miClose1ScanResult->isVisible(), item.close);
        EXPECT_EQ(f.miCloseAllScanResult->isVisible(), item.closeAll);
        EXPECT_EQ(f.miStop1ScanResult->isVisible(), item.stop);
        EXPECT_EQ(f.miPauseContinue1ScanResult->isVisible(), item.pause);
    }
    // A close request for the running scan changes nothing.
    running->PostCloseRequest();
    pump();
    EXPECT_EQ(f.ScanTabs->Count(), 2);
    EXPECT_FALSE(f.Session->CloseQuery());
    // The running scan is stopped and its events drained before the test ends.
    running->Stop();
    pump();
}

TEST(ScanSettingsText, GoldenTexts) {
    TScanCriteria identical{};
    identical.ModeIdentical = 1;
    identical.AllFilesCRC = 1;
    identical.Sensibility = 2;
    // Both records are completed before their texts are built. The identical text prints no
    // sensibility even though 2 was set, while the similar text prints the media flags and
    // Sensibility:3.
    CompleteScanCriteria(identical);
    EXPECT_EQ(TScanSession::BuildCriteriaText(identical),
              "Mode:Identical\r\n\tFileX:true\r\nProperties criteria\r\n\tSame filename:false\r\n"
              "\tSame extension:false\r\n\tSame size:false\r\n\tSame date:false\r\n");
    TScanCriteria similar{};
    similar.Images = 1;
    similar.Sensibility = 3;
    CompleteScanCriteria(similar);
    EXPECT_EQ(TScanSession::BuildCriteriaText(similar),
              "Mode:Similar\r\n\tImages:true\r\n\tVideos:false\r\n\tAudios:false\r\nSensibility:3\r\n"
              "Properties criteria\r\n\tSame filename:false\r\n\tSame extension:false\r\n"
              "\tSame size:false\r\n\tSame date:false\r\n");
    TScanParams p{};
    p.ScanId = 7;
    p.ReferentFileVideo = -1;
    const QString text = TScanSession::BuildScanSettingsText(identical, p);
    EXPECT_TRUE(text.startsWith("\r\n|-------------------------------------------|\r\n"
                                "|           STARTING   NEW   SCAN           |\r\n"));
    EXPECT_TRUE(text.contains("\r\nsScanParams:\r\n===========\r\nSearch No:7\r\nReferentFileX:0\r\n"
                              "ReferentFileImage:0\r\nReferentFileVideo:-1\r\n"));
    EXPECT_TRUE(text.contains("IdentifySubGroupsAutoRegroup:false\r\n\r\nItinerantFileSystem:false\r\n"));
    EXPECT_TRUE(text.endsWith("bScanEmptyFiles:false\r\nFollowJunctionPoints:false\r\nSpeedVsRam:false\r\n"));
    // 4 + 2 + 7 + 2 + 16 = 31 lines, so splitting on "\r\n" gives 32 pieces.
    EXPECT_EQ(text.split("\r\n").size(), 4 + 2 + 7 + 2 + 16 + 1); // the last line ends too
}

namespace {
// Sets how many items of each pool of the scan count as treated.
void setTreated(TScanResult* scan, int treated) {
    // Walks every pool slot. Slots that are empty or not live stub pools are skipped, since
    // dynamic_cast yields null for them.
    for (int i = 0; i < nsScan::kPoolCount; ++i)
        if (auto* pool = dynamic_cast<TLiveStubPool*>(scan->GetScanFile(i))) pool->SetTreated(treated);
}
} // namespace

TEST_F(ScanPage, RefreshTicksUpdateTheShownScanEveryTickAndTheOthersOnEvenTicks) {
    TfMain& f = make();
    std::vector<int> shown;
    f.TaskbarProgress = std::make_unique<TTaskbarProgress>(std::make_unique<TRecordingTaskbar>(shown));
    TScanResult* other = adopt(f, 1, 2);
    TScanResult* active = adopt(f, 2, 2);
    pump();
    ASSERT_EQ(f.Session->ActiveScan(), active);
    ASSERT_TRUE(TScanSession::IsLive(other) && TScanSession::IsLive(active));
    // One extra tick when the count is odd lines the ticks up, so the first tick below refreshes
    // only the shown scan and the next refreshes both.
    if (f.Session->RefreshTickCount % 2 != 0) f.Session->OnRefreshTimer(); // the next tick is odd
    // Half of every pool treated: 50 % once refreshed.
    setTreated(other, 1);
    setTreated(active, 1);
    f.Session->OnRefreshTimer();
    // One of two items treated gives 50 % for the shown scan. The other scan still reads 0 because
    // this tick skipped it.
    EXPECT_EQ(active->ProgressPercent(), 50);
    EXPECT_EQ(other->ProgressPercent(), 0);
    EXPECT_EQ(shown.back(), 50);
    EXPECT_EQ(f.ScanTabs->Tab(1).Percent, 50);
    EXPECT_EQ(f.ScanTabs->Tab(0).Percent, 0);
    f.Session->OnRefreshTimer();
    EXPECT_EQ(other->ProgressPercent(), 50);
    EXPECT_EQ(f.ScanTabs->Tab(0).Percent, 50);
    // All treated while running: the task bar stays below 100 until the end.
    setTreated(active, 2);
    f.Session->OnRefreshTimer();
    EXPECT_EQ(shown.back(), 99);
    // The other scan shown: the task bar follows it; the first is refreshed on even ticks only.
    f.ScanTabs->SetCurrentIndex(0);
    setTreated(active, 0);
    f.Session->OnRefreshTimer(); // even
    EXPECT_EQ(shown.back(), 50);
    EXPECT_EQ(active->ProgressPercent(), 0);
    setTreated(active, 1);
    f.Session->OnRefreshTimer(); // odd
    EXPECT_EQ(active->ProgressPercent(), 0);
    f.Session->OnRefreshTimer();
    EXPECT_EQ(active->ProgressPercent(), 50);
    // Both scans are stopped and drained so the test ends with no live scan.
    other->Stop();
    active->Stop();
    pump();
}

TEST_F(ScanPage, IdentificationOutcomesThatStartNoScan) {
    TfMain& f = make();
    struct Case {
        int state;
        bool pending;
        bool warns;
    };
    // Each non-cancelled case takes a distinct address from this array, used only to match the
    // entry it put among the pending identifications.
    int dialogs[4] = {};
    // Cancelling never warns. Nothing-to-scan warns whether or not the dialog was pending. The
    // unnamed state 7 neither warns nor starts a scan.
    const Case cases[] = {
        {nsScan::idsCancelled, true, false},
        {nsScan::idsNothingToScan, true, true},
        {nsScan::idsNothingToScan, false, true},
        {7, true, false},
    };
    // A cancelled dialog is asked only for the folders its walks still waited on: one whose walks had all
    // ended names none.
    TfPrepareGroopPool cancelled(nullptr, TScanCriteria{}, TScanParams{}, {}, nullptr, f.Session->Handle());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " pending " << c.pending);
        // Otherwise the window never reads a dialog that brings no scan.
        auto* dialog = c.state == nsScan::idsCancelled
                           ? &cancelled
                           : reinterpret_cast<TfPrepareGroopPool*>(&dialogs[&c - cases]);
        if (c.pending) f.Session->PendingIdentifications.push_back(dialog);
        boxes.boxes.clear();
        // In every case the dialog leaves the pending list, no result or tab is opened, and the
        // window leaves its busy state with both erase buttons enabled.
        f.Session->OnFilesIdentified(dialog, c.state);
        EXPECT_TRUE(f.Session->PendingIdentifications.empty());
        ASSERT_EQ(boxes.boxes.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_TRUE(boxes.boxes[0].text.startsWith("The search for duplicates is impossible"));
            EXPECT_EQ(boxes.boxes[0].flags & 0xF0, static_cast<unsigned>(MB_ICONWARNING));
        }
        EXPECT_TRUE(f.Session->ScanResults.empty());
        EXPECT_EQ(f.ScanTabs->Count(), 0);
        EXPECT_EQ(f.pcMain->currentWidget(), f.tsScanConfig);
        EXPECT_TRUE(f.bCacheErase->isEnabled());
        EXPECT_TRUE(f.bThumbnailsErase->isEnabled());
    }
}

TEST_F(ScanPage, ThemeWithoutTheCheckedModePictureStillSwitchesMode) {
    // The theme supplies only the unchecked mode picture, saved as a solid red image. ThemesRoot
    // is set before the window is made and cleared right after, so other tests use the default
    // themes.
    const QString themes = dir.path() + "/Themes";
    QDir().mkpath(themes + "/Plain/Common");
    QImage unchecked(20, 20, QImage::Format_RGB32);
    unchecked.fill(Qt::red);
    ASSERT_TRUE(unchecked.save(themes + "/Plain/Common/ModeUnchecked.png", "PNG"));
    TfMain::ThemesRoot = themes;
    TfMain& f = make();
    TfMain::ThemesRoot.clear();
    ASSERT_EQ(f.cbThemes->currentText(), "Plain");
    // Start-up: media mode, the theme's picture on the other mode.
    EXPECT_EQ(f.imCheckMediaContent->property("Tag").toInt(), 1);
    // The mode that is not selected shows the theme's red unchecked picture.
    EXPECT_EQ(QColor(f.imCheckAllFilesType->pixmap().toImage().pixel(5, 5)), QColor(Qt::red));
    // Clicking the picture switches to identical mode even without a checked picture. It enables
    // the CRC box, disables the media buttons and shows the file criteria page.
    click(f.imCheckAllFilesType);
    EXPECT_EQ(f.imCheckAllFilesType->property("Tag").toInt(), 1);
    EXPECT_EQ(f.imCheckMediaContent->property("Tag").toInt(), 0);
    EXPECT_TRUE(f.cbAllFilesCRC->isEnabled());
    EXPECT_FALSE(f.sbImages->isEnabled());
    EXPECT_EQ(f.pcCriteria->currentWidget(), f.tsFileX);
    // The media label switches back, re-enabling the media buttons and showing the media criteria
    // page.
    click(f.lCheckMediaContent);
    EXPECT_EQ(f.imCheckMediaContent->property("Tag").toInt(), 1);
    EXPECT_TRUE(f.sbImages->isEnabled());
    EXPECT_EQ(f.pcCriteria->currentWidget(), f.tsMedia);
}
