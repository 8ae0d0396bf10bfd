// The result grid's geometry, zoom and the arrival of groups.
#include "GridTestSupport.h"

#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace gridtest;

namespace {

struct TGeometryCase {
    const char* name;
    TScanCriteria criteria;
    TMediaType type;
    std::array<int, 5> panel; // column 0 after the first paint at each level
    std::array<int, 5> column;
    std::array<int, 5> row;
};

} // namespace

// Column 0, the data columns and the rows of each kind of scan at every level.
TEST(GridGeometry, EachModeAtEachLevel) {
    const TGeometryCase cases[] = {
        {"similar images",
         SimilarMedia(true, false, false),
         mtImage,
         {145, 145, 145, 145, 145},
         {165, 180, 200, 320, 540},
         {95, 130, 140, 150, 150}},
        {"similar audio",
         SimilarMedia(false, false, true),
         mtAudio,
         {145, 145, 145, 145, 145},
         {165, 180, 200, 320, 540},
         {95, 130, 140, 150, 150}},
        {"identical contents",
         IdenticalCrcCriteria(),
         mtAnyFile,
         {145, 145, 145, 270, 540},
         {165, 180, 200, 200, 200},
         {92, 110, 120, 120, 120}},
        {"identical names",
         IdenticalByName(),
         mtAnyFile,
         {145, 145, 145, 145, 145},
         {165, 180, 200, 320, 540},
         {92, 110, 120, 120, 120}},
    };
    for (const TGeometryCase& c : cases) {
        for (int level = 0; level < kCellsSizeLevels; ++level) {
            SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
            TGridScan s(c.criteria);
            s.page->tbCellsSize->setValue(level);
            s.Add(c.type, s.Groups(c.type, 2, 3));
            s.FirstPaint();
            TScanDrawGrid& g = s.Grid();
            EXPECT_EQ(g.ColWidth(0), c.panel[level]);
            EXPECT_EQ(g.RowHeight(0), 16);
            for (int col = 1; col < g.ColCount(); ++col)
                EXPECT_EQ(g.ColWidth(col), c.column[level]) << "column " << col;
            for (int row = 1; row < g.RowCount(); ++row)
                EXPECT_EQ(g.RowHeight(row), c.row[level]) << "row " << row;
            // A zoom there and back gives the same geometry.
            s.page->tbCellsSize->setValue(level == 4 ? 0 : 4);
            s.page->tbCellsSize->setValue(level);
            EXPECT_EQ(g.ColWidth(0), c.panel[level]);
            EXPECT_EQ(g.ColWidth(g.ColCount() - 1), c.column[level]);
            EXPECT_EQ(g.RowHeight(1), c.row[level]);
        }
    }
}

// A narrower drag springs back, a wider one stays until the zoom changes; the same level changes nothing.
TEST(GridGeometry, DraggedWidthsAndSameLevelZoom) {
    TGridScan s(SimilarMedia(true, false, false));
    s.Add(mtImage, s.Groups(mtImage, 1, 3));
    TScanDrawGrid& g = s.Grid();
    g.SetColWidth(2, 50);
    EXPECT_EQ(g.ColWidth(2), 200);
    g.SetColWidth(2, 400);
    EXPECT_EQ(g.ColWidth(2), 400);
    g.SetCellsSize(2);
    EXPECT_EQ(g.ColWidth(2), 400);
    g.SetCellsSize(1);
    EXPECT_EQ(g.ColWidth(2), 180);
}

// A reduced panel stays 10 through zooms; enlarging gives the width by the mode.
TEST(GridGeometry, CollapsedPanelStaysThroughZoom) {
    for (const bool identical : {true, false}) {
        SCOPED_TRACE(identical ? "identical" : "similar");
        TGridScan s(identical ? IdenticalCrcCriteria() : SimilarMedia(true, false, false));
        s.Add(identical ? mtAnyFile : mtImage, s.Groups(identical ? mtAnyFile : mtImage, 1));
        s.FirstPaint();
        TScanDrawGrid& g = s.Grid();
        g.miGridPanelSizeClick();
        EXPECT_EQ(g.ColWidth(0), CollapsedPanelWidth);
        g.SetCellsSize(4);
        EXPECT_EQ(g.ColWidth(0), CollapsedPanelWidth);
        g.miGridPanelSizeClick();
        EXPECT_EQ(g.ColWidth(0), identical ? 540 : 145);
    }
}

// Standardize takes the width of the column under the mouse, never below the level's; outside the cells
// nothing.
TEST(GridGeometry, StandardizeFromMouseColumn) {
    TGridScan s(SimilarMedia(true, false, false));
    s.Add(mtImage, s.Groups(mtImage, 1, 4));
    s.FirstPaint();
    TScanDrawGrid& g = s.Grid();
    g.SetCellsSize(1);
    g.SetColWidth(3, 400);
    g.MouseCol = 3;
    g.miStandardizeWidthClick();
    for (int c = 1; c < g.ColCount(); ++c)
        EXPECT_EQ(g.ColWidth(c), 400);
    g.SetColWidth(2, 500);
    g.MouseCol = 0; // column 0 is 145: every column takes the level's width at least
    g.miStandardizeWidthClick();
    for (int c = 1; c < g.ColCount(); ++c)
        EXPECT_EQ(g.ColWidth(c), 180);
    g.SetColWidth(2, 500);
    g.MouseCol = -1; // no reference width: the widths stay
    g.miStandardizeWidthClick();
    EXPECT_EQ(g.ColWidth(2), 500);
    EXPECT_EQ(g.ColWidth(1), 180);
}

namespace {

struct TAddCase {
    const char* name;
    TScanCriteria criteria;
    bool imageFilterUp;
    int colCountBefore; // widened by a first batch of this width
    TMediaType type;
    int groups;
    int members;
    int joinedMembers; // a group of the first batch grown to this many members, sent as joined items
    int hidden, rows, cols;
    const char* groupsLabel;
    bool volumeShown;
};

} // namespace

// One batch after another: hidden groups counted, columns only grow, joined items only widen.
TEST(GridAddGroups, BatchesTable) {
    const TAddCase cases[] = {
        {"image filter up", SimilarMedia(true, false, false), true, 0, mtImage, 3, 2, 0, 3, 2, 3,
         "Groups identified: 3", true},
        {"seven members", SimilarMedia(true, false, false), false, 4, mtImage, 1, 7, 0, 0, 3, 8,
         "Groups identified: 2", true},
        {"narrower batch keeps columns", SimilarMedia(true, false, false), false, 7, mtImage, 1, 2, 0, 0, 3,
         8, "Groups identified: 2", true},
        {"joined items only", IdenticalByName(), false, 0, mtAnyFile, 0, 0, 6, 0, 2, 7,
         "Groups identified: 1", false},
    };
    for (const TAddCase& c : cases) {
        SCOPED_TRACE(c.name);
        TGridScan s(c.criteria);
        TScanDrawGrid& g = s.Grid();
        if (c.imageFilterUp) s.page->sbFilterFTimage->click();
        TGroupItems* first = nullptr;
        if (c.colCountBefore > 0 || c.joinedMembers > 0) {
            const auto batch = s.Groups(c.type, 1, std::max(2, c.colCountBefore));
            first = batch[0];
            s.Add(c.type, batch);
        }
        std::vector<TScanItem*> joined;
        for (int i = first ? first->Count() : 0; i < c.joinedMembers; ++i) {
            TScanItem* item = s.Pool(c.type).AddFile(1000);
            first->AddToGroup(item, true);
            joined.push_back(item);
        }
        s.Add(c.type, s.Groups(c.type, c.groups, c.members), joined);
        EXPECT_EQ(g.HiddenGroupCount, c.hidden);
        EXPECT_EQ(g.RowCount(), c.rows);
        EXPECT_EQ(g.ColCount(), c.cols);
        for (int col = 1; col < g.ColCount(); ++col)
            EXPECT_EQ(g.ColWidth(col), g.DataColumnWidth());
        EXPECT_EQ(s.page->lNbGroupsDupl->text(), c.groupsLabel);
        EXPECT_EQ(s.page->lVolumeDupl->isVisibleTo(s.page), c.volumeShown);
        if (!c.volumeShown) {
            EXPECT_EQ(s.page->lVolumeDupl->text(), "Dupl. Vol: 0 kb"); // never written
        }
    }
}

// With the second of three groups hidden, row 2 shows the third; all hidden: no file at (1, 1).
TEST(GridAddGroups, VisibleGroupSkipsHidden) {
    TGridScan s(SimilarMedia(true, true, false));
    TScanDrawGrid& g = s.Grid();
    const auto images = s.Groups(mtImage, 1);
    const auto videos = s.Groups(mtVideo, 1);
    const auto more = s.Groups(mtImage, 1);
    s.Add(mtImage, images);
    s.Add(mtVideo, videos);
    s.Add(mtImage, more);
    s.page->sbFilterFTvideo->click();
    EXPECT_EQ(g.GetVisibleGroup(2), more[0]);
    EXPECT_EQ(g.GetVisibleGroup(3), nullptr);
    EXPECT_EQ(g.RowCount(), 3);
    s.page->sbFilterFTimage->click();
    EXPECT_EQ(g.GetItemAtCell(1, 1), nullptr);
    EXPECT_EQ(g.RowCount(), 2);
    s.page->sbFilterFTvideo->click();
    EXPECT_EQ(g.GetItemAtCell(1, 1), videos[0]->Item(0));
}

// Tip 1 is posted, after its delay, only for a batch that reaches a grid without groups.
TEST(GridAddGroups, TipOnlyWhileNoGroup) {
    TGridScan s(IdenticalCrcCriteria());
    s.Add(mtAnyFile, {}); // a batch without groups still asks
    s.Add(mtAnyFile, s.Groups(mtAnyFile, 1));
    s.Add(mtAnyFile, s.Groups(mtAnyFile, 1));
    std::vector<WPARAM> tips;
    PumpUntil(
        [&] {
            for (const TMessage& m : s.window.got)
                if (m.Msg == WM_SHOW_TIP) tips.push_back(m.WParam);
            s.window.got.clear();
            return false;
        },
        2600);
    EXPECT_EQ(tips, (std::vector<WPARAM>{1, 1}));
}

// A finished thumbnail repaints only when its group's row, found now, and its item's column are in view.
TEST(GridMessages, ThumbnailReadyRepaintsWhenInView) {
    TGridScan s(SimilarMedia(true, false, false));
    const auto groups = s.Groups(mtImage, 10, 2);
    s.Add(mtImage, groups);
    WithoutThumbnails(groups);
    TScanDrawGrid& g = s.Grid();
    TPaintCounter counter;
    g.viewport()->installEventFilter(&counter);
    g.SetTopRow(5);
    const auto paintsAfter = [&](TScanItem* item) { return PaintsAfterThumbnail(g, counter, item); };
    EXPECT_EQ(paintsAfter(groups[0]->Item(0)), 0); // above the top row
    EXPECT_GT(paintsAfter(groups[4]->Item(1)), 0); // in view
    const int below = 5 + g.VisibleRowCount() + 1;
    ASSERT_LT(below, 11);
    EXPECT_EQ(paintsAfter(groups[below - 1]->Item(0)), 0); // below the last row shown
    // Reordered since the request: the row is the group's row now.
    std::swap(g.ShownGroups[0], g.ShownGroups[4]);
    g.InvalidateVisibleIndex();
    EXPECT_EQ(paintsAfter(groups[4]->Item(0)), 0);
    EXPECT_GT(paintsAfter(groups[0]->Item(0)), 0);
}

// A row header that shows its group's first file repaints for that file's thumbnail even when the
// file's own cell is scrolled out of view; another member out of view causes no repaint.
TEST(GridMessages, ThumbnailReadyRepaintsTheRowHeaderPicture) {
    TGridScan s(IdenticalCrcCriteria());
    const auto groups = s.Groups(mtAnyFile, 1, 12);
    s.Add(mtAnyFile, groups);
    WithoutThumbnails(groups);
    TScanDrawGrid& g = s.Grid();
    ASSERT_EQ(g.OwnerScan->Criteria.RowHeaderMode, 0);
    TPaintCounter counter;
    g.viewport()->installEventFilter(&counter);
    g.SetLeftCol(8);
    ASSERT_GT(g.LeftCol(), 2);
    const auto paintsAfter = [&](TScanItem* item) { return PaintsAfterThumbnail(g, counter, item); };
    EXPECT_GT(paintsAfter(groups[0]->Item(0)), 0); // the header's picture
    EXPECT_EQ(paintsAfter(groups[0]->Item(1)), 0); // out of view, not in the header
}

// While the group's pool works, its member count is read under the group's lock, which a worker may hold.
TEST(GridAddGroups, MemberCountsWaitForTheGroupLock) {
    TGridScan s(IdenticalCrcCriteria());
    const auto groups = s.Groups(mtAnyFile, 1, 3);
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::thread worker([&] {
        TGroupItems::TLockGuard guard(*groups[0], true);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released = true;
    });
    while (!held)
        std::this_thread::yield();
    s.Add(mtAnyFile, groups);
    EXPECT_TRUE(released);
    worker.join();
    EXPECT_EQ(s.Grid().ColCount(), 4);
}
