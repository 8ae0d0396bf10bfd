// The tips: the counting rule, the requests the window answers, and the tip window's two boxes.
#include "MainEnv.h"

#include "tests/support/StandInScan.h"
#include "ui/TipDialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

namespace {

class Tips : public MainEnv {
public:
    void SetUp() override {
        MainEnv::SetUp();
        TfMain::LangFolder = dir.path() + "/no-lang";
        TfTip::PicturesFolder = QCoreApplication::applicationDirPath() + "/../../Pictures";
    }
    void TearDown() override {
        closeTips();
        MainEnv::TearDown();
        TfMain::LangFolder = "Lang";
        TfTip::PicturesFolder.clear();
    }
    // The tip windows open now, in creation order.
    QList<TfTip*> tips() const {
        return form ? form->findChildren<TfTip*>(Qt::FindDirectChildrenOnly) : QList<TfTip*>{};
    }
    void closeTips() {
        for (TfTip* t : tips())
            t->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The tips of one ended scan, as the scan asks for them.
    void scanEnded(TfMain& f) {
        for (int tip : {tipPanels, tipTabMenu, tipMoveCell})
            f.ShowTipMessage(tip);
    }
    std::vector<std::int32_t> counters() const {
        return {AppParams.TipOnStarting1, AppParams.TipOn1stDoublon, AppParams.TipMinMaxPanels,
                AppParams.TipClicTabSearch, AppParams.TipMoveCell};
    }
};

} // namespace

TEST(TipCounting, CountsDownShowsAtZeroAndStartsAgainAtTen) {
    struct Case {
        std::int32_t before;
        bool shows;
        std::int32_t after;
    };
    for (const Case& c : {Case{1, true, 10}, Case{2, false, 1}, Case{10, false, 9}, Case{0, false, 0},
                          Case{-1, false, -1}, Case{-7, false, -7}}) {
        SCOPED_TRACE(c.before);
        std::int32_t counter = c.before;
        EXPECT_EQ(CountTip(counter), c.shows);
        EXPECT_EQ(counter, c.after);
    }
}

TEST_F(Tips, EndedScansShowTipsTwoFourAndFiveAtTheirTurnThenEveryTenth) {
    TfMain& f = make();
    ASSERT_TRUE(f.cbShowHint->isChecked());
    EXPECT_EQ(counters(), (std::vector<std::int32_t>{1, 1, 7, 10, 15}));
    std::map<int, std::vector<int>> shownAt; // tip -> ended-scan numbers
    for (int scan = 1; scan <= 35; ++scan) {
        scanEnded(f);
        for (TfTip* t : tips()) {
            const int tip = t->TipCounter == &AppParams.TipMinMaxPanels    ? 2
                            : t->TipCounter == &AppParams.TipClicTabSearch ? 4
                                                                           : 5;
            shownAt[tip].push_back(scan);
        }
        closeTips();
    }
    EXPECT_EQ(shownAt[2], (std::vector<int>{7, 17, 27}));
    EXPECT_EQ(shownAt[4], (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(shownAt[5], (std::vector<int>{15, 25, 35}));
}

// One tip window at a time, a dialog of the main window (above it, not above
// every program): tips due while one is open are counted and wait for its close.
TEST_F(Tips, OneTipWindowAtATimeAboveTheMainWindowOnly) {
    TfMain& f = make();
    AppParams.TipMinMaxPanels = 1;
    AppParams.TipClicTabSearch = 1;
    AppParams.TipMoveCell = 2;
    scanEnded(f);
    ASSERT_EQ(tips().size(), 1);
    TfTip* first = tips()[0];
    EXPECT_EQ(first->TipCounter, &AppParams.TipMinMaxPanels);
    EXPECT_FALSE(first->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(first->isWindow());
    EXPECT_EQ(first->parentWidget(), &f);
    EXPECT_EQ(counters(), (std::vector<std::int32_t>{1, 1, 10, 10, 1}));
    // A second ended scan counts while the first tip is open; tip 5 is now due too.
    scanEnded(f);
    EXPECT_EQ(tips().size(), 1);
    EXPECT_EQ(counters(), (std::vector<std::int32_t>{1, 1, 9, 9, 10}));
    // Each close lets the next waiting tip show.
    const auto closeTheTip = [&] {
        tips()[0]->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        PumpFor(20);
    };
    std::vector<std::int32_t*> shown;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tips().size(), 1) << i;
        shown.push_back(tips()[0]->TipCounter);
        closeTheTip();
    }
    EXPECT_EQ(shown, (std::vector<std::int32_t*>{&AppParams.TipMinMaxPanels, &AppParams.TipClicTabSearch,
                                                 &AppParams.TipMoveCell}));
    EXPECT_TRUE(tips().isEmpty());
    // Hints switched off while tips wait: the waiting ones never show.
    AppParams.TipMinMaxPanels = AppParams.TipClicTabSearch = 1;
    scanEnded(f);
    ASSERT_EQ(tips().size(), 1);
    tips()[0]->cbShowDoNotShowAnyHintAgain->setChecked(true);
    closeTheTip();
    EXPECT_TRUE(tips().isEmpty());
}

TEST_F(Tips, TipsThatDoNothing) {
    TfMain& f = make();
    const auto before = counters();
    // No tip 3, none above 5.
    for (int tip : {3, 6, -1})
        f.ShowTipMessage(tip);
    EXPECT_EQ(counters(), before);
    // Hints off: nothing counts, nothing shows.
    f.cbShowHint->setChecked(false);
    for (int tip : {0, 1, 2, 4, 5})
        f.ShowTipMessage(tip);
    EXPECT_EQ(counters(), before);
    EXPECT_TRUE(tips().isEmpty());
    // Tip 0 away from the configuration page: not counted yet.
    f.cbShowHint->setChecked(true);
    f.pcMain->setCurrentWidget(f.tsParams);
    f.ShowTipMessage(tipFirstSearch);
    EXPECT_EQ(AppParams.TipOnStarting1, 1);
    EXPECT_TRUE(tips().isEmpty());
    // On the page it counts and shows, with its text and picture.
    f.pcMain->setCurrentWidget(f.tsScanConfig);
    f.ShowTipMessage(tipFirstSearch);
    ASSERT_EQ(tips().size(), 1);
    EXPECT_EQ(AppParams.TipOnStarting1, 10);
    EXPECT_TRUE(tips()[0]->TipText.startsWith("\tHow to carry out your first search."));
    EXPECT_FALSE(tips()[0]->imTipUp->isHidden());
}

TEST_F(Tips, NoTipOnceTheWindowHasClosed) {
    TfMain& f = make();
    AppParams.TipMinMaxPanels = 1;
    f.FormClose();
    TMessage late;
    late.Msg = WM_SHOW_TIP;
    late.WParam = tipPanels;
    f.Dispatch(late);
    EXPECT_TRUE(tips().isEmpty());
    EXPECT_EQ(AppParams.TipMinMaxPanels, 1);
}

TEST_F(Tips, TipFourNamesAResultTab) {
    TfMain& f = make();
    AppParams.TipClicTabSearch = 1;
    f.ShowTipMessage(tipTabMenu);
    ASSERT_EQ(tips().size(), 1);
    EXPECT_TRUE(
        tips()[0]->TipText.endsWith("You can manage each tab \"Result \" by right clicking on the title."));
}

TEST_F(Tips, ClosingWithTheBoxes) {
    TfMain& f = make();
    struct Case {
        const char* name;
        bool hideThis, hideAll, untickMeanwhile;
        std::int32_t counter;
        bool hintAfter;
    };
    const Case cases[] = {
        {"nothing ticked", false, false, false, 10, true},
        {"hide this tip", true, false, false, -1, true},
        {"hide all", false, true, false, 10, false},
        // The hint box the user unticked while the tip was open stays unticked, and no counter is re-armed.
        {"unticked meanwhile", false, false, true, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.cbShowHint->setChecked(true);
        AppParams.TipMinMaxPanels = 1;
        AppParams.TipMoveCell = 3;
        f.ShowTipMessage(tipPanels);
        ASSERT_EQ(tips().size(), 1);
        TfTip* tip = tips()[0];
        tip->cbDoNotShowThisTipAgain->setChecked(c.hideThis);
        tip->cbShowDoNotShowAnyHintAgain->setChecked(c.hideAll);
        if (c.untickMeanwhile) f.cbShowHint->setChecked(false);
        tip->bOk->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(tips().isEmpty());
        EXPECT_EQ(AppParams.TipMinMaxPanels, c.counter);
        EXPECT_EQ(f.cbShowHint->isChecked(), c.hintAfter);
        EXPECT_EQ(AppParams.TipMoveCell, 3);
    }
    // Escape closes like the button: the box is read once.
    f.cbShowHint->setChecked(true);
    AppParams.TipMinMaxPanels = 1;
    f.ShowTipMessage(tipPanels);
    ASSERT_EQ(tips().size(), 1);
    tips()[0]->cbDoNotShowThisTipAgain->setChecked(true);
    tips()[0]->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(tips().isEmpty());
    EXPECT_EQ(AppParams.TipMinMaxPanels, -1);
}

TEST_F(Tips, WindowLayout) {
    TfMain& f = make();
    // No picture, no counter, no hint box: the text runs to 15 pixels from the right edge, the boxes are
    // hidden.
    auto* bare = new TfTip(&f, "Short.", nullptr, nullptr, -1, 0);
    EXPECT_TRUE(bare->imTipUp->isHidden());
    EXPECT_TRUE(bare->cbDoNotShowThisTipAgain->isHidden());
    EXPECT_TRUE(bare->cbShowDoNotShowAnyHintAgain->isHidden());
    EXPECT_EQ(bare->lInfo->x() + bare->lInfo->width(), bare->width() - 15);
    EXPECT_EQ(bare->pTop->height(), 98);
    EXPECT_EQ(bare->height(), 159);
    bare->close();
    // A text taller than the panel grows the panel, the button and the form by the same amount.
    std::int32_t counter = 5;
    QString tall;
    for (int i = 0; i < 12; ++i)
        tall += "Line " + QString::number(i) + "\r\n";
    auto* grown = new TfTip(&f, tall, &counter, f.cbShowHint, tipMoveCell, 0);
    const int d = grown->pTop->height() - 98;
    EXPECT_GT(d, 0);
    EXPECT_EQ(grown->pTop->height() - grown->lInfo->y() - grown->lInfo->height(), 20);
    EXPECT_EQ(grown->bOk->y(), 112 + d);
    EXPECT_EQ(grown->height(), 159 + d);
    EXPECT_EQ(grown->cbShowDoNotShowAnyHintAgain->y(), 131 + d);
    // The picture straddles the panel's edge, text beside it.
    EXPECT_FALSE(grown->imTipUp->isHidden());
    EXPECT_EQ(grown->imTipUp->y(), (grown->height() - 120) / 2);
    EXPECT_EQ(grown->imTipDown->y(), grown->imTipUp->y());
    EXPECT_EQ(grown->lInfo->x() + grown->lInfo->width(), 480 - 15);
    grown->close();
    // Shown later when asked.
    auto* later = new TfTip(&f, "Later.", nullptr, nullptr, -1, 50);
    EXPECT_FALSE(later->isVisible());
    QElapsedTimer clock;
    clock.start();
    while (!later->isVisible() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(later->isVisible());
    later->close();
}

TEST_F(Tips, AnEndedScanCountsItsThreeTipsOnlyWithHintsOn) {
    TfMain& f = make();
    auto endOneScan = [&f](int id) {
        f.Session->AdoptScan(MakeStandInScan(id, f.Session->Handle()));
        // The scan ends at once and asks for its tips half a second later.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 1200)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    endOneScan(1);
    EXPECT_EQ(AppParams.TipMinMaxPanels, 6);
    EXPECT_EQ(AppParams.TipClicTabSearch, 9);
    EXPECT_EQ(AppParams.TipMoveCell, 14);
    f.cbShowHint->setChecked(false);
    endOneScan(2);
    EXPECT_EQ(AppParams.TipMinMaxPanels, 6);
    EXPECT_EQ(AppParams.TipMoveCell, 14);
}
