// Choosing what to keep: the mouse, the selection commands, master files,
// sorting, filters and hidden groups, selection by folder and extension.
#include "GridTestSupport.h"

#include "grid/FileMatch.h"
#include "grid/SelectInDir.h"
#include "platform/MessageBox.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>

using namespace gridtest;

namespace {

// A file of the fake pool in a folder of its own.
TScanItem* AddFileIn(TFakePool& pool, const QByteArray& folder, const QByteArray& name, std::uint64_t size,
                     bool caseInsensitive = false) {
    // FindSize and Size are both set to the given size. The duplicate counters and the tests'
    // Order() helpers read FindSize.
    TFoundFile f;
    f.Folder = folder;
    f.Name = name;
    f.FindSize = size;
    f.Size = size;
    f.CaseInsensitiveVolume = caseInsensitive ? 1 : 0;
    return pool.AddItem(0, f);
}

// Needs at least two items. The first two start the group through NewGroup, so items[0] is the
// master in column 1, and each further item is appended in order.
TGroupItems* GroupOf(TFakePool& pool, const std::vector<TScanItem*>& items) {
    TGroupItems* group = pool.NewGroup(items[0], items[1]);
    for (std::size_t i = 2; i < items.size(); ++i)
        group->AddToGroup(items[i], true);
    return group;
}

// Hands a range over after merging it into the scan's counters, as a worker does.
void AddMerged(TGridScan& s, TMediaType type, const std::vector<TGroupItems*>& groups,
               const std::vector<TScanItem*>& joined = {}) {
    // Unlike the plain s.Add calls elsewhere, this passes true as the last argument. It is used
    // where the scan's duplicate counters are checked afterwards.
    s.Add(type, groups, joined, true);
}

// The scan's counters equal the sum over every group handed to the grid.
void ExpectCountersMatchGroups(TGridScan& s) {
    // Every member except item 0, the master, is counted, and its FindSize is summed. For a group
    // of 100, 200, 300 and 400 bytes with 100 as master, the count is 3 and the volume 900.
    std::int32_t count = 0;
    std::int64_t volume = 0;
    s.scan->GetDuplicates(count, volume);
    std::int32_t members = 0;
    std::int64_t sum = 0;
    // Only groups in ShownGroups are summed, so counters must leave out anything the grid was
    // never handed.
    for (TGroupItems* g : s.Grid().ShownGroups) {
        members += g->Count() - 1;
        for (int i = 1; i < g->Count(); ++i)
            sum += static_cast<std::int64_t>(g->Item(i)->File.FindSize);
    }
    EXPECT_EQ(count, members);
    EXPECT_EQ(volume, sum);
}

std::vector<TScanItem*> Listed(TScanDrawGrid& grid) {
    return grid.SelectedItems.Items();
}

// Marked exactly when listed, and listed once.
void ExpectMarksMatchList(TScanDrawGrid& grid) {
    // The set drops repeats, so equal sizes prove no file is listed twice. After that, each item
    // of each shown group must be marked exactly when it is in the list.
    const std::vector<TScanItem*> listed = Listed(grid);
    std::set<TScanItem*> unique(listed.begin(), listed.end());
    EXPECT_EQ(unique.size(), listed.size());
    for (TGroupItems* g : grid.ShownGroups)
        for (TScanItem* item : g->Items)
            EXPECT_EQ(item->DisplayInfo->Selected != 0, unique.count(item) != 0);
}

void SendMouse(QWidget* target, QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons held,
               Qt::KeyboardModifiers mods) {
    // The global position is mapped from the viewport point, so handlers that read either position
    // agree.
    QMouseEvent event(type, QPointF(p), QPointF(target->mapToGlobal(p)), button, held, mods);
    QApplication::sendEvent(target, &event);
}

void Press(TScanDrawGrid& grid, QPoint p, Qt::KeyboardModifiers mods = {},
           Qt::MouseButton button = Qt::LeftButton) {
    // The button is held during the press and released with no buttons held. A Press therefore
    // never leaves the grid in a drag.
    SendMouse(grid.viewport(), QEvent::MouseButtonPress, p, button, button, mods);
    SendMouse(grid.viewport(), QEvent::MouseButtonRelease, p, button, Qt::NoButton, mods);
}

// Room for every column and row of the scenes.
void Enlarge(TGridScan& s, QSize size = {1900, 1000}) {
    // processEvents lets the resize be handled before FirstPaint, so the cell rectangles used by
    // CellPoint match the final layout.
    s.host.resize(size);
    QApplication::processEvents();
    s.FirstPaint();
}

// The centre of a cell; (-1, -1) a point outside every cell.
QPoint CellPoint(TScanDrawGrid& grid, int col, int row) {
    // Any negative column gives a point 3 pixels inside the viewport's bottom-right corner, and
    // the row is then ignored.
    if (col < 0) return {grid.viewport()->width() - 3, grid.viewport()->height() - 3};
    return grid.CellRect(col, row).center();
}

// Three rows of 3, 2 and 4 files; cells name their files.
struct TThreeRows {
    // Groups of 3, 2 and 4 files give rows 1 to 3. Row 0 and column 0 are the headers.
    TThreeRows() : s(IdenticalCrcCriteria()) {
        for (int members : {3, 2, 4})
            groups.push_back(s.Pool(mtAnyFile).MakeGroup(members));
        s.Add(mtAnyFile, groups);
        Enlarge(s);
    }
    // Grid column c is item c − 1 and grid row r is group r − 1. At(1, 1) is the first group's
    // master, and At(4, 3) is the fourth file of the group of four.
    TScanItem* At(int col, int row) { return groups[static_cast<std::size_t>(row - 1)]->Item(col - 1); }
    std::vector<TScanItem*> Cells(std::initializer_list<std::pair<int, int>> cells) {
        std::vector<TScanItem*> items;
        for (auto [c, r] : cells)
            items.push_back(At(c, r));
        return items;
    }
    TGridScan s;
    std::vector<TGroupItems*> groups;
};

struct TPress {
    int col, row;
    Qt::KeyboardModifiers mods = {};
    Qt::MouseButton button = Qt::LeftButton;
};

struct TMouseCase {
    const char* name;
    std::vector<TPress> presses;
    // The cells expected in SelectedItems, in the order they must appear.
    std::vector<std::pair<int, int>> listed; // cells, in list order
};

} // namespace

// Presses as the user makes them, and the list they leave.
TEST(GridMouse, PressesAndTheListTheyLeave) {
    const auto ctrl = Qt::ControlModifier;
    const auto shift = Qt::ShiftModifier;
    // Each case starts from a fresh TThreeRows. "shift first" without an earlier press ranges from
    // (1, 1) to (2, 2) and lists row by row. "short group in a range" skips row 2, which has no
    // third file. In "second shift", the second range starts at (3, 3), where the first shift
    // press left the anchor. "ctrl header of a partly selected row" appends the rest of row 1
    // after the cells already listed.
    const TMouseCase cases[] = {
        {"click twice", {{2, 1}, {2, 1}}, {{2, 1}}},
        {"ctrl toggles", {{1, 1}, {2, 2, ctrl}, {3, 3, ctrl}, {2, 2, ctrl}}, {{1, 1}, {3, 3}}},
        {"shift first, from (1, 1)", {{2, 2, shift}}, {{1, 1}, {2, 1}, {1, 2}, {2, 2}}},
        {"anchor in column 0", {{0, 1}, {2, 2, shift}}, {{1, 1}, {2, 1}, {1, 2}, {2, 2}}},
        {"anchor in row 0", {{2, 0}, {2, 2, shift}}, {}},
        {"anchor outside", {{-1, -1}, {2, 2, shift}}, {}},
        {"second shift from the first", {{3, 1}, {3, 3, shift}, {4, 3, shift}}, {{3, 3}, {4, 3}}},
        {"short group in a range", {{3, 1}, {3, 3, shift}}, {{3, 1}, {3, 3}}},
        {"header of a whole row empties", {{1, 2}, {2, 2, ctrl}, {3, 1, ctrl}, {0, 2}}, {}},
        {"ctrl header of a partly selected row",
         {{1, 1}, {1, 2, ctrl}, {0, 1, ctrl}},
         {{1, 1}, {1, 2}, {2, 1}, {3, 1}}},
        {"ctrl header of a whole row unselects it", {{0, 1}, {1, 2, ctrl}, {0, 1, ctrl}}, {{1, 2}}},
        {"column header skips short groups", {{3, 0}}, {{3, 1}, {3, 3}}},
        {"ctrl column header of a partly selected column", {{3, 1}, {3, 0, ctrl}}, {{3, 1}, {3, 3}}},
        {"corner empties", {{1, 1}, {0, 0}}, {}},
        {"ctrl corner changes nothing", {{1, 1}, {0, 0, ctrl}}, {{1, 1}}},
        {"right press changes no mark", {{1, 1}, {2, 2, {}, Qt::RightButton}}, {{1, 1}}},
        {"right press moves the anchor", {{2, 1, {}, Qt::RightButton}, {2, 2, shift}}, {{2, 1}, {2, 2}}},
        {"plain press on an empty cell", {{1, 1}, {4, 2}}, {}},
        {"ctrl press on an empty cell", {{1, 1}, {4, 2, ctrl}}, {{1, 1}}},
    };
    for (const TMouseCase& c : cases) {
        SCOPED_TRACE(c.name);
        TThreeRows t;
        for (const TPress& p : c.presses)
            Press(t.s.Grid(), CellPoint(t.s.Grid(), p.col, p.row), p.mods, p.button);
        std::vector<TScanItem*> expected;
        for (auto [col, row] : c.listed)
            expected.push_back(t.At(col, row));
        EXPECT_EQ(Listed(t.s.Grid()), expected);
        ExpectMarksMatchList(t.s.Grid());
        // In every case the anchor ends on the last press, whether that was a right press, a
        // header cell or (-1, -1) outside the cells.
        const TPress& last = c.presses.back();
        EXPECT_EQ(t.s.Grid().AnchorCol, last.col);
        EXPECT_EQ(t.s.Grid().AnchorRow, last.row);
    }
}

// A press that starts sizing a column leaves the selection, the mouse cell and the anchor.
TEST(GridMouse, BorderPressSelectsNothing) {
    TThreeRows t;
    TScanDrawGrid& grid = t.s.Grid();
    Press(grid, CellPoint(grid, 2, 2));
    // The point at x + width of column 1's header cell lies on that column's right border, where a
    // press starts sizing the column.
    const QRect header = grid.CellRect(1, 0);
    Press(grid, {header.x() + header.width(), header.center().y()});
    EXPECT_EQ(Listed(grid), t.Cells({{2, 2}}));
    EXPECT_EQ(grid.AnchorCol, 2);
    EXPECT_EQ(grid.MouseRow, 2);
}

// The status bar follows the mouse at even points only; the wheel keeps to its bounds.
TEST(GridMouse, StatusBarAndWheel) {
    TThreeRows t;
    TScanDrawGrid& grid = t.s.Grid();
    QPoint even = CellPoint(grid, 2, 1);
    // Clearing the low bit makes both coordinates even and moves the point at most one pixel from
    // the centre, so it stays in cell (2, 1).
    even = {even.x() & ~1, even.y() & ~1};
    SendMouse(grid.viewport(), QEvent::MouseMove, even, Qt::NoButton, Qt::NoButton, {});
    EXPECT_EQ(t.s.page->sbPanel0->text(), "/data/" + t.At(2, 1)->File.Name);
    // Adds 1 to x when the centre's x is even, making x odd. The panel must then still show the
    // previous file.
    const QPoint odd = CellPoint(grid, 1, 2) + QPoint(((CellPoint(grid, 1, 2).x() & 1) ? 0 : 1), 0);
    SendMouse(grid.viewport(), QEvent::MouseMove, odd, Qt::NoButton, Qt::NoButton, {});
    EXPECT_EQ(t.s.page->sbPanel0->text(), "/data/" + t.At(2, 1)->File.Name);
    QPoint header = CellPoint(grid, 2, 0);
    header = {header.x() & ~1, header.y() & ~1};
    // An even point on a header cell empties the panel.
    SendMouse(grid.viewport(), QEvent::MouseMove, header, Qt::NoButton, Qt::NoButton, {});
    EXPECT_EQ(t.s.page->sbPanel0->text(), "");

    // Everything fits: neither direction moves; half steps add up to one.
    const auto wheel = [&](int delta, Qt::KeyboardModifiers mods) {
        QWheelEvent event(QPointF(10, 10), QPointF(grid.viewport()->mapToGlobal(QPoint(10, 10))), QPoint(),
                          QPoint(0, delta), Qt::NoButton, mods, Qt::NoScrollPhase, false);
        QApplication::sendEvent(grid.viewport(), &event);
    };
    wheel(-120, {});
    wheel(120, Qt::ShiftModifier);
    EXPECT_EQ(grid.TopRow(), 1);
    EXPECT_EQ(grid.LeftCol(), 1);
    // A 500×260 grid shows fewer than three data rows, so scrolling now has room to move.
    grid.setFixedSize(500, 260);
    QApplication::processEvents();
    ASSERT_LT(grid.VisibleRowCount(), 3);
    // Two −60 half steps add up to one notch: the first leaves TopRow at 1 and the second moves it
    // to 2.
    wheel(-60, {});
    EXPECT_EQ(grid.TopRow(), 1);
    wheel(-60, {});
    EXPECT_EQ(grid.TopRow(), 2);
    // Ten notches down stop at the last row. TopRow is held at max(1, RowCount − max(1, visible
    // rows)); with RowCount 4 and one visible row, that is 3.
    wheel(-120 * 10, {});
    EXPECT_GE(grid.TopRow() + grid.VisibleRowCount() - 1, grid.RowCount() - 1);
    EXPECT_EQ(grid.TopRow(), std::max(1, grid.RowCount() - std::max(1, grid.VisibleRowCount())));
    wheel(120 * 10, {});
    EXPECT_EQ(grid.TopRow(), 1);
    // After the narrow resize not every column fits, so one Shift notch down moves LeftCol from 1
    // to 2.
    wheel(-120, Qt::ShiftModifier);
    EXPECT_EQ(grid.LeftCol(), 2);
}

namespace {

// One case of a selection command. The scene's presses come first, then the command and its
// expected list.
struct TCommandCase {
    const char* name;
    std::vector<TPress> before;              // presses that set the scene
    std::function<void(TScanDrawGrid&)> run; // the command, run once
    std::vector<std::pair<int, int>> listed; // after one run
    // When set, a second run must give back the list from before the first run as a set. Order is
    // not checked.
    bool restoresOnSecondRun;                // marks (and order) come back
};

} // namespace

TEST(GridSelectionCommands, OneRunAndTwo) {
    const auto ctrl = Qt::ControlModifier;
    // "reverse the column" flips column 3, chosen by the right press on its header: (3, 3) goes
    // off and (3, 1) comes on. "reverse the line" flips row 2, chosen by the right press at (1,
    // 2). "reverse all" lists every unmarked file of every row, row by row.
    const TCommandCase cases[] = {
        {"select all",
         {{2, 2}},
         [](TScanDrawGrid& g) { g.miSelectAllClick(); },
         {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {1, 3}, {2, 3}, {3, 3}, {4, 3}},
         false},
        {"all but column 1",
         {},
         [](TScanDrawGrid& g) { g.miSelectAllExceptCol1Click(); },
         {{2, 1}, {3, 1}, {2, 2}, {2, 3}, {3, 3}, {4, 3}},
         false},
        {"unselect all", {{1, 1}, {2, 2, ctrl}}, [](TScanDrawGrid& g) { g.miUnselectAllClick(); }, {}, false},
        {"reverse the column",
         {{1, 1}, {3, 3, ctrl}, {3, 0, {}, Qt::RightButton}},
         [](TScanDrawGrid& g) { g.miReverseColumnClick(); },
         {{1, 1}, {3, 1}},
         true},
        {"reverse the line",
         {{1, 1}, {2, 2, ctrl}, {1, 2, {}, Qt::RightButton}},
         [](TScanDrawGrid& g) { g.miReverseLineClick(); },
         {{1, 1}, {1, 2}},
         true},
        {"reverse all",
         {{2, 1}, {1, 3, ctrl}},
         [](TScanDrawGrid& g) { g.miReverseAllClick(); },
         {{1, 1}, {3, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}, {4, 3}},
         true},
        {"reverses before any press",
         {{1, 1}},
         [](TScanDrawGrid& g) {
             // With the mouse cell on the corner, neither reverse command has a column or line to
             // act on, so (1, 1) stays listed.
             g.MouseCol = g.MouseRow = 0;
             g.miReverseColumnClick();
             g.miReverseLineClick();
         },
         {{1, 1}},
         true},
        {"reverses outside the cells",
         {{1, 1}, {-1, -1, {}, Qt::RightButton}},
         [](TScanDrawGrid& g) {
             g.miReverseColumnClick();
             g.miReverseLineClick();
         },
         {{1, 1}},
         false},
    };
    for (const TCommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        TThreeRows t;
        TScanDrawGrid& grid = t.s.Grid();
        for (const TPress& p : c.before)
            Press(grid, CellPoint(grid, p.col, p.row), p.mods, p.button);
        // Taken after the scene's presses, so the second run is compared against the list as the
        // command found it.
        const std::vector<TScanItem*> before = Listed(grid);
        c.run(grid);
        std::vector<TScanItem*> expected;
        for (auto [col, row] : c.listed)
            expected.push_back(t.At(col, row));
        EXPECT_EQ(Listed(grid), expected);
        ExpectMarksMatchList(grid);
        if (!c.restoresOnSecondRun) continue;
        c.run(grid);
        std::vector<TScanItem*> again = Listed(grid);
        // Both lists are sorted by pointer before comparing, so only membership is compared, not
        // order.
        std::vector<TScanItem*> sortedAgain = again, sortedBefore = before;
        std::sort(sortedAgain.begin(), sortedAgain.end());
        std::sort(sortedBefore.begin(), sortedBefore.end());
        EXPECT_EQ(sortedAgain, sortedBefore);
        ExpectMarksMatchList(grid);
    }
}

// Reverse all twice gives the files back in group order.
TEST(GridSelectionCommands, ReverseAllTwiceListsInGroupOrder) {
    TThreeRows t;
    TScanDrawGrid& grid = t.s.Grid();
    Press(grid, CellPoint(grid, 3, 3));
    Press(grid, CellPoint(grid, 1, 1), Qt::ControlModifier);
    // The list was (3, 3) then (1, 1). After two full reverses the files are listed in group order
    // instead: (1, 1) first.
    grid.miReverseAllClick();
    grid.miReverseAllClick();
    EXPECT_EQ(Listed(grid), t.Cells({{1, 1}, {3, 3}}));
}

// Hidden groups are never selected; a group of one gives nothing to "all but column 1".
TEST(GridSelectionCommands, HiddenGroupsAndGroupsOfOne) {
    TGridScan s(SimilarMedia(true, true, false));
    auto images = s.Groups(mtImage, 1, 2);
    auto videos = s.Groups(mtVideo, 1, 3);
    s.Add(mtImage, images);
    s.Add(mtVideo, videos);
    TScanDrawGrid& grid = s.Grid();
    grid.miSelectAllClick();
    // Clicking the image filter hides the image group and empties the selection.
    s.page->sbFilterFTimage->click(); // hides the image group, empties the selection
    EXPECT_TRUE(grid.SelectedItems.empty());
    grid.miSelectAllClick();
    // With the images hidden, select all lists only the three video files.
    EXPECT_EQ(grid.SelectedItems.size(), 3);
    EXPECT_EQ(images[0]->CountMarked(true), 0);
    // A file of a hidden group that is marked (the grid does not forbid it) leaves both mark and list.
    images[0]->Item(0)->DisplayInfo->Selected = 1;
    // The mark and the list entry are made by hand, bypassing the grid's own commands.
    grid.SelectedItems.Append(images[0]->Item(0));
    grid.miReverseAllClick();
    EXPECT_EQ(images[0]->Item(0)->DisplayInfo->Selected, 0);
    ExpectMarksMatchList(grid);

    TFakePool& pool = s.Pool(mtVideo);
    // A second video group of two joins, then loses its last member directly in Items and has its
    // DuplVolume zeroed.
    TGroupItems* single = pool.MakeGroup(2);
    s.Add(mtVideo, {single});
    grid.miUnselectAllClick();
    // A group of one: the second member never arrived (its pool dropped it).
    single->Items.pop_back();
    single->DuplVolume = 0;
    grid.miSelectAllExceptCol1Click();
    EXPECT_EQ(single->CountMarked(true), 0);
    // The 2 are the non-master files of the three-file video group. The one-file group adds
    // nothing.
    EXPECT_EQ(grid.SelectedItems.size(), 2);
}

namespace {

// One group of four files of 100, 200, 300 and 400 bytes, its counters merged.
struct TFourSizes {
    // Sizes 100 to 400 in that order make 100 the master. The duplicate volume starts at 200 + 300
    // + 400 = 900, and Order() starts as {1, 2, 3, 4}.
    explicit TFourSizes(TScanCriteria criteria = IdenticalCrcCriteria()) : s(criteria) {
        TFakePool& pool = s.Pool(mtAnyFile);
        for (int size : {100, 200, 300, 400})
            files.push_back(AddFileIn(pool, "/data", "f" + QByteArray::number(size), size));
        group = GroupOf(pool, files);
        AddMerged(s, mtAnyFile, {group});
        Enlarge(s);
    }
    std::int64_t Volume() {
        std::int32_t count = 0;
        std::int64_t volume = 0;
        s.scan->GetDuplicates(count, volume);
        return volume;
    }
    // Each file's FindSize / 100 in group order, so a file's place can be read from its size.
    std::vector<int> Order() {
        std::vector<int> order;
        for (TScanItem* item : group->Items)
            order.push_back(static_cast<int>(item->File.FindSize / 100));
        return order;
    }
    TGridScan s;
    std::vector<TScanItem*> files;
    TGroupItems* group = nullptr;
};

enum TZone { kLeftEdge, kRightEdge, kMiddle };

struct TDropCase {
    const char* name;
    int source;
    int targetCol;
    int targetRow;
    TZone zone;
    bool accepted;
    std::vector<int> order; // sizes / 100 after the release
    // The change in the scan's duplicate volume after the drop, equal to the old master's size
    // minus the new one's. Putting 300 first gives (100 + 200 + 400) − 900 = 100 − 300.
    std::int64_t volumeChange;
};

} // namespace

// Ctrl+press, a move past 4 pixels, a move over the target, the release.
TEST(GridDrag, DropTable) {
    // A drop on a cell's left edge puts the file before that cell, and a drop on its right edge
    // puts it after. Drops that would leave the order unchanged are refused, such as column 2 on
    // the left edge of 3 or the right edge of 1. Volume changes only when column 1 changes.
    const TDropCase cases[] = {
        {"column 3 to the left edge of 1", 3, 1, 1, kLeftEdge, true, {3, 1, 2, 4}, 100 - 300},
        {"master to the right edge of 3", 1, 3, 1, kRightEdge, true, {2, 3, 1, 4}, 100 - 200},
        {"column 2 to the right edge of 3", 2, 3, 1, kRightEdge, true, {1, 3, 2, 4}, 0},
        {"column 2 to the left edge of 3", 2, 3, 1, kLeftEdge, false, {1, 2, 3, 4}, 0},
        {"column 2 to the left edge of 1", 2, 1, 1, kLeftEdge, true, {2, 1, 3, 4}, 100 - 200},
        {"column 2 to the right edge of 1", 2, 1, 1, kRightEdge, false, {1, 2, 3, 4}, 0},
        {"column 4 to the right edge of 2", 4, 2, 1, kRightEdge, true, {1, 2, 4, 3}, 0},
        {"the middle of a cell", 2, 4, 1, kMiddle, false, {1, 2, 3, 4}, 0},
        {"its own cell", 2, 2, 1, kLeftEdge, false, {1, 2, 3, 4}, 0},
        {"the header row", 2, 4, 0, kLeftEdge, false, {1, 2, 3, 4}, 0},
        {"column 0", 2, 0, 1, kRightEdge, false, {1, 2, 3, 4}, 0},
        {"an empty row", 2, 3, 2, kLeftEdge, false, {1, 2, 3, 4}, 0},
    };
    for (const TDropCase& c : cases) {
        SCOPED_TRACE(c.name);
        TFourSizes f;
        TScanDrawGrid& grid = f.s.Grid();
        const std::int64_t before = f.Volume();
        // The single group has no row 2. For "an empty row", row 1's rectangle is taken and the
        // point is moved 20 pixels below it.
        const QRect target = grid.CellRect(c.targetCol, c.targetRow == 2 ? 1 : c.targetRow);
        // 2 pixels inside the target's left or right border, or its centre for kMiddle.
        QPoint point = c.zone == kLeftEdge    ? QPoint(target.x() + 2, target.center().y())
                       : c.zone == kRightEdge ? QPoint(target.x() + target.width() - 2, target.center().y())
                                              : target.center();
        if (c.targetRow == 2) point.setY(target.y() + target.height() + 20); // below the last row
        const QPoint start = CellPoint(grid, c.source, 1);
        // A Ctrl+press on the source, then a 5-pixel move, which is past the 4-pixel threshold and
        // starts the drag.
        SendMouse(grid.viewport(), QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton,
                  Qt::ControlModifier);
        SendMouse(grid.viewport(), QEvent::MouseMove, start + QPoint(5, 0), Qt::NoButton, Qt::LeftButton,
                  Qt::ControlModifier);
        SendMouse(grid.viewport(), QEvent::MouseMove, point, Qt::NoButton, Qt::LeftButton,
                  Qt::ControlModifier);
        // Calling the drag-over check directly with the grid as source gives the acceptance the
        // release will use.
        EXPECT_EQ(grid.ScanDrawGridDragOver(&grid, point.x(), point.y()), c.accepted);
        // The release carries no modifiers. It performs the accepted drop, or leaves the order as
        // it was.
        SendMouse(grid.viewport(), QEvent::MouseButtonRelease, point, Qt::LeftButton, Qt::NoButton, {});
        EXPECT_EQ(f.Order(), c.order);
        EXPECT_EQ(f.Volume() - before, c.volumeChange);
        ExpectCountersMatchGroups(f.s);
    }
}

// A move under the threshold is no drag; another source is refused; a file shown
// as deleted or moved never reaches column 1.
TEST(GridDrag, ThresholdSourceAndGoneFiles) {
    TFourSizes f;
    TScanDrawGrid& grid = f.s.Grid();
    const QRect first = grid.CellRect(1, 1);
    const QPoint start = CellPoint(grid, 3, 1);
    const QPoint edge(first.x() + 2, first.center().y());
    SendMouse(grid.viewport(), QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton,
              Qt::ControlModifier);
    // The release is only 3 pixels off the press, with no move in between. No drag starts and the
    // order stays.
    SendMouse(grid.viewport(), QEvent::MouseButtonRelease, start + QPoint(3, 3), Qt::LeftButton, Qt::NoButton,
              {});
    EXPECT_EQ(f.Order(), (std::vector<int>{1, 2, 3, 4}));
    // The drag source is set directly as cell (3, 1), with no press.
    grid.MouseCol = 3;
    grid.MouseRow = 1;
    // The same point is refused when the source is the page and accepted when it is the grid.
    EXPECT_FALSE(grid.ScanDrawGridDragOver(f.s.page, edge.x(), edge.y()));
    EXPECT_TRUE(grid.ScanDrawGridDragOver(&grid, edge.x(), edge.y()));
    // A file shown as deleted or moved can neither be dropped on column 1 nor made master through
    // Ctrl+R. A file in error can still be dropped.
    for (std::uint8_t state : {kDisplayDeleted, kDisplayMoved}) {
        f.files[2]->DisplayInfo->DisplayState = state;
        EXPECT_FALSE(grid.ScanDrawGridDragOver(&grid, edge.x(), edge.y()));
        grid.miDefineMasterClick(); // Ctrl+R on the same cell
        EXPECT_EQ(f.Order(), (std::vector<int>{1, 2, 3, 4}));
    }
    f.files[2]->DisplayInfo->DisplayState = kDisplayError;
    EXPECT_TRUE(grid.ScanDrawGridDragOver(&grid, edge.x(), edge.y()));
}

// Define master on column 4 swaps 1 and 4 only; the counters follow every change and
// stay right when a further range joins the group.
TEST(GridMasters, DefineMasterAndTheCounters) {
    TFourSizes f;
    TScanDrawGrid& grid = f.s.Grid();
    // The right press only sets the mouse cell (4, 1) that define master acts on.
    Press(grid, CellPoint(grid, 4, 1), {}, Qt::RightButton);
    grid.miDefineMasterClick();
    EXPECT_EQ(f.Order(), (std::vector<int>{4, 2, 3, 1}));
    ExpectCountersMatchGroups(f.s);
    // The new master is 400, so the duplicate volume is 200 + 300 + 100 = 600, and the label shows
    // it.
    EXPECT_NE(f.s.page->lVolumeDupl->text().indexOf("600"), -1);
    // A 500-byte file joins the group after it was handed over. It comes to the grid only in the
    // joined list, and the counters must include it.
    TScanItem* joined = AddFileIn(f.s.Pool(mtAnyFile), "/data", "late", 500);
    f.group->AddToGroup(joined, true);
    AddMerged(f.s, mtAnyFile, {}, {joined});
    ExpectCountersMatchGroups(f.s);
}

TEST(GridMasters, DefineNewMasters) {
    TGridScan s(IdenticalCrcCriteria());
    TFakePool& pool = s.Pool(mtAnyFile);
    std::vector<TGroupItems*> groups;
    // Three groups in folders /d0, /d1 and /d2, each with files of 100, 200 and 300 bytes, so 100
    // is the master of every group.
    for (int g = 0; g < 3; ++g) {
        std::vector<TScanItem*> files;
        for (int size : {100, 200, 300})
            files.push_back(
                AddFileIn(pool, "/d" + QByteArray::number(g), "f" + QByteArray::number(size), size));
        groups.push_back(GroupOf(pool, files));
    }
    AddMerged(s, mtAnyFile, groups);
    Enlarge(s);
    TScanDrawGrid& grid = s.Grid();
    std::vector<std::pair<QString, QString>> boxes;
    // Message boxes are recorded instead of shown, and each answers 1.
    SetMessageBoxHandler([&](const UnicodeString& text, const UnicodeString& caption, unsigned) {
        boxes.emplace_back(text, caption);
        return 1;
    });
    // Two in one group: the error box, nothing changes.
    Press(grid, CellPoint(grid, 2, 1));
    Press(grid, CellPoint(grid, 3, 1), Qt::ControlModifier);
    grid.miDefineNewMastersClick();
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_TRUE(boxes[0].first.startsWith("Impossible to define the new master files."));
    EXPECT_EQ(boxes[0].second, "Error");
    EXPECT_EQ(groups[0]->Item(0)->File.FindSize, 100U);
    // One of the two shown as deleted: only the other is checked and made master.
    groups[0]->Item(2)->DisplayInfo->DisplayState = kDisplayDeleted;
    Press(grid, CellPoint(grid, 3, 2), Qt::ControlModifier);
    grid.miDefineNewMastersClick();
    EXPECT_EQ(boxes.size(), 1U);
    EXPECT_EQ(groups[0]->Item(0)->File.FindSize, 200U);
    EXPECT_EQ(groups[1]->Item(0)->File.FindSize, 300U);
    // Only positions 0 and 1 of the first group swapped, so position 2 still holds the 300-byte
    // file.
    EXPECT_EQ(groups[0]->Item(2)->File.FindSize, 300U); // the deleted file stays where it was
    EXPECT_EQ(grid.SelectedItems.size(), 3);
    ExpectCountersMatchGroups(s);
    // Restores the default message boxes for the tests that follow.
    SetMessageBoxHandler(nullptr);
}

// Grouping identical files and refreshing the masters settle the scan's counters too.
TEST(GridMasters, GroupIdenticalAndRefreshSettleTheCounters) {
    TScanParams params;
    // A scan id and the root /data are given to this scan only.
    params.ScanId = 1;
    TGridScan s(IdenticalCrcCriteria(), {"/data"}, params);
    TFakePool& pool = s.Pool(mtAnyFile);
    std::vector<TScanItem*> files;
    for (int size : {100, 200, 300, 400})
        files.push_back(AddFileIn(pool, "/data", "g" + QByteArray::number(size), size));
    TGroupItems* group = GroupOf(pool, files);
    AddMerged(s, mtAnyFile, {group});
    // Sub-groups are switched on, and two files get sub-group numbers 5 and 1 before the grouping
    // command.
    pool.IdentifySubGroups = 1;
    files[0]->DisplayInfo->SubGroup = 5;
    files[2]->DisplayInfo->SubGroup = 1;
    s.Grid().miGroupIdenticalClick();
    EXPECT_NE(group->Item(0), files[0]);
    ExpectCountersMatchGroups(s);
    // A criterion through the pool's own field: the biggest file wins.
    pool.ReferentCriterion = 1;
    // The deleted 100-byte file is made referent and the counters are settled first. The refresh
    // must then take another file as master.
    files[0]->DisplayInfo->DisplayState = kDisplayDeleted;
    group->SetReferent(files[0], true);
    pool.SettleCounters(*group);
    s.Grid().miRefreshMastersClick();
    ExpectCountersMatchGroups(s);
    EXPECT_NE(group->Item(0), files[0]);
    // The refresh leaves no override cursor behind.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// Rules chosen on the parameters page after the scan started reach its groups
// through "Refresh the master files"; a host without rules leaves the scan's own.
TEST(GridMasters, RefreshTakesTheRulesChosenSinceTheScanStarted) {
    TGridScan s(SimilarMedia(true, false, true));
    std::vector<TScanItem*> images, sounds;
    // Images of 300, 100 and 200 bytes and sounds of 100 and 300, so the first file of each group
    // is not the smallest.
    for (int size : {300, 100, 200})
        images.push_back(AddFileIn(s.Pool(mtImage), "/m", "i" + QByteArray::number(size), size));
    for (int size : {100, 300})
        sounds.push_back(AddFileIn(s.Pool(mtAudio), "/m", "s" + QByteArray::number(size), size));
    TGroupItems* imageGroup = GroupOf(s.Pool(mtImage), images);
    TGroupItems* soundGroup = GroupOf(s.Pool(mtAudio), sounds);
    AddMerged(s, mtImage, {imageGroup});
    AddMerged(s, mtAudio, {soundGroup});
    // The scan started without a rule: nothing to refresh by.
    s.Grid().miRefreshMastersClick();
    EXPECT_EQ(imageGroup->Item(0), images[0]);
    // The page's rules now: the smaller image, the larger sound (2 reversed).
    TGridOptions options = s.host.Options();
    // Rules set on the host after the scan was built. The next refresh picks images[1] of 100
    // bytes and sounds[1] of 300, and the image pool reports criterion 2.
    options.MasterRules = TMasterRules{0, 2, 0, -2};
    s.host.SetOptions(options);
    s.Grid().miRefreshMastersClick();
    EXPECT_EQ(imageGroup->Item(0), images[1]);
    EXPECT_EQ(soundGroup->Item(0), sounds[1]);
    EXPECT_EQ(s.Pool(mtImage).GetReferentCriterion(), 2);
    ExpectCountersMatchGroups(s);
}

namespace {

// Groups with their sizes; the key of each group tells it apart in the order.
struct TSortScene {
    TSortScene() : s(SimilarMedia(true, true, true)) {}
    TGroupItems* Make(TMediaType type, std::vector<std::uint64_t> sizes) {
        std::vector<TScanItem*> files;
        // The counter n gives every file a distinct name, x1, x2 and so on, across all groups of
        // the scene.
        for (std::uint64_t size : sizes)
            files.push_back(AddFileIn(s.Pool(type), "/m", "x" + QByteArray::number(++n), size));
        TGroupItems* g = GroupOf(s.Pool(type), files);
        s.Add(type, {g});
        return g;
    }
    std::vector<TGroupItems*> Order() { return s.Grid().ShownGroups; }
    TGridScan s;
    int n = 0;
};

// 2³⁰ bytes. The big group's duplicate volume of 3 GiB, 3 221 225 472, is past the largest 32-bit
// signed value, so the sort must compare at least 64-bit volumes.
constexpr std::uint64_t kGiB = 1ULL << 30;

} // namespace

TEST(GridSort, KeysDirectionsAndToggles) {
    TSortScene t;
    TGroupItems* two = t.Make(mtVideo, {5, 5});
    TGroupItems* four = t.Make(mtImage, {1, 1, 1, 1});
    TGroupItems* three = t.Make(mtAudio, {2, 2, 2});
    TScanDrawGrid& grid = t.s.Grid();
    using V = std::vector<TGroupItems*>;
    // The first sort by number of files is descending, 4, 3 then 2, and each further click
    // reverses it.
    grid.miSortByNbFilesClick();
    EXPECT_EQ(t.Order(), (V{four, three, two}));
    grid.miSortByNbFilesClick();
    EXPECT_EQ(t.Order(), (V{two, three, four}));
    grid.miSortByNbFilesClick();
    EXPECT_EQ(t.Order(), (V{four, three, two}));
    // Each key has its own toggle: the first by media type is ascending.
    grid.miSortByMediaTypeClick();
    EXPECT_EQ(t.Order(), (V{four, two, three}));
    grid.miSortByMediaTypeClick();
    EXPECT_EQ(t.Order(), (V{three, two, four}));
    grid.miSortBySizeClick();
    EXPECT_EQ(t.Order(), (V{two, three, four}));
    // Later groups are appended below the sorted ones.
    TGroupItems* late = t.Make(mtImage, {9, 9});
    EXPECT_EQ(t.Order().back(), late);
}

TEST(GridSort, BigVolumesTiesAndHiddenGroups) {
    TSortScene t;
    // Duplicate volumes: small 1 GiB, big 3 GiB, and 0 for both ties, whose only duplicate is 0
    // bytes.
    TGroupItems* small = t.Make(mtVideo, {kGiB, kGiB});
    TGroupItems* big = t.Make(mtVideo, {kGiB, 3 * kGiB});
    TGroupItems* tieA = t.Make(mtImage, {7, 0});
    TGroupItems* tieB = t.Make(mtImage, {7, 0});
    TScanDrawGrid& grid = t.s.Grid();
    using V = std::vector<TGroupItems*>;
    t.s.page->sbFilterFTvideo->click(); // hides the two video groups
    // Hidden groups stay in ShownGroups and are sorted too. GetVisibleGroup skips them, so row 1
    // shows tieA.
    grid.miSortByDuplVolumeClick();
    EXPECT_EQ(t.Order(), (V{big, small, tieA, tieB}));
    EXPECT_EQ(grid.GetVisibleGroup(1), tieA);
    grid.miSortByDuplVolumeClick();
    // The equal ties keep their creation order, tieA before tieB, in both directions.
    EXPECT_EQ(t.Order(), (V{tieA, tieB, small, big}));
    t.s.page->sbFilterFTvideo->click();
    EXPECT_EQ(grid.GetVisibleGroup(3), small);
    EXPECT_EQ(grid.HiddenGroupCount, 0);
}

// Filters and hiding: the counts, the rows and the selection follow.
TEST(GridFilters, MediaFiltersAndHidingBySelection) {
    TSortScene t;
    TGroupItems* a = t.Make(mtImage, {1, 1});
    TGroupItems* b = t.Make(mtVideo, {1, 1});
    TGroupItems* c = t.Make(mtImage, {1, 1});
    TScanDrawGrid& grid = t.s.Grid();
    TScanResultPage& page = *t.s.page;
    grid.miSelectAllClick();
    // Hiding both image groups leaves the header and b's row, and empties the selection.
    page.sbFilterFTimage->click();
    EXPECT_EQ(grid.HiddenGroupCount, 2);
    EXPECT_EQ(grid.RowCount(), 2);
    EXPECT_EQ(grid.GetVisibleGroup(1), b);
    EXPECT_TRUE(grid.SelectedItems.empty());
    page.sbFilterFTvideo->click();
    EXPECT_EQ(grid.RowCount(), 2);
    // With every group hidden, one empty data row stays, so RowCount is still 2.
    EXPECT_EQ(grid.GetVisibleGroup(1), nullptr);
    page.sbFilterFTvideo->click();
    page.sbFilterFTimage->click();
    EXPECT_EQ(grid.RowCount(), 4);
    EXPECT_EQ(grid.GetVisibleGroup(3), c);
    // Every data row takes the image row height, row 2 with the video group b included.
    for (int r = 1; r < 4; ++r)
        EXPECT_EQ(grid.RowHeight(r), grid.DataRowHeight(mtImage));

    // Hide those without selected files: the first and the last.
    Press(grid, CellPoint(grid, 1, 2));
    grid.miHideGroupsWithoutSelectedClick();
    EXPECT_EQ(grid.HiddenGroupCount, 2);
    EXPECT_EQ(grid.RowCount(), 2);
    EXPECT_TRUE(grid.SelectedItems.empty());
    EXPECT_EQ(b->CountMarked(true), 0);
    // Pressing the image button down again shows the image groups hidden by selection.
    page.sbFilterFTimage->click();
    // The first click raises the image button and the second presses it down, which shows the
    // groups hidden by selection as well.
    page.sbFilterFTimage->click();
    EXPECT_EQ(grid.HiddenGroupCount, 0);
    // Hide those with selected files counts only the groups it newly hides.
    Press(grid, CellPoint(grid, 1, 1));
    // b is now hidden by the video filter. After select all, hiding the groups with selected files
    // adds a and c to the filter's one, making 3.
    page.sbFilterFTvideo->click();
    grid.miSelectAllClick();
    grid.miHideGroupsWithSelectedClick();
    EXPECT_EQ(grid.HiddenGroupCount, 3);
    EXPECT_EQ(grid.RowCount(), 2);

    // Display the hidden groups: buttons down without their handlers, the selection kept.
    int clicks = 0;
    // Counts toggled signals from the video button. None arrive while the hidden groups are
    // displayed, even though the button ends checked.
    QObject::connect(page.sbFilterFTvideo, &QToolButton::toggled, [&] { ++clicks; });
    grid.miDisplayHiddenGroupsClick();
    EXPECT_EQ(clicks, 0);
    EXPECT_TRUE(page.sbFilterFTvideo->isChecked());
    EXPECT_EQ(grid.HiddenGroupCount, 0);
    EXPECT_EQ(grid.RowCount(), 4);
    EXPECT_EQ(grid.GetVisibleGroup(1), a);
}

TEST(GridFilters, EmptyGridKeepsOneRow) {
    TGridScan s(SimilarMedia(true, true, false));
    TScanDrawGrid& grid = s.Grid();
    s.page->sbFilterFTvideo->click();
    // A grid with no groups still has the header and one empty data row.
    EXPECT_EQ(grid.RowCount(), 2);
    grid.miHideGroupsWithSelectedClick();
    grid.miHideGroupsWithoutSelectedClick();
    grid.miDisplayHiddenGroupsClick();
    EXPECT_EQ(grid.RowCount(), 2);
    EXPECT_EQ(grid.HiddenGroupCount, 0);
    // A video group that arrives while the filter is up is hidden at once.
    s.page->sbFilterFTvideo->click();
    s.Add(mtVideo, s.Groups(mtVideo, 1));
    EXPECT_EQ(grid.HiddenGroupCount, 1);
    EXPECT_EQ(grid.RowCount(), 2);
}

namespace {

struct TFolderCase {
    const char* name;
    QString path;
    bool subFolders;
    // Entries prefixed "ci:" stand for files on case-insensitive volumes; the prefix is stripped
    // before matching.
    std::vector<const char*> folders; // of files on case-sensitive volumes, then "ci:" ones
    std::vector<bool> matches;
};

} // namespace

TEST(FileMatch, FoldersByWholeComponents) {
    // Matching is by whole path components: "/photos" never matches "/photos2". A trailing slash
    // on the path is ignored, an empty path matches nothing, and "/" with sub-folders matches even
    // the empty folder. Case matters only on case-sensitive volumes.
    const TFolderCase cases[] = {
        {"equal",
         "/photos",
         false,
         {"/photos", "/photos/2019", "/photos2", "/other"},
         {true, false, false, false}},
        {"sub-folders",
         "/photos",
         true,
         {"/photos", "/photos/2019", "/photos2", "/p"},
         {true, true, false, false}},
        {"trailing slash", "/photos/", false, {"/photos", "/photos/2019"}, {true, false}},
        {"trailing slash, sub-folders", "/photos/", true, {"/photos", "/photos/2019"}, {true, true}},
        {"empty", "", true, {"/photos", ""}, {false, false}},
        {"root", "/", true, {"/photos", ""}, {true, true}},
        {"case on a case-sensitive volume", "/Photos", true, {"/photos", "/Photos/a"}, {false, true}},
        {"case on a case-insensitive volume",
         "/Photos",
         true,
         {"ci:/PHOTOS/x", "ci:/photos2"},
         {true, false}},
    };
    for (const TFolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TFolderTest test(c.path, c.subFolders);
        for (std::size_t i = 0; i < c.folders.size(); ++i) {
            QByteArray folder(c.folders[i]);
            TItemFile file;
            if (folder.startsWith("ci:")) {
                folder = folder.mid(3);
                file.CaseInsensitive = 1;
            }
            // The raw bytes go in FolderBytes, and a lower-cased UTF-8 decoding goes in Folder,
            // for the case-insensitive comparison.
            file.FolderBytes = folder;
            file.Folder = QString::fromUtf8(folder).toLower();
            EXPECT_EQ(test.Matches(file), c.matches[i]) << c.folders[i];
        }
    }
}

TEST(FileMatch, Extensions) {
    // The extension is taken from the last dot and lower-cased. A name that starts with its only
    // dot is all extension, and a name with no dot has none.
    const std::pair<const char*, const char*> cases[] = {
        {"IMG_001.JPG", ".jpg"},  {"a.jpg", ".jpg"}, {"archive.tar.gz", ".gz"},
        {".profile", ".profile"}, {"README", ""},
    };
    for (auto [name, extension] : cases)
        EXPECT_EQ(ExtensionOf(name), extension) << name;
}

namespace {

// Files in folders over three groups, one hidden by its filter.
struct TFolderScene {
    TFolderScene() : s(SimilarMedia(true, true, false)) {
        TFakePool& images = s.Pool(mtImage);
        // Group a has its master in /photos, then files in /photos2 and /photos/2019. Group b has
        // its master in /other, then e in /photos. The video group's files are all in /photos but
        // hidden by the filter.
        a = GroupOf(images, {AddFileIn(images, "/photos", "IMG_001.JPG", 1),
                             AddFileIn(images, "/photos2", "b.jpg", 1),
                             AddFileIn(images, "/photos/2019", "c.png", 1)});
        b = GroupOf(images, {AddFileIn(images, "/other", "d.jpg", 1), AddFileIn(images, "/photos", "e", 1)});
        TFakePool& videos = s.Pool(mtVideo);
        hidden =
            GroupOf(videos, {AddFileIn(videos, "/photos", "v.jpg", 1), AddFileIn(videos, "/photos", "w", 1)});
        s.Add(mtImage, {a, b});
        s.Add(mtVideo, {hidden});
        s.page->sbFilterFTvideo->click();
        Enlarge(s);
    }
    std::vector<QString> Names() {
        std::vector<QString> names;
        for (TScanItem* item : s.Grid().SelectedItems.Items())
            names.push_back(item->File.Name);
        return names;
    }
    // Runs a folder command with the dialog answered.
    void Folder(bool inFolder, const QString& path, bool sub, bool add, bool confirm = true) {
        // Records the prompt and the proposed path. Unless confirm is false, it writes the answers
        // back into the references and reports Select.
        s.Grid().RunSelectInDir = [=, this](const QString& prompt, QString& p, bool& i, bool& ad) {
            Prompt = prompt;
            Proposed = p;
            if (!confirm) return false;
            p = path;
            i = sub;
            ad = add;
            return true;
        };
        s.Grid().SelectInFolder(inFolder);
    }
    TGridScan s;
    TGroupItems* a;
    TGroupItems* b;
    TGroupItems* hidden;
    QString Prompt;
    QString Proposed;
};

} // namespace

TEST(GridSelectByFolder, InExceptAddAndCancel) {
    TFolderScene t;
    TScanDrawGrid& grid = t.s.Grid();
    using N = std::vector<QString>;
    // The right press makes c.png in /photos/2019 the mouse cell, so its folder is proposed.
    Press(grid, CellPoint(grid, 3, 1), {}, Qt::RightButton);
    t.Folder(true, "/photos", true, false);
    EXPECT_EQ(t.Proposed, "/photos/2019");
    EXPECT_EQ(t.Prompt, "Select all the duplicates in the folder:");
    // Files in /photos and below are selected, masters included: IMG_001.JPG is column 1. The
    // hidden group's files are left out.
    EXPECT_EQ(t.Names(), (N{"IMG_001.JPG", "c.png", "e"}));
    t.Folder(true, "/photos", false, false);
    EXPECT_EQ(t.Names(), (N{"IMG_001.JPG", "e"}));
    t.Folder(false, "/photos", true, false);
    EXPECT_EQ(t.Prompt, "Select all the duplicates except those in the folder:");
    EXPECT_EQ(t.Names(), (N{"b.jpg", "d.jpg"})); // d.jpg is a master, outside
    // With add set, the new match is appended after the current list instead of replacing it.
    t.Folder(true, "/photos/2019", true, true);
    EXPECT_EQ(t.Names(), (N{"b.jpg", "d.jpg", "c.png"}));
    t.Folder(true, "/photos", true, true); // "add": files already selected are not listed twice
    EXPECT_EQ(t.Names(), (N{"b.jpg", "d.jpg", "c.png", "IMG_001.JPG", "e"}));
    ExpectMarksMatchList(grid);
    t.Folder(true, "/other", true, false, false); // cancel: the selection stays
    EXPECT_EQ(t.Names().size(), 5U);
    // (3, 2) is past the end of group b, which has two files, so no folder is proposed.
    Press(grid, CellPoint(grid, 3, 2), {}, Qt::RightButton);
    t.Folder(true, "", true, false);
    EXPECT_EQ(t.Proposed, "");
    EXPECT_TRUE(t.Names().empty()); // an empty path selects nothing, masters included
}

// A real folder whose name is no UTF-8 ("caf" and the Latin-1 byte 0xE9): the dialog proposes it, finds
// it by its own bytes, and its files and those of its sub-folder are selected; a folder whose name is the
// same text made UTF-8 (U+FFFD in place of the byte) is not.
TEST(GridSelectByFolder, FolderNamedByBytesThatAreNoUtf8) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray cafe = QFile::encodeName(dir.path()) + "/caf\xe9";
    const QByteArray lookalike = QFile::encodeName(dir.path()) + "/caf\xef\xbf\xbd";
    // Real folders are needed: a dialog's Select stays disabled for a path that does not exist.
    for (const QByteArray& folder : {cafe, cafe + "/sub", lookalike})
        ASSERT_EQ(mkdir(folder.constData(), 0700), 0) << folder.toStdString();
    TGridScan s(SimilarMedia(true, false, false));
    TFakePool& images = s.Pool(mtImage);
    TGroupItems* group =
        GroupOf(images, {AddFileIn(images, cafe, "x.jpg", 1), AddFileIn(images, lookalike, "y.jpg", 1),
                         AddFileIn(images, cafe + "/sub", "z.jpg", 1)});
    s.Add(mtImage, {group});
    Enlarge(s);
    TScanDrawGrid& grid = s.Grid();
    const TGridTheme theme = MakeGridTheme();
    bool enabled = false;
    QString proposed;
    // Runs the real dialog. PumpUntil waits until the path check enables Select, and the result
    // tells whether Select was taken.
    grid.RunSelectInDir = [&](const QString& prompt, QString& path, bool& sub, bool& add) {
        proposed = path;
        TfSelectInDir dialog(nullptr, prompt, add, sub, path, theme);
        enabled = PumpUntil([&] { return dialog.bSelect->isEnabled(); });
        dialog.bSelect->click();
        return dialog.result() == TfSelectInDir::kModalSelect;
    };
    Press(grid, CellPoint(grid, 1, 1), {}, Qt::RightButton);
    grid.SelectInFolder(true);
    // The proposed QString turns back into the folder's exact bytes, 0xE9 included.
    EXPECT_EQ(PathBytes(proposed), cafe);
    EXPECT_TRUE(enabled);
    std::vector<QString> names;
    for (TScanItem* item : grid.SelectedItems.Items())
        names.push_back(item->File.Name);
    // z.jpg is selected as part of the sub-folder. y.jpg's folder has different bytes even though
    // its text looks alike.
    EXPECT_EQ(names, (std::vector<QString>{"x.jpg", "z.jpg"}));
}

TEST(GridSelectByExtension, ReplacesOrAdds) {
    TFolderScene t;
    TScanDrawGrid& grid = t.s.Grid();
    using N = std::vector<QString>;
    Qt::KeyboardModifiers held = {};
    // Modifiers are read from the held variable instead of the keyboard, so the test can simulate
    // Ctrl.
    grid.QueryModifiers = [&] { return held; };
    Press(grid, CellPoint(grid, 3, 1));
    // The left press selects c.png. The right press then makes IMG_001.JPG the mouse cell, so the
    // extension is .jpg and the match ignores case.
    Press(grid, CellPoint(grid, 1, 1), {}, Qt::RightButton);
    grid.miSelectByExtensionClick();
    EXPECT_EQ(t.Names(), (N{"IMG_001.JPG", "b.jpg", "d.jpg"})); // the hidden group's v.jpg left out
    // e has no extension, so its match is every file without one in the shown groups. Only e
    // qualifies, since w is in the hidden group.
    Press(grid, CellPoint(grid, 2, 2), {}, Qt::RightButton);
    // With Ctrl held, the matches are added to the current list. Without Ctrl, they replace it.
    held = Qt::ControlModifier;
    grid.miSelectByExtensionClick();
    EXPECT_EQ(t.Names(), (N{"IMG_001.JPG", "b.jpg", "d.jpg", "e"}));
    held = {};
    grid.miSelectByExtensionClick();
    EXPECT_EQ(t.Names(), (N{"e"}));
    ExpectMarksMatchList(grid);
}

// The dialog: Select writes its three outputs, Cancel none; bad paths keep Select disabled.
TEST(SelectInDirDialog, SelectWritesCancelDoesNot) {
    TEnglish english;
    QTemporaryDir dir;
    const TGridTheme theme = MakeGridTheme();
    QString path = dir.path();
    // The values passed in are add true and sub false, yet the boxes open as sub-folders checked
    // and add unchecked.
    bool add = true, sub = false;
    {
        TfSelectInDir dialog(nullptr, "Select:", add, sub, path, theme);
        EXPECT_EQ(dialog.windowTitle(), "Selection");
        EXPECT_EQ(dialog.cbIncludeSubDirs->text(), "and its sub-folders");
        EXPECT_TRUE(dialog.cbIncludeSubDirs->isChecked());
        EXPECT_FALSE(dialog.cbAddToCurrentSelection->isChecked());
        EXPECT_EQ(dialog.size(), QSize(572, 165));
        // An empty path, a relative one and a missing folder must each leave Select disabled.
        for (const QString& bad : {QString(), QString("relative/dir"), dir.path() + "/missing"}) {
            dialog.lePath->setText(bad);
            PumpFor(50); // a look at the path answers meanwhile
            EXPECT_FALSE(dialog.bSelect->isEnabled()) << bad.toStdString();
        }
        // The folder picker is replaced. It is started from the field's current text and its
        // answer fills the field; an empty answer leaves the field unchanged.
        dialog.PickFolder = [&](QWidget*, const QString&, const QString& start) {
            EXPECT_EQ(start, dir.path() + "/missing");
            return dir.path();
        };
        dialog.bSelectDir->click();
        EXPECT_EQ(dialog.lePath->text(), dir.path());
        dialog.PickFolder = [](QWidget*, const QString&, const QString&) { return QString(); };
        dialog.bSelectDir->click();
        EXPECT_EQ(dialog.lePath->text(), dir.path());
        dialog.bCancel->click();
        EXPECT_EQ(dialog.result(), TfSelectInDir::kModalCancel);
    }
    // After Cancel, path, add and sub keep the values they had before the dialog.
    EXPECT_EQ(path, dir.path());
    EXPECT_TRUE(add);
    EXPECT_FALSE(sub);
    {
        TfSelectInDir dialog(nullptr, "Select:", add, sub, path, theme);
        // A trailing slash is accepted and written back as typed.
        dialog.lePath->setText(dir.path() + "/");
        ASSERT_TRUE(PumpUntil([&] { return dialog.bSelect->isEnabled(); }));
        dialog.bSelect->click();
        EXPECT_EQ(dialog.result(), TfSelectInDir::kModalSelect);
    }
    EXPECT_EQ(path, dir.path() + "/");
    EXPECT_FALSE(add);
    EXPECT_TRUE(sub);
}

// The list keeps the order of selection through removals, squeezes and growth,
// and lists a file once.
TEST(SelectionList, OrderOnceAndRemovals) {
    // The addresses of 5000 ints, cast to TScanItem*, give 5000 distinct pointers for the list.
    std::vector<int> storage(5000);
    const auto item = [&](int i) {
        return reinterpret_cast<TScanItem*>(&storage[static_cast<std::size_t>(i)]);
    };
    TSelectionList list;
    for (int i = 0; i < 5000; ++i)
        EXPECT_TRUE(list.Append(item(i)));
    // A second Append of a listed pointer returns false and adds nothing.
    EXPECT_FALSE(list.Append(item(7)));
    // Removes two of every three, leaving 0, 3, … 4998: 1667 entries. This exercises removals
    // throughout a large list.
    for (int i = 0; i < 5000; ++i) {
        if (i % 3 != 0) {
            EXPECT_TRUE(list.Remove(item(i)));
        }
    }
    EXPECT_FALSE(list.Remove(item(1)));
    // A removed pointer can be appended again, and it goes to the end. That makes 1668 entries in
    // all.
    EXPECT_TRUE(list.Append(item(1)));
    std::vector<TScanItem*> expected;
    for (int i = 0; i < 5000; i += 3)
        expected.push_back(item(i));
    expected.push_back(item(1));
    EXPECT_EQ(list.Items(), expected);
    EXPECT_EQ(list.size(), static_cast<int>(expected.size()));
    for (TScanItem* listed : expected)
        EXPECT_TRUE(list.Contains(listed));
    EXPECT_FALSE(list.Contains(item(2)));
    // After clear the list is empty, and earlier members are no longer found.
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.Contains(item(0)));
}
