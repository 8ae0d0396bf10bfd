// The result page: its controls by scan kind, the panel, the zoom, the progress and the texts.
#include "GridTestSupport.h"

#include "scan/control/ScanDispatcher.h"

#include <QAction>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QSlider>
#include <QStatusBar>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace gridtest;

// An identical scan offers no media filter and no sub-groups; an image scan only the image filter, all down.
TEST(ScanResultTab, ButtonsByScanKind) {
    {
        TGridScan s(IdenticalByName());
        for (QToolButton* b : {s.page->sbFilterFTimage, s.page->sbFilterFTvideo, s.page->sbFilterFTaudio,
                               s.page->sbShowHideSubGroups})
            EXPECT_FALSE(b->isEnabled());
        EXPECT_FALSE(s.page->lVolumeDupl->isVisibleTo(s.page));
        EXPECT_EQ(s.page->tbCellsSize->maximum(), 4);
        EXPECT_TRUE(s.page->tbCellsSize->isVisibleTo(s.page));
    }
    TGridScan s(SimilarMedia(true, false, false));
    EXPECT_TRUE(s.page->sbFilterFTimage->isEnabled());
    EXPECT_FALSE(s.page->sbFilterFTvideo->isEnabled());
    EXPECT_FALSE(s.page->sbFilterFTaudio->isEnabled());
    EXPECT_TRUE(s.page->sbShowHideSubGroups->isEnabled());
    for (QToolButton* b : {s.page->sbFilterFTimage, s.page->sbFilterFTvideo, s.page->sbFilterFTaudio})
        EXPECT_TRUE(b->isChecked());
    EXPECT_FALSE(s.page->sbShowHideSubGroups->isChecked());
    EXPECT_TRUE(s.page->lVolumeDupl->isVisibleTo(s.page));
    EXPECT_EQ(s.host.PageCount(), 1);
    EXPECT_EQ(s.host.PageCaption(0), "Result 1   ");
}

// The panel toggles by its menu item and by a double click on its background.
TEST(ScanResultTab, PanelToggle) {
    TGridScan s(IdenticalCrcCriteria());
    TScanResultPage& p = *s.page;
    EXPECT_EQ(p.miPanelSize->text(), "Reduce the panel");
    p.miPanelSize->trigger();
    EXPECT_EQ(p.pLeft->width(), 10);
    EXPECT_EQ(p.miPanelSize->text(), "Enlarge the panel");
    QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(p.imLeft, &twice);
    EXPECT_EQ(p.pLeft->width(), 168);
    EXPECT_EQ(p.miPanelSize->text(), "Reduce the panel");
    p.miPanelSize->trigger();
    s.host.ApplyLanguageTexts(); // a refresh names the item by the state
    EXPECT_EQ(p.miPanelSize->text(), "Enlarge the panel");
}

// One "Zoom change" per move; the grid keeps the focus; the zoom keys move the bar.
TEST(ScanResultTab, ZoomMoves) {
    TGridScan s(SimilarMedia(true, false, false));
    s.host.show();
    TScanResultPage& p = *s.page;
    p.tbCellsSize->setValue(3);
    p.tbCellsSize->setValue(4);
    p.tbCellsSize->setValue(4);
    EXPECT_EQ(p.dgScan->CellsSizeLevel, 4);
    EXPECT_EQ(s.host.focusWidget(), p.dgScan);
    QKeyEvent minus(QEvent::KeyPress, Qt::Key_Minus, Qt::KeypadModifier);
    QApplication::sendEvent(p.dgScan, &minus);
    EXPECT_EQ(p.tbCellsSize->value(), 3);
    QKeyEvent plus(QEvent::KeyPress, Qt::Key_Plus, Qt::NoModifier);
    QApplication::sendEvent(p.dgScan, &plus);
    EXPECT_EQ(p.tbCellsSize->value(), 2);
    QStringList zooms;
    for (const QString& e : s.log.Entries())
        if (e.contains("Zoom change")) zooms << e.mid(e.indexOf("New level:"), 11);
    EXPECT_EQ(zooms, (QStringList{"New level:3", "New level:4", "New level:3", "New level:2"}));
}

namespace {

struct TProgressCase {
    const char* name;
    int treated, held;
    TScanStatus status;
    bool final;
    QString label; // "" when the label keeps its text
    int percent;
    int barOf142;          // the bar's width in the 142 usable pixels
    bool cutShort = false; // the walk was cut short
};

} // namespace

// The percentage, the bar and ProgressPercent; a paused scan keeps everything; a scan cut short never
// shows 100.
TEST(ScanResultTab, ProgressTable) {
    const QChar point = QLocale().decimalPoint().at(0);
    const TProgressCase cases[] = {
        {"nothing held", 0, 0, ssRun, false, QString("0") + point + "0%", 0, 0},
        {"3 of 8", 3, 8, ssRun, false, QString("37") + point + "5%", 37, 53},
        {"above 99.9", 9, 8, ssRun, false, QString("99") + point + "9%", 99, 141},
        {"ended, not final", 9, 8, ssEnded, false, "", 112, 159},
        {"final", 5, 8, ssEnded, true, "100%", 100, 142},
        // Cut short: never 100, whatever the pools treated.
        {"stopped, all treated", 8, 8, ssAborted, false, QString("99") + point + "9%", 99, 141},
        {"walk cut short, final", 8, 8, ssEnded, true, QString("99") + point + "9%", 99, 141, true},
        {"walk cut short, 3 of 8", 3, 8, ssEnded, true, QString("37") + point + "5%", 37, 53, true},
    };
    for (const TProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        TGridScan s(IdenticalCrcCriteria());
        s.Pool(0).AddFile(1);
        for (int i = 1; i < c.held; ++i)
            s.Pool(0).AddFile(1);
        if (c.held == 0) s.Pool(0).Devices[0]->Items.clear();
        s.Pool(0).Devices[0]->Treated.store(c.treated);
        s.scan->WalkCutShort = c.cutShort;
        s.scan->SetScanStatus(c.status);
        const QString before = s.page->lProgress->text();
        s.scan->UpdateProgress(c.final);
        EXPECT_EQ(s.page->lProgress->text(), c.label.isEmpty() ? before : c.label);
        EXPECT_EQ(s.scan->ProgressPercent(), c.percent);
        EXPECT_EQ(s.page->imProgress->isVisibleTo(s.page) ? s.page->imProgress->width() : 0, c.barOf142);
    }
    TGridScan s(IdenticalCrcCriteria());
    for (int i = 0; i < 8; ++i)
        s.Pool(0).AddFile(1);
    s.Pool(0).Devices[0]->Treated.store(3);
    s.scan->SetScanStatus(ssRun);
    s.scan->UpdateProgress(false);
    const QString duration = s.page->lDuration->text();
    s.scan->SetScanStatus(ssPause);
    s.Pool(0).Devices[0]->Treated.store(6);
    PumpFor(20);
    s.scan->UpdateProgress(false);
    EXPECT_EQ(s.page->lProgress->text(), QString("37") + point + "5%");
    EXPECT_EQ(s.scan->ProgressPercent(), 37);
    EXPECT_EQ(s.page->lDuration->text(), duration);
}

TEST(ScanResultTab, DurationTexts) {
    TGridScan s(IdenticalCrcCriteria());
    const std::pair<std::int64_t, QString> cases[] = {{0, "0 ms"},
                                                      {999, "999 ms"},
                                                      {1000, "0'  01\""},
                                                      {61000, "1'  01\""},
                                                      {62 * 60000 + 3000, "62'  03\""}};
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(TScanResultPage::DurationText(ms), text) << ms;
}

namespace {

TScanCriteria Criteria(std::function<void(TScanCriteria&)> set) {
    TScanCriteria c{};
    set(c);
    CompleteScanCriteria(c);
    return c;
}

} // namespace

// The criteria hint, separators exact, and the folders hint.
TEST(ScanResultTexts, CriteriaHints) {
    const std::pair<TScanCriteria, QString> cases[] = {
        {Criteria([](TScanCriteria& c) {
             c.ModeIdentical = 1;
             c.AllFilesCRC = 1;
             c.FileName = 1;
         }),
         "Identical mode\r\n\r\n    + The contents must be identical\r\n\r\n    * Same name"},
        {Criteria([](TScanCriteria& c) { c.ModeIdentical = 1; }), "Identical mode\r\n\r\n"},
        {Criteria([](TScanCriteria& c) {
             c.Sensibility = 3;
             c.Images = 1;
             c.ImageSameProportion = 1;
             c.ImageSameDimension = 1;
             c.ImageRotSym = 1;
             c.Videos = 1;
             c.FileName = 1;
             c.FileSize = 1;
         }),
         "Similar mode\r\n\r\n  Sensitivity = Default\r\n  + Image files\r\n      * The images must have the "
         "same "
         "proportions and the same resolution\r\n      * Include rotations and symmetry\r\n  + Video "
         "files\r\n\r\n"
         "    * Same name\r\n    * Same size"},
        {Criteria([](TScanCriteria& c) {
             c.Sensibility = 4;
             c.Images = 1;
             c.ImageSameDimension = 1;
             c.Audios = 1;
             c.FileSize = 1;
             c.FileDate = 1;
         }),
         "Similar mode\r\n\r\n  Sensitivity = \r\n  + Image files\r\n  + Audio files\r\n\r\n    * Same "
         "size\r\n"
         "    * Same date"},
    };
    for (const auto& [criteria, hint] : cases) {
        TGridScan s(criteria, {"/a", "/b"});
        EXPECT_EQ(s.page->imLegCriteria->toolTip(), hint);
        EXPECT_EQ(s.page->imLegPaths->toolTip(), "Folders analyzed:  \r\n  + /a\r\n  + /b");
    }
    TGridScan none(IdenticalCrcCriteria(), {});
    EXPECT_EQ(none.page->imLegPaths->toolTip(), "Folders analyzed:  ");
    TScanParams third;
    third.ScanId = 3;
    TGridScan s(IdenticalCrcCriteria(), {"/a"}, third);
    EXPECT_EQ(s.host.PageCaption(0), "Result 3   ");
}

// A change of language rewrites the captions and keeps the counts and the duration.
TEST(ScanResultTexts, LanguageChangeKeepsCounters) {
    TGridScan s(IdenticalCrcCriteria());
    s.Pool(0).AddFile(1);
    s.scan->StartScan();
    auto groups = s.Groups(mtAnyFile, 2, 3);
    s.scan->AddDuplicates(4, 5000);
    s.Add(mtAnyFile, groups);
    s.scan->SetScanStatus(ssAborted);
    const QString duration = s.page->lDuration->text();
    ASSERT_TRUE(duration.startsWith("Duration: ")) << duration.toStdString();
    PumpFor(5); // a time measured again would differ
    s.host.ApplyLanguageTexts();
    EXPECT_EQ(s.page->lNbGroupsDupl->text(), "Groups identified: 2");
    EXPECT_EQ(s.page->lNbFilesDupl->text(), "Duplicates: 4");
    EXPECT_EQ(s.page->lVolumeDupl->text(), "Dupl. Vol: 4.88 Kib");
    EXPECT_EQ(s.page->lNbFiles2Scan->text(), "Files to analyze: 1");
    EXPECT_EQ(s.page->lDuration->text(), duration); // the time it took, which no progress writes any more
    EXPECT_EQ(s.page->sbStop->toolTip(), "Stop");
}

// The status label takes the bar's width: a long path shows its start and its
// end, the middle left out, and widens nothing; a short one shows whole.
TEST(ScanResultTab, StatusLabelTakesTheBarAndElidesInTheMiddle) {
    TGridScan s(IdenticalCrcCriteria());
    TScanResultPage& p = *s.page;
    PumpFor(20);
    const int pageWidth = p.width();
    EXPECT_GT(p.sbPanel0->width(), p.sb->width() * 3 / 4);
    const QString path =
        "/home/ann/Pictures/" + QString("a rather long folder name/").repeated(12) + "holiday-2019-07-14.jpg";
    p.SetStatusBarText(0, path);
    PumpFor(20);
    EXPECT_EQ(p.sbPanel0->text(), path);
    const QString shown = p.sbPanel0->ShownText();
    EXPECT_TRUE(shown.startsWith("/home/ann/Pictures/")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("holiday-2019-07-14.jpg")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_LE(p.sbPanel0->fontMetrics().horizontalAdvance(shown), p.sbPanel0->contentsRect().width());
    EXPECT_EQ(p.width(), pageWidth);
    p.SetStatusBarText(0, "/data/a.jpg");
    EXPECT_EQ(p.sbPanel0->ShownText(), "/data/a.jpg");
}

// The counters of the left panel show their whole text, however many digits.
TEST(ScanResultTab, CountersFitTheirText) {
    TGridScan s(IdenticalCrcCriteria());
    TScanResultPage& p = *s.page;
    p.ShowFilesToScan(1234567890);
    auto groups = s.Groups(mtAnyFile, 2, 3);
    s.scan->AddDuplicates(1234567, 987654321098LL);
    s.Add(mtAnyFile, groups);
    for (QLabel* label : {p.lNbFiles2Scan, p.lNbGroupsDupl, p.lNbFilesDupl, p.lVolumeDupl, p.lDuration}) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_GE(label->width(), label->sizeHint().width());
        EXPECT_LE(label->geometry().right(), p.pLeft->width() - 1);
    }
    EXPECT_EQ(p.lNbFiles2Scan->text(), "Files to analyze: 1234567890");
    // The panel grew to hold them, and is that wide again once reduced and enlarged.
    const int grown = p.pLeft->width();
    EXPECT_GT(grown, 168);
    p.miPanelSize->trigger();
    EXPECT_EQ(p.pLeft->width(), 10);
    p.miPanelSize->trigger();
    EXPECT_EQ(p.pLeft->width(), grown);
}

// Files and folders identification could not read show on the status bar, and
// only when there are some; a change of language keeps the counts.
TEST(ScanResultTab, WhatCouldNotBeReadIsShown) {
    {
        TGridScan s(IdenticalCrcCriteria());
        s.Pool(0).AddFile(1);
        s.scan->StartScan();
        EXPECT_FALSE(s.page->lNotRead->isVisibleTo(s.page));
        EXPECT_FALSE(s.page->imNotRead->isVisibleTo(s.page));
    }
    TGridScan s(IdenticalCrcCriteria());
    s.Pool(0).AddFile(1);
    s.scan->FilesNotRead = 3;
    s.scan->FoldersNotRead = 1;
    s.scan->StartScan();
    TScanResultPage& p = *s.page;
    EXPECT_TRUE(p.lNotRead->isVisibleTo(&p));
    EXPECT_TRUE(p.imNotRead->isVisibleTo(&p));
    EXPECT_FALSE(p.imNotRead->pixmap().isNull());
    EXPECT_EQ(p.lNotRead->text(), "Files not read: 3   Folders not read: 1");
    EXPECT_TRUE(p.lNotRead->toolTip().contains("the log names each one"));
    s.scan->SetScanStatus(ssEnded);
    s.host.ApplyLanguageTexts();
    EXPECT_EQ(p.lNotRead->text(), "Files not read: 3   Folders not read: 1");
}
