// The grid's keys: the command each key runs, scrolling and zoom.
#include "GridTestSupport.h"

#include <QKeyEvent>

#include <gtest/gtest.h>

using namespace gridtest;

namespace {

using TCommand = TScanDrawGrid::TCommand;
using G = TScanDrawGrid;

// The modifier shorthands keep each table row on one line; kNone means the bare key, with no
// modifier held.
constexpr auto kNone = Qt::NoModifier;
constexpr auto kCtrl = Qt::ControlModifier;
constexpr auto kShift = Qt::ShiftModifier;
constexpr auto kAlt = Qt::AltModifier;

// Press builds a press event and delivers it through QApplication::sendEvent, so the grid has
// handled the key before the next check runs. No release event follows.
void Press(QWidget* target, int key, Qt::KeyboardModifiers modifiers) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &event);
}

} // namespace

// Key and modifiers to the command, as the menu's captions name them.
TEST(GridKeys, CommandTable) {
    // Each row pairs a key, its modifiers and the identical-mode flag with the member-function
    // pointer that KeyCommand must return, where nullptr means the key runs nothing. For example,
    // Ctrl+T gives miSortByMediaTypeClick only when identical is false.
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool identical;
        TCommand command;
    } cases[] = {
        {Qt::Key_A, kCtrl, false, &G::miSelectAllClick},
        {Qt::Key_B, kCtrl, false, &G::miSelectAllExceptCol1Click},
        {Qt::Key_C, kCtrl, false, &G::miReverseColumnClick},
        {Qt::Key_C, kCtrl | kShift, false, &G::miReverseColumnClick},
        {Qt::Key_C, kShift, false, &G::miCopySelectedClick},
        {Qt::Key_I, kCtrl, false, &G::miReverseAllClick},
        {Qt::Key_L, kCtrl, false, &G::miReverseLineClick},
        {Qt::Key_M, kShift, false, &G::miMoveToFolderClick},
        {Qt::Key_M, kCtrl | kShift, false, &G::miMoveToFolderClick},
        {Qt::Key_N, kCtrl, false, &G::miSortByNbFilesClick},
        {Qt::Key_O, kShift, false, &G::miOpenClick},
        {Qt::Key_P, kShift, false, &G::miPropertiesClick},
        {Qt::Key_R, kCtrl, false, &G::miDefineMasterClick},
        {Qt::Key_R, kCtrl | kShift, false, &G::miDefineMasterClick},
        {Qt::Key_R, kShift, false, &G::miRenameClick},
        {Qt::Key_S, kCtrl, false, &G::miSortBySizeClick},
        {Qt::Key_S, kCtrl, true, &G::miSortBySizeClick},
        {Qt::Key_T, kShift, false, &G::miMoveToStorageClick},
        {Qt::Key_T, kCtrl | kShift, false, &G::miMoveToStorageClick},
        {Qt::Key_T, kCtrl | kShift, true, &G::miMoveToStorageClick},
        {Qt::Key_T, kCtrl, false, &G::miSortByMediaTypeClick},
        {Qt::Key_T, kCtrl, true, nullptr},
        {Qt::Key_U, kCtrl, false, &G::miUnselectAllClick},
        {Qt::Key_V, kCtrl, false, &G::miSortByDuplVolumeClick},
        {Qt::Key_W, kCtrl, false, &G::miStandardizeWidthClick},
        {Qt::Key_F5, kNone, false, &G::miRefreshDisplayClick},
        {Qt::Key_F5, kCtrl | kAlt, false, &G::miRefreshDisplayClick},
        {Qt::Key_Delete, kNone, false, &G::miDeleteSelectedClick},
        {Qt::Key_Delete, kShift, false, &G::miDeleteSelectedClick},
        {Qt::Key_Delete, kCtrl, false, &G::miDeleteSelectedClick},
        {Qt::Key_A, kNone, false, nullptr},
        {Qt::Key_A, kShift, false, nullptr},
        {Qt::Key_A, kAlt, false, nullptr},
        {Qt::Key_O, kAlt, false, nullptr},
        {Qt::Key_O, kCtrl, false, nullptr},
        {Qt::Key_C, kAlt, false, nullptr},
        {Qt::Key_X, kCtrl, false, nullptr},
        {Qt::Key_Backspace, kNone, false, nullptr},
    };
    // The rows have no names, so the trace shows the key sequence text, with " identical" appended
    // for identical-mode rows.
    for (const auto& c : cases) {
        // QKeySequence takes one combined code, so the key and the int value of its modifiers are
        // OR-ed together.
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers.toInt()).toString().toStdString() +
                     (c.identical ? " identical" : ""));
        // The member pointers are compared with ==, which also covers the nullptr rows.
        EXPECT_TRUE(G::KeyCommand(c.key, c.modifiers, c.identical) == c.command);
    }
}

// The keys run their commands on the grid: Ctrl+A selects, Alt+A does not, Ctrl+T sorts only outside
// identical mode.
TEST(GridKeys, EventsRunTheCommands) {
    // Three groups of two images give six files, so a full selection counts 6.
    TGridScan s(SimilarMedia(true, false, false));
    TScanDrawGrid& g = s.Grid();
    s.Add(mtImage, s.Groups(mtImage, 3, 2));
    Press(&g, Qt::Key_A, kAlt);
    EXPECT_EQ(g.SelectedItems.size(), 0);
    Press(&g, Qt::Key_A, kCtrl);
    EXPECT_EQ(g.SelectedItems.size(), 6);
    // Shift is held along with Ctrl here, and the selection still returns to zero.
    Press(&g, Qt::Key_U, kCtrl | kShift);
    EXPECT_EQ(g.SelectedItems.size(), 0);
    // The direction is read before the key, so inequality after Ctrl+T shows that the media-type
    // sort ran.
    const std::uint8_t direction = g.SortMediaTypeAsc;
    Press(&g, Qt::Key_T, kCtrl);
    EXPECT_NE(g.SortMediaTypeAsc, direction);

    // In an identical-CRC scan, Ctrl+T with identical set maps to nullptr in CommandTable, so the
    // direction must stay unchanged.
    TGridScan identical(IdenticalCrcCriteria());
    TScanDrawGrid& i = identical.Grid();
    identical.Add(mtAnyFile, identical.Groups(mtAnyFile, 3, 2));
    const std::uint8_t before = i.SortMediaTypeAsc;
    Press(&i, Qt::Key_T, kCtrl);
    EXPECT_EQ(i.SortMediaTypeAsc, before);
}

// The zoom keys at the bounds: the pad's + and - stop at the ends, the main + (or =) returns to 2.
TEST(GridKeys, ZoomKeys) {
    // Each case sets a start level, presses a key and expects one level on both the slider and the
    // grid. For example, {4, Key_Plus, Shift, 2}: the main + returns to 2 whatever the start.
    const struct {
        int start;
        int key;
        Qt::KeyboardModifiers modifiers;
        int level;
    } cases[] = {
        {2, Qt::Key_Plus, Qt::KeypadModifier, 3},
        {4, Qt::Key_Plus, Qt::KeypadModifier, 4},
        {1, Qt::Key_Minus, Qt::KeypadModifier, 0},
        {0, Qt::Key_Minus, Qt::KeypadModifier, 0},
        {4, Qt::Key_Plus, kShift, 2},
        {0, Qt::Key_Equal, kNone, 2},
        {2, Qt::Key_Plus, kNone, 2},
        {4, Qt::Key_Minus, kNone, 4},
        {3, Qt::Key_Equal, Qt::KeypadModifier, 3},
    };
    // One scan serves every case, because each case sets its own start level first.
    TGridScan s(SimilarMedia(true, false, false));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + QKeySequence(c.key).toString().toStdString());
        // The start is written to the slider, and the test then expects the grid's CellsSizeLevel
        // to agree with the slider after the key.
        s.page->tbCellsSize->setValue(c.start);
        Press(&s.Grid(), c.key, c.modifiers);
        EXPECT_EQ(s.page->tbCellsSize->value(), c.level);
        EXPECT_EQ(s.Grid().CellsSizeLevel, c.level);
    }
}

// Arrows, Home, End and the page keys move the view and stop at its ends.
TEST(GridKeys, Scrolling) {
    // Forty groups of twelve images give more rows and columns than the view shows, so each scroll
    // key has room to move.
    TGridScan s(SimilarMedia(true, false, false));
    TScanDrawGrid& g = s.Grid();
    s.Add(mtImage, s.Groups(mtImage, 40, 12));
    s.FirstPaint();
    // Asking for a top row past the end and reading it back gives the highest top row the grid
    // allows. Row 1 is restored so the steps start at the first scrollable row.
    const int lastTop = [&] {
        g.SetTopRow(g.RowCount());
        const int top = g.TopRow();
        g.SetTopRow(1);
        return top;
    }();
    // With more than five possible top rows, End, PageDown and the clamping steps are
    // distinguishable from staying put.
    ASSERT_GT(lastTop, 5);
    const int page = g.VisibleRowCount();
    // The steps run in order, each starting from where the previous one left the view. Up, Left
    // and Home at the start stay at 1, and Down and PageDown at lastTop stay there. Shift+Home
    // resets only the column, and Home then resets the row.
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        int top, left; // after the key
    } steps[] = {
        {Qt::Key_Up, kNone, 1, 1},
        {Qt::Key_Left, kNone, 1, 1},
        {Qt::Key_Home, kNone, 1, 1},
        {Qt::Key_Down, kCtrl, 2, 1},
        {Qt::Key_Right, kShift, 2, 2},
        {Qt::Key_PageDown, kNone, 2 + page, 2},
        {Qt::Key_PageUp, kNone, 2, 2},
        {Qt::Key_Up, kNone, 1, 2},
        {Qt::Key_End, kNone, lastTop, 2},
        {Qt::Key_Down, kNone, lastTop, 2},
        {Qt::Key_PageDown, kNone, lastTop, 2},
        {Qt::Key_Home, kShift, lastTop, 1},
        {Qt::Key_Home, kNone, 1, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(QKeySequence(step.key | step.modifiers.toInt()).toString().toStdString());
        Press(&g, step.key, step.modifiers);
        EXPECT_EQ(g.TopRow(), step.top);
        EXPECT_EQ(g.LeftCol(), step.left);
    }
    // Shift+End shows the last column at the right edge, not an empty area beside it.
    Press(&g, Qt::Key_End, kShift);
    // After Shift+End, the left column plus the visible count equals ColCount, so the last column
    // ends at the view's right edge.
    const int left = g.LeftCol();
    EXPECT_GT(left, 1);
    EXPECT_EQ(left + g.VisibleColCount(), g.ColCount());
    // Right from the last reachable left column leaves it unchanged.
    Press(&g, Qt::Key_Right, kNone);
    EXPECT_EQ(g.LeftCol(), left);
}

// In a grid whose rows all fit, Down and End never scroll.
TEST(GridKeys, RowsThatFitNeverScroll) {
    // One group of two images fits in the view, so the top row stays at 1 after both keys.
    TGridScan small(SimilarMedia(true, false, false));
    small.Add(mtImage, small.Groups(mtImage, 1, 2));
    Press(&small.Grid(), Qt::Key_Down, kNone);
    Press(&small.Grid(), Qt::Key_End, kNone);
    EXPECT_EQ(small.Grid().TopRow(), 1);
}
