// The grid's selection: mouse presses, the status bar, the wheel, the
// selection commands, hiding groups and selecting by folder or extension.
#include "core/Lang.h"
#include "core/TextIds.h"
#include "core/gui/Controls.h"
#include "grid/FileMatch.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "grid/SelectInDir.h"
#include "scan/model/GroupPool.h"

#include <QApplication>
#include <QSignalBlocker>
#include <QToolButton>

#include <algorithm>

namespace nsScan {

namespace {

// The single-character ellipsis that command captions may end with.
constexpr QChar kEllipsis(0x2026);

// The dialog's prompt: "Select" and the command's caption in lower case, no ellipsis, then ":".
QString FolderPrompt(bool inFolder) {
    // The blank-and-ellipsis pair is removed first, so no trailing blank stays; a lone ellipsis is
    // removed after that.
    QString prompt = GetText(TextId::kSelect) + " " +
                     GetText(inFolder ? TextId::kSelectInFolder : TextId::kSelectExceptInFolder).toLower();
    prompt.remove(QString(" ") + kEllipsis);
    prompt.remove(kEllipsis);
    return prompt + GetText(TextId::kColon);
}

} // namespace

// Keeps each item's Selected flag and the SelectedItems list in step, and returns true only when
// the item changed. An item without DisplayInfo is never selected.
bool TScanDrawGrid::SelectItem(TScanItem* item) {
    if (!item->DisplayInfo || item->DisplayInfo->Selected != 0) return false;
    item->DisplayInfo->Selected = 1;
    SelectedItems.Append(item);
    return true;
}

bool TScanDrawGrid::UnselectItem(TScanItem* item) {
    if (!item->DisplayInfo || item->DisplayInfo->Selected == 0) return false;
    item->DisplayInfo->Selected = 0;
    SelectedItems.Remove(item);
    return true;
}

// Unselecting fails only on an unselected or info-less item, which then gets SelectItem; that call
// does nothing for the info-less one.
void TScanDrawGrid::ToggleItem(TScanItem* item) {
    if (!UnselectItem(item)) SelectItem(item);
}

// Drops the marks of the listed items, then the list itself. Files not on the list are untouched.
void TScanDrawGrid::ClearSelection() {
    SelectedItems.ForEach([](TScanItem* item) { item->DisplayInfo->Selected = 0; });
    SelectedItems.clear();
}

// Returns the row's selected members and sets total to its member count, both counted under the
// group's lock. With nothing selected anywhere both are 0, so a header click then selects the row.
int TScanDrawGrid::CountSelectedInRow(int row, int& total) {
    total = 0;
    if (SelectedItems.empty()) return 0;
    TGroupItems* group = GetVisibleGroup(row);
    if (!group) return 0;
    TGroupItems::TLockGuard guard(*group, true);
    total = group->Count();
    return static_cast<int>(std::count_if(group->Items.begin(), group->Items.end(),
                                          [](const TScanItem* m) { return m->DisplayInfo->Selected != 0; }));
}

// Selects or unselects every member under one hold of the group's lock. The repaint waits until
// the lock is released.
void TScanDrawGrid::SetRowSelected(int row, bool select) {
    TGroupItems* group = GetVisibleGroup(row);
    if (!group) return;
    {
        TGroupItems::TLockGuard guard(*group, true);
        for (TScanItem* item : group->Items)
            select ? SelectItem(item) : UnselectItem(item);
    }
    Invalidate();
}

// Column c is member c - 1 of each shown group, and groups with fewer members are left out of
// total. For column 3 and groups of 2, 3 and 5 members, total is 2.
int TScanDrawGrid::CountSelectedInColumn(int col, int& total) {
    total = 0;
    if (SelectedItems.empty() || col < 1) return 0;
    int selected = 0;
    for (TGroupItems* group : ShownGroups) {
        if (group->Hidden) continue;
        TGroupItems::TLockGuard guard(*group, true);
        if (group->Count() < col) continue;
        ++total;
        if (group->Item(col - 1)->DisplayInfo->Selected != 0) ++selected;
    }
    return selected;
}

void TScanDrawGrid::SetColumnSelected(int col, bool select) {
    if (col < 1) return;
    for (TGroupItems* group : ShownGroups) {
        if (group->Hidden) continue;
        TGroupItems::TLockGuard guard(*group, true);
        if (group->Count() < col) continue;
        TScanItem* item = group->Item(col - 1);
        select ? SelectItem(item) : UnselectItem(item);
    }
    Invalidate();
}

// Replaces the selection with the rectangle between the two corners. A corner in column 0 or -1 is
// raised to 1, and each group gives only the members it has. Corners (3, 2) and (1, 4) take
// columns 1 to 3 of rows 2 to 4, and a 2-member group gives two.
void TScanDrawGrid::SelectRange(int col1, int row1, int col2, int row2) {
    ClearSelection();
    const int firstCol = std::max(1, std::min(col1, col2));
    const int lastCol = std::max(col1, col2);
    for (int r = std::min(row1, row2); r <= std::max(row1, row2); ++r) {
        TGroupItems* group = GetVisibleGroup(r);
        if (!group) break; // a row without a group ends the rectangle
        TGroupItems::TLockGuard guard(*group, true);
        for (int c = firstCol; c <= lastCol && c <= group->Count(); ++c)
            SelectItem(group->Item(c - 1));
    }
    Invalidate();
}

void TScanDrawGrid::ScanDrawGridMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
    MouseToCell(x, y, MouseCol, MouseRow);
    if (MouseCol < 0 || MouseRow < 0) MouseCol = MouseRow = -1; // outside the cells on either axis
    // Column 0 is tested first, so a press on the corner goes to the row header handler.
    if (MouseCol == 0)
        RowHeaderClick(button, shift);
    else if (MouseRow == 0)
        ColumnHeaderClick(button, shift);
    else
        FileCellClick(button, shift);
    Invalidate();
    // The handlers above ran with the previous anchor, so a Shift press spans from the last press
    // to this one. Only now does this press become the anchor.
    AnchorCol = MouseCol;
    AnchorRow = MouseRow;
}

// Only left presses act, and Shift presses do nothing. Counting comes before clearing, so the
// choice reflects the state before the press. A row whose every member is selected is unselected,
// else it is selected whole: 3 of 3 unselects and 2 of 3 selects.
void TScanDrawGrid::RowHeaderClick(Qt::MouseButton button, Qt::KeyboardModifiers shift) {
    if (button != Qt::LeftButton || (shift & Qt::ShiftModifier)) return;
    int total = 0;
    const int selected = CountSelectedInRow(MouseRow, total);
    if (!(shift & Qt::ControlModifier)) ClearSelection();
    SetRowSelected(MouseRow, !(selected > 0 && selected == total));
}

// The same rule as the row header, applied to one column of every shown group.
void TScanDrawGrid::ColumnHeaderClick(Qt::MouseButton button, Qt::KeyboardModifiers shift) {
    if (button != Qt::LeftButton || (shift & Qt::ShiftModifier)) return;
    int total = 0;
    const int selected = CountSelectedInColumn(MouseCol, total);
    if (!(shift & Qt::ControlModifier)) ClearSelection();
    SetColumnSelected(MouseCol, !(selected > 0 && selected == total));
}

// Shift selects the rectangle from the anchor. Ctrl toggles the file and arms a drag, or on an
// empty cell only clears the status text. A plain press leaves just this file selected, or nothing
// on an empty cell.
void TScanDrawGrid::FileCellClick(Qt::MouseButton button, Qt::KeyboardModifiers shift) {
    if (button != Qt::LeftButton) return;
    TScanItem* item = GetItemAtCell(MouseRow, MouseCol);
    if (shift & Qt::ShiftModifier) {
        SelectRange(AnchorCol, AnchorRow, MouseCol, MouseRow);
    } else if (shift & Qt::ControlModifier) {
        if (!item) {
            Page->SetStatusBarText(0, QString());
            return;
        }
        DragArmed = true; // the press point is set by the event handler
        ToggleItem(item);
    } else {
        ClearSelection();
        if (item) SelectItem(item);
    }
}

void TScanDrawGrid::ScanDrawGridMouseMove(int x, int y) {
    // Only positions with both coordinates even update the status bar, which then shows the path
    // of the file under the mouse, or nothing.
    if (x % 2 != 0 || y % 2 != 0) return;
    int col = -1, row = -1;
    MouseToCell(x, y, col, row);
    const TScanItem* item = GetItemAtCell(row, col);
    Page->SetStatusBarText(0, item ? PathText(GetFilePath(item->File)) : QString());
}

void TScanDrawGrid::ScanDrawGridMouseWheelDown(Qt::KeyboardModifiers shift) {
    if (shift & Qt::ShiftModifier) {
        // Shift scrolls by column, otherwise by row, and stops once the last column or row is in
        // view. LeftCol 1 with 5 of 8 columns visible may move, since 5 < 7.
        if (LeftCol() + VisibleColCount() - 1 < ColCount() - 1) SetLeftCol(LeftCol() + 1);
    } else if (TopRow() + VisibleRowCount() - 1 < RowCount() - 1) {
        SetTopRow(TopRow() + 1);
    }
}

void TScanDrawGrid::ScanDrawGridMouseWheelUp(Qt::KeyboardModifiers shift) {
    if (shift & Qt::ShiftModifier) {
        // Stops at 1, since column and row 0 are the fixed headers.
        if (LeftCol() != 1) SetLeftCol(LeftCol() - 1);
    } else if (TopRow() != 1) {
        SetTopRow(TopRow() - 1);
    }
}

// One growth of the list instead of many on the way.
void TScanDrawGrid::ReserveForShownFiles() {
    // Counts the members of visible groups, each under its own lock. Hidden groups are left out,
    // as in the selecting loops.
    std::size_t files = 0;
    for (TGroupItems* group : ShownGroups)
        if (!group->Hidden) {
            TGroupItems::TLockGuard guard(*group, true);
            files += static_cast<std::size_t>(group->Count());
        }
    SelectedItems.reserve(files);
}

void TScanDrawGrid::miSelectAllClick() {
    ClearSelection();
    ReserveForShownFiles();
    for (TGroupItems* group : ShownGroups) {
        if (group->Hidden) continue;
        TGroupItems::TLockGuard guard(*group, true);
        for (TScanItem* item : group->Items)
            SelectItem(item);
    }
    Invalidate();
}

void TScanDrawGrid::miSelectAllExceptCol1Click() {
    ClearSelection();
    ReserveForShownFiles();
    for (TGroupItems* group : ShownGroups) {
        if (group->Hidden) continue;
        TGroupItems::TLockGuard guard(*group, true);
        // Starts at index 1, so the first member of each group, in column 1, stays unselected.
        for (int i = 1; i < group->Count(); ++i)
            SelectItem(group->Item(i));
    }
    Invalidate();
}

void TScanDrawGrid::miUnselectAllClick() {
    ClearSelection();
    Invalidate();
}

void TScanDrawGrid::miReverseColumnClick() {
    // Uses the column of the last press or popup; a header column or an outside press does
    // nothing.
    const int col = MouseCol;
    if (col < 1) return;
    for (TGroupItems* group : ShownGroups) {
        if (group->Hidden) continue;
        TGroupItems::TLockGuard guard(*group, true);
        if (group->Count() >= col) ToggleItem(group->Item(col - 1));
    }
    Invalidate();
}

void TScanDrawGrid::miReverseLineClick() {
    TGroupItems* group = GetVisibleGroup(MouseRow);
    if (!group) return;
    {
        TGroupItems::TLockGuard guard(*group, true);
        for (TScanItem* item : group->Items)
            ToggleItem(item);
    }
    Invalidate();
}

void TScanDrawGrid::miReverseAllClick() {
    // The list is rebuilt from the shown groups: a listed file it leaves out loses its mark too.
    SelectedItems.ForEach([](TScanItem* item) {
        // Files in shown groups keep their marks here, so the loop below can flip them. Only files
        // that loop will not visit are cleared now.
        if (!item->Group || item->Group->Hidden) item->DisplayInfo->Selected = 0;
    });
    SelectedItems.clear();
    for (TGroupItems* group : ShownGroups) {
        if (group->Hidden) continue;
        TGroupItems::TLockGuard guard(*group, true);
        for (TScanItem* item : group->Items) {
            TItemDisplayInfo& info = *item->DisplayInfo;
            // Each member of a visible group flips, and the newly selected ones are listed in
            // group order.
            info.Selected = info.Selected != 0 ? 0 : 1;
            if (info.Selected != 0) SelectedItems.Append(item);
        }
    }
    Invalidate();
}

// Hides each group that has a marked member, or for false each group that lacks one, counting only
// groups not hidden already. The row count is the visible groups plus the header row, at least 2:
// 3 left gives 4. The selection is cleared since it may lie in hidden rows.
void TScanDrawGrid::HideGroupsBySelection(bool withSelected) {
    for (TGroupItems* group : ShownGroups) {
        const bool anySelected = group->CountMarked(true) != 0;
        if (anySelected != withSelected || group->Hidden) continue;
        group->Hidden = 1;
        ++HiddenGroupCount;
    }
    InvalidateVisibleIndex();
    SetRowCount(VisibleGroupCount() == 0 ? 2 : VisibleGroupCount() + 1);
    ClearSelection();
    Invalidate();
}

void TScanDrawGrid::miHideGroupsWithSelectedClick() {
    HideGroupsBySelection(true);
}

void TScanDrawGrid::miHideGroupsWithoutSelectedClick() {
    HideGroupsBySelection(false);
}

void TScanDrawGrid::miDisplayHiddenGroupsClick() {
    for (TGroupItems* group : ShownGroups)
        group->Hidden = 0;
    HiddenGroupCount = 0;
    InvalidateVisibleIndex();
    // The rows are rebuilt with redraw locked. The three filter buttons are checked with their
    // signals blocked, so their handlers do not run.
    LockRedraw(this);
    SetRowsForShownGroups();
    UnlockRedraw(this);
    for (QToolButton* button : {Page->sbFilterFTimage, Page->sbFilterFTvideo, Page->sbFilterFTaudio}) {
        const QSignalBlocker blocker(button);
        button->setChecked(true);
    }
    Invalidate();
}

// Hidden groups are left out, as by select all: a file the user cannot see is never selected.
void TScanDrawGrid::SelectInFolder(bool inFolder) {
    // The dialog starts on the folder of the file under the mouse. With inFolder false, files
    // outside that folder are selected instead. A cancelled dialog changes nothing.
    const TScanItem* under = GetItemAtCell(MouseRow, MouseCol);
    QString path = under ? PathText(under->File.FolderBytes) : QString();
    bool includeSubDirs = true;
    bool addToSelection = false;
    if (!RunSelectInDir(FolderPrompt(inFolder), path, includeSubDirs, addToSelection)) return;
    if (!addToSelection) ClearSelection();
    const TFolderTest test(path, includeSubDirs);
    for (TGroupItems* group : ShownGroups) {
        if (group->Hidden) continue;
        TGroupItems::TLockGuard guard(*group, true);
        for (TScanItem* item : group->Items)
            if (test.Matches(item->File) == inFolder) SelectItem(item);
    }
    Invalidate();
}

void TScanDrawGrid::miSelectByExtensionClick() {
    // Without Ctrl the selection is cleared even when no file is under the mouse, and the repaint
    // then shows the cleared grid.
    if (!(QueryModifiers() & Qt::ControlModifier)) ClearSelection();
    const TScanItem* under = GetItemAtCell(MouseRow, MouseCol);
    if (!under) {
        Invalidate();
        return;
    }
    // Extensions are compared as ExtensionOf returns them, across visible groups only.
    const QString extension = ExtensionOf(under->File.Name);
    for (TGroupItems* group : ShownGroups) {
        if (group->Hidden) continue;
        TGroupItems::TLockGuard guard(*group, true);
        for (TScanItem* item : group->Items)
            if (ExtensionOf(item->File.Name) == extension) SelectItem(item);
    }
    Invalidate();
}

} // namespace nsScan
