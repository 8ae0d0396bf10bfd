// The headers and the empty grid, painted on a recording canvas.
#include "GridTestSupport.h"

#include <QToolButton>

#include <algorithm>
#include <iterator>

#include <gtest/gtest.h>

using namespace gridtest;

namespace {

std::vector<TCanvasCall> Paint(TScanDrawGrid& g, int col, int row) {
    TRecordingCanvas canvas;
    if (row != col) { // the first paint sizes the fixed row and column
        g.PaintCells(canvas, g.viewport()->rect());
        canvas.Calls.clear();
    }
    const QRect rect = g.CellRect(col, row);
    if (row == 0 && col > 0)
        g.DrawColHeader(canvas, col, rect);
    else if (col == 0 && row > 0)
        g.DrawRowHeader(canvas, row, rect);
    else
        g.DrawEmptyResult(canvas);
    return canvas.Calls;
}

QStringList Texts(const std::vector<TCanvasCall>& calls) {
    QStringList texts;
    for (const TCanvasCall& c : calls)
        if (c.What == TCanvasCall::Write) texts << c.Text;
    return texts;
}

} // namespace

// A hidden group before it: row 2 reads "Group number: 2" and describes the third group.
TEST(GridHeaders, RowHeaderCountsShownGroups) {
    TGridScan s(SimilarMedia(true, true, false));
    s.Add(mtImage, s.Groups(mtImage, 1, 2));
    s.Add(mtVideo, s.Groups(mtVideo, 1, 3));
    s.Add(mtImage, s.Groups(mtImage, 1, 4));
    s.page->sbFilterFTvideo->click();
    const auto calls = Paint(s.Grid(), 0, 2);
    EXPECT_EQ(Texts(calls), (QStringList{"Group number: 2", "Number of files: 4", "Dupl. Vol: 2.93 Kib"}));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].What, TCanvasCall::Fill);
    EXPECT_EQ(calls[0].Color, s.host.Theme().ColorCellFixedBack);
    // Mode 2: the image group's picture below the texts.
    bool picture = false;
    for (const TCanvasCall& c : calls)
        picture = picture ||
                  (c.What == TCanvasCall::Image && c.List == &s.host.Theme().ilGroupNormal && c.Index == 1);
    EXPECT_TRUE(picture);
}

// A reduced panel paints only its fill; a scan without volumes writes two lines.
TEST(GridHeaders, CollapsedPanelAndNoVolumes) {
    TGridScan s(IdenticalByName());
    s.Add(mtAnyFile, s.Groups(mtAnyFile, 1, 3));
    TScanDrawGrid& g = s.Grid();
    EXPECT_EQ(Texts(Paint(g, 0, 1)), (QStringList{"Group number: 1", "Number of files: 3"}));
    g.miGridPanelSizeClick();
    const auto calls = Paint(g, 0, 1);
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].What, TCanvasCall::Fill);
    EXPECT_EQ(calls[0].Color, s.host.Theme().ColorCellFixedBack);
}

// Column 1 is the master file's, in its own colour; others show their number, centred.
TEST(GridHeaders, ColumnHeaders) {
    TGridScan s(IdenticalCrcCriteria());
    s.Add(mtAnyFile, s.Groups(mtAnyFile, 1, 3));
    TScanDrawGrid& g = s.Grid();
    const auto master = Paint(g, 1, 0);
    ASSERT_EQ(Texts(master), QStringList{"1 (Master file)"});
    EXPECT_EQ(master.back().Color, s.host.Theme().ColorColumnMasterFileFont);
    EXPECT_EQ(master.back().Back, s.host.Theme().ColorCellFixedBack);
    const auto second = Paint(g, 2, 0);
    ASSERT_EQ(Texts(second), QStringList{"2"});
    EXPECT_EQ(second.back().Color, s.host.Theme().ColorColumnFont);
    const QRect cell = g.CellRect(2, 0);
    EXPECT_EQ(second.back().Rect.left(), cell.left() + ((cell.width() - second.back().Rect.width()) >> 1));
}

// The waiting animation moves only while the scan runs; once ended the message is centred, once
// stopped its lines are.
TEST(GridHeaders, EmptyGridByStatus) {
    TGridScan s(IdenticalCrcCriteria());
    TScanDrawGrid& g = s.Grid();
    const auto frameOf = [](const std::vector<TCanvasCall>& calls) {
        for (const TCanvasCall& c : calls)
            if (c.What == TCanvasCall::Image) return c.Index;
        return -1;
    };
    EXPECT_EQ(Texts(Paint(g, 1, 1)), QStringList{"Searching…"});
    const int waiting = g.ProgressFrame;
    Paint(g, 1, 1);
    EXPECT_EQ(g.ProgressFrame, waiting); // Waiting: the frame stays
    s.scan->SetScanStatus(ssRun);
    std::vector<int> frames;
    for (int i = 0; i < 13; ++i)
        frames.push_back(frameOf(Paint(g, 1, 1)));
    EXPECT_EQ(frames.front(), (waiting + 1) % 12);
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], (frames[i - 1] + 1) % 12); // through the twelve images and round
    s.scan->SetScanStatus(ssPause);
    const int paused = g.ProgressFrame;
    EXPECT_EQ(frameOf(Paint(g, 1, 1)), paused);
    EXPECT_EQ(g.ProgressFrame, paused);
    const QRect cell(g.ColWidth(0) + 1, g.RowHeight(0) + 1, g.ColWidth(1), g.RowHeight(1));
    s.scan->SetScanStatus(ssAborted);
    const auto stopped = Paint(g, 1, 1);
    EXPECT_EQ(frameOf(stopped), -1);
    std::vector<TCanvasCall> lines;
    std::copy_if(stopped.begin(), stopped.end(), std::back_inserter(lines),
                 [](const TCanvasCall& c) { return c.What == TCanvasCall::Write; });
    ASSERT_GE(lines.size(), 3u);
    int top = lines.front().Rect.top();
    EXPECT_EQ(top, (cell.top() + cell.top() + cell.height()) / 2 -
                       static_cast<int>(lines.size()) * lines.front().Rect.height() / 2);
    for (const TCanvasCall& line : lines) {
        EXPECT_LE(line.Rect.width(), cell.width()) << line.Text.toStdString(); // broken to the cell's width
        EXPECT_EQ(line.Rect.left(), (cell.left() + cell.left() + cell.width()) / 2 - line.Rect.width() / 2);
        EXPECT_EQ(line.Rect.top(), top);
        top += line.Rect.height();
    }
    s.scan->SetScanStatus(ssEnded);
    const auto calls = Paint(g, 1, 1);
    ASSERT_EQ(Texts(calls), QStringList{"No duplicates found!"});
    const QRect text = calls.back().Rect;
    EXPECT_EQ(text.left(), (cell.left() + cell.left() + cell.width()) / 2 - text.width() / 2);
    EXPECT_EQ(text.top(), (cell.top() + cell.top() + cell.height()) / 2 - text.height() / 2);
    EXPECT_EQ(frameOf(calls), -1);
}

// A scan that did not finish never reads as one that found nothing: a stopped scan's empty grid and its
// status bar say it was stopped and how many files it did not analyse; a scan whose walk was cut short
// says it stopped once it is over, its grid how many folders were not read, as its bar's counts do; an
// ended scan whose walk read everything it could says neither. Files that the workers could not read,
// counted while the scan runs, reach the bar, and the grid says how many: never "No duplicates found!".
// A change of language keeps the counts.
TEST(GridHeaders, AStoppedScanSaysSoAndHowManyFilesItDidNotAnalyse) {
    const QString stopped = "Search stopped", found = "No duplicates among the files analyzed";
    const struct {
        int files, treated;
        TScanStatus status;
        bool cutShort; // the walk was cut short
        int folders;   // folders not read
        QStringList grid;
        QString bar;    // empty: not shown
        int unread = 0; // files the workers could not read
    } cases[] = {
        {15,
         1,
         ssAborted,
         false,
         0,
         {stopped, "Files not analyzed: 14", found},
         "Search stopped   Files not analyzed: 14   "},
        {4,
         0,
         ssAborted,
         false,
         0,
         {stopped, "Files not analyzed: 4", found},
         "Search stopped   Files not analyzed: 4   "},
        {4,
         4,
         ssAborted,
         false,
         0,
         {stopped, "Files not analyzed: 0", found},
         "Search stopped   Files not analyzed: 0   "},
        {4, 4, ssEnded, false, 0, {"No duplicates found!"}, ""},
        {0, 0, ssEnded, true, 17, {stopped, "Folders not read: 17", found}, "Search stopped   "},
        {4, 4, ssEnded, true, 0, {stopped, found}, "Search stopped   "},
        {15,
         1,
         ssAborted,
         true,
         3,
         {stopped, "Files not analyzed: 14", "Folders not read: 3", found},
         "Search stopped   Files not analyzed: 14   "},
        {4, 4, ssEnded, false, 2, {"No duplicates found!"}, ""},
        {4, 4, ssEnded, false, 0, {"Files not read: 3", found}, "", 3},
        {4, 4, ssEnded, false, 2, {"Files not read: 1", "Folders not read: 2", found}, "", 1},
        {15,
         1,
         ssAborted,
         false,
         0,
         {stopped, "Files not analyzed: 14", "Files not read: 2", found},
         "Search stopped   Files not analyzed: 14   ",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grid.join('|').toStdString() + (c.cutShort ? " cut short" : ""));
        TGridScan s(IdenticalCrcCriteria());
        for (int i = 0; i < c.files; ++i)
            s.Pool(0).AddFile(100);
        s.Pool(0).Devices[0]->Treated = c.treated;
        s.scan->WalkCutShort = c.cutShort;
        s.scan->FoldersNotRead = c.folders;
        s.scan->StartScan();
        EXPECT_FALSE(s.page->lStopped->isVisibleTo(s.page));
        EXPECT_EQ(Texts(Paint(s.Grid(), 1, 1)), QStringList{"Searching…"});
        s.scan->FilesNotRead = c.unread;
        s.scan->UpdateProgress(false);
        s.scan->SetScanStatus(c.status);
        EXPECT_EQ(Texts(Paint(s.Grid(), 1, 1)).join(' ').toStdString(), c.grid.join(' ').toStdString());
        EXPECT_EQ(s.page->lNotRead->isVisibleTo(s.page), c.folders > 0 || c.unread > 0);
        if (c.folders > 0 || c.unread > 0) {
            EXPECT_EQ(s.page->lNotRead->text().toStdString(),
                      QString("Files not read: %1   Folders not read: %2")
                          .arg(c.unread)
                          .arg(c.folders)
                          .toStdString());
        }
        EXPECT_EQ(s.page->lStopped->isVisibleTo(s.page), !c.bar.isEmpty());
        if (c.bar.isEmpty()) continue;
        EXPECT_EQ(s.page->lStopped->text().toStdString(), c.bar.toStdString());
        s.host.ApplyLanguageTexts();
        EXPECT_EQ(s.page->lStopped->text().toStdString(), c.bar.toStdString());
    }
}
