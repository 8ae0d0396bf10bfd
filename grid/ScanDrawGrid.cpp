/*
 * Lays out and repaints one scan's result grid. Groups arrive through AddGroups and are appended
 * to ShownGroups; a data row maps to the groups whose hidden flag is clear, through VisibleIndex
 * once any group is hidden. Every width and height comes from GridGeometry at the current zoom
 * level, so the zoom, filter and panel commands set them again and then invalidate. Answers from
 * the preview and thumbnail threads reach Dispatch, which repaints only when the item's group is
 * in view. The mouse handlers add a drag state machine (armed, dragging, accepted) over the base
 * grid, and the wheel adds up angle into whole steps.
 */
#include "grid/ScanDrawGrid.h"

#include "core/Lang.h"
#include "core/LibGen.h"
#include "core/Logs.h"
#include "core/gui/Controls.h"
#include "core/gui/FileDialogs.h"
#include "grid/FileCommandRun.h"
#include "grid/ScanResultTab.h"
#include "grid/SelectInDir.h"
#include "scan/model/GroupPool.h"

#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace nsScan {

namespace {

constexpr char kSource[] = "Scan";
// Passed to Logs->Log with kSource when the display is refreshed.
constexpr int kLineRefreshDisplay = 4931;
// Pixels the pointer must travel on either axis from DragStart before an armed drag begins.
constexpr int kDragThreshold = 4;
constexpr int kWheelStep = 120;
constexpr int kExportText = 11218; // "Export properties in file"

// A member count read under the group's lock while its pool may still add members.
int MemberCount(TGroupItems& group) {
    // Taken because the pool's workers may still be adding members while the grid counts them.
    TGroupItems::TLockGuard guard(group, true);
    return group.Count();
}

} // namespace

TScanDrawGrid::TScanDrawGrid(TScanResult* scan, TScanResultPage* page, TScanPageHost& host,
                             TCellsSizeLevel level, QWidget* parent)
    : TDrawGrid(parent), OwnerScan(scan), CellsSizeLevel(std::clamp(level, 0, kCellsSizeLevels - 1)),
      GridPopup(new QMenu(this)), Page(page), Host(host) {
    BuildMenu();
    const auto* subGroups = Host.TemplatePage()->findChild<QToolButton*>("sbShowHideSubGroupsRef");
    // Sub-groups are shown only for a similar-files scan whose template page has the toggle button
    // and has it checked.
    ShowSubGroups = OwnerScan->Criteria.SimilarFiles && subGroups && subGroups->isChecked() ? 1 : 0;
    // The default hooks below are the real ones; tests assign their own after construction.
    QueryModifiers = [] { return QGuiApplication::queryKeyboardModifiers(); };
    NowMs = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    RunSelectInDir = [this](const QString& prompt, QString& path, bool& includeSubDirs,
                            bool& addToSelection) {
        TfSelectInDir dialog(window(), prompt, addToSelection, includeSubDirs, path, Host.Theme());
        // True only when the folder dialog ends with kModalSelect; any other close leaves the
        // three answers unused.
        return dialog.exec() == TfSelectInDir::kModalSelect;
    };
    AskExportFile = [this](const QString& filter, const QString& suffix) {
        return ChooseSaveFile(window(), GetText(kExportText), filter, suffix);
    };
    // Single-shot, so the latest RepaintAfter request replaces the earlier one; on timeout the
    // whole grid is invalidated.
    RetryRepaint.setSingleShot(true);
    connect(&RetryRepaint, &QTimer::timeout, this, [this] { Invalidate(); });
    SetMenuCaptions();
}

// The threads go before anything else: they never touch an item, and a message
// still queued for this grid is dropped with its handle. The thumbnail thread is
// cancelled and joined; the text preview thread is let go when a read holds it.
// A file command at work is cancelled and, if it does not end at once, left to
// end off the GUI thread: its worker reads nothing of the grid's.
TScanDrawGrid::~TScanDrawGrid() {
    TextPreviewThread.reset();
    ThumbnailThread.reset();
    // While the run still prepares (FilePrepared set), it is let go without waiting; otherwise
    // EndFileCommandRun may wait up to kRunEndWaitMs.
    EndFileCommandRun(std::move(FileRun), FilePrepared ? 0 : kRunEndWaitMs);
}

void TScanDrawGrid::Dispatch(TMessage& message) {
    // WParam carries the item for the preview and thumbnail messages; the other two handlers read
    // the message themselves.
    auto* item = reinterpret_cast<TScanItem*>(message.WParam);
    if (message.Msg == WM_TEXT_PREVIEW_READY) {
        // The result is owned here and freed once it has been applied, whatever TextPreviewReady
        // does.
        const std::unique_ptr<TTextPreviewResult> result(
            reinterpret_cast<TTextPreviewResult*>(message.LParam));
        TextPreviewReady(item, *result);
    } else if (message.Msg == WM_FILE_LOOKED) {
        FileLooked(message);
        // These answers repaint on their own terms, so they return before RepaintShownItem.
        return;
    } else if (message.Msg == WM_EXPORT_WRITTEN) {
        ExportWritten(message);
        return;
    } else if (message.Msg == WM_THUMBNAIL_READY) {
        ThumbnailReady(item, TExtractThumbnailTh::OutcomeOf(message.LParam),
                       TExtractThumbnailTh::ErrorOf(message.LParam));
    } else {
        return;
    }
    RepaintShownItem(item);
}

void TScanDrawGrid::RepaintShownItem(TScanItem* item) {
    // The row now: sorting or hiding may have moved the group since the request.
    int lastRow = TopRow() + VisibleRowCount();
    // The last row may lie past the grid's end, e.g. TopRow 5 and 10 visible rows give 15, cut to
    // 11 when RowCount is 12.
    if (lastRow >= RowCount()) lastRow = RowCount() - 1;
    for (int row = std::max(TopRow(), 1); row <= lastRow; ++row) {
        // An item that left its group (null Group) matches no row, and nothing is repainted.
        if (item->Group && GetVisibleGroup(row) == item->Group) {
            // A row header that shows its group's first file is in view whatever the columns are.
            if (OwnerScan->Criteria.RowHeaderMode == rhPreview && GetFirstActiveItem(item->Group) == item)
                Invalidate();
            else
                InvalidateItemCell(item, row);
            // At most one row shows a group, so the search stops at the first match.
            return;
        }
    }
}

bool TScanDrawGrid::IsShownType(TMediaType type) const {
    switch (type) {
    case mtImage:
        return Page->sbFilterFTimage->isChecked();
    case mtVideo:
        return Page->sbFilterFTvideo->isChecked();
    case mtAudio:
        return Page->sbFilterFTaudio->isChecked();
    // Types without a filter button are always shown.
    default:
        return true;
    }
}

void TScanDrawGrid::RebuildVisibleIndex() {
    VisibleIndex.clear();
    VisibleIndex.reserve(static_cast<std::size_t>(VisibleGroupCount()));
    for (std::size_t i = 0; i < ShownGroups.size(); ++i)
        if (!ShownGroups[i]->Hidden) VisibleIndex.push_back(static_cast<std::int32_t>(i));
    VisibleIndexValid = true;
}

TGroupItems* TScanDrawGrid::GetVisibleGroup(int row) {
    if (row < 1 || row > static_cast<int>(ShownGroups.size())) return nullptr;
    // With nothing hidden, row r is simply ShownGroups[r - 1], and the index is never needed.
    if (HiddenGroupCount == 0) return ShownGroups[static_cast<std::size_t>(row - 1)];
    // The index is rebuilt only on demand after InvalidateVisibleIndex, so several flag changes
    // cost one rebuild.
    if (!VisibleIndexValid) RebuildVisibleIndex();
    if (row > static_cast<int>(VisibleIndex.size())) return nullptr;
    return ShownGroups[static_cast<std::size_t>(VisibleIndex[static_cast<std::size_t>(row - 1)])];
}

TScanItem* TScanDrawGrid::GetItemAtCell(int row, int col) {
    if (row < 1 || col < 1) return nullptr;
    TGroupItems* group = GetVisibleGroup(row);
    if (!group) return nullptr;
    TGroupItems::TLockGuard guard(*group, true);
    // Column c shows member c - 1; a column past this group's members is an empty cell and gives
    // null.
    return col <= group->Count() ? group->Item(col - 1) : nullptr;
}

int TScanDrawGrid::DataColumnWidth() const {
    const auto& level = GridGeometry[static_cast<std::size_t>(CellsSizeLevel)];
    // Icon-only cells use the any-file width; otherwise every data column takes the image width.
    return OwnerScan->Criteria.CellIconsOnly != 0 ? level[gpAnyFile].Width : level[gpImage].Width;
}

int TScanDrawGrid::DataRowHeight(TMediaType type) const {
    const auto& level = GridGeometry[static_cast<std::size_t>(CellsSizeLevel)];
    // A type outside mtAnyFile..mtAudio falls back to the any-file height; the others index the
    // level's geometry by their value.
    if (type < mtAnyFile || type > mtAudio) return level[gpAnyFile].Height;
    return level[static_cast<std::size_t>(type)].Height;
}

void TScanDrawGrid::AddGroups(const TGroupsUpdate& batch) {
    if (ShownGroups.empty() && Host.Options().ShowHint)
        PostMessageDelayed(OwnerScan->MainWindowHandle(), WM_SHOW_TIP, kTipManageDuplicates, 0, kTipDelayMs);
    int widest = 0;
    int visibleNew = 0;
    for (TGroupItems* group : batch.NewGroups) {
        if (IsShownType(group->Pool->PoolType)) {
            ++visibleNew;
            // The index stays in step only when already valid; pushed before push_back,
            // ShownGroups.size() is the new group's index.
            if (VisibleIndexValid) VisibleIndex.push_back(static_cast<std::int32_t>(ShownGroups.size()));
        } else {
            // A group of a type whose filter is off arrives hidden and is counted at once.
            group->Hidden = 1;
            ++HiddenGroupCount;
        }
        ShownGroups.push_back(group);
        widest = std::max(widest, MemberCount(*group));
    }
    for (TScanItem* item : batch.JoinedItems)
        if (item->Group) widest = std::max(widest, MemberCount(*item->Group));
    // Columns only grow: a group of 5 members needs 5 + kFixedCols columns, and narrower batches
    // change nothing.
    if (widest + kFixedCols > ColCount()) {
        const int first = ColCount();
        SetColCount(widest + kFixedCols);
        for (int c = first; c < ColCount(); ++c)
            SetColWidth(c, DataColumnWidth());
    }
    // At least two rows, so an empty result still has one data row; three visible groups give four
    // rows.
    SetRowCount(VisibleGroupCount() == 0 ? 2 : VisibleGroupCount() + 1);
    if (visibleNew > 0)
        SetRowHeights(RowCount() - visibleNew, RowCount() - 1,
                      DataRowHeight(static_cast<TMediaType>(batch.PoolType)));
    Invalidate();
}

void TScanDrawGrid::SetCellsSize(TCellsSizeLevel level) {
    // An unchanged or out-of-range level changes nothing.
    if (level == CellsSizeLevel || level < 0 || level >= kCellsSizeLevels) return;
    CellsSizeLevel = level;
    LockRedraw(this);
    // Column 0 is resized only in identical mode and only when the panel is not collapsed, so a
    // collapsed panel stays collapsed.
    if (OwnerScan->Criteria.ModeIdentical && ColWidth(0) != CollapsedPanelWidth)
        SetColWidth(0, OwnerScan->Criteria.RowHeaderMode != 0
                           ? RowHeaderWidth
                           : GridGeometry[static_cast<std::size_t>(level)][gpPanelWithPicture].Width);
    for (int c = kFixedCols; c < ColCount(); ++c)
        SetColWidth(c, DataColumnWidth());
    for (int r = kFixedRows; r < RowCount(); ++r)
        if (TGroupItems* group = GetVisibleGroup(r)) SetRowHeight(r, DataRowHeight(group->Pool->PoolType));
    UnlockRedraw(this);
    Invalidate();
}

void TScanDrawGrid::SetRowsForShownGroups() {
    SetRowCount(VisibleGroupCount() == 0 ? 2 : VisibleGroupCount() + 1);
    for (int r = kFixedRows; r < RowCount(); ++r)
        if (TGroupItems* group = GetVisibleGroup(r)) SetRowHeight(r, DataRowHeight(group->Pool->PoolType));
}

void TScanDrawGrid::FilterMediaType(TMediaType type, bool shown) {
    // The selection is dropped before any group is hidden or shown again.
    ClearSelection();
    // The hidden count is recounted over all groups, other types' flags included, rather than
    // adjusted.
    HiddenGroupCount = 0;
    for (TGroupItems* group : ShownGroups) {
        if (group->Pool->PoolType == type) group->Hidden = shown ? 0 : 1;
        HiddenGroupCount += group->Hidden != 0 ? 1 : 0;
    }
    InvalidateVisibleIndex();
    LockRedraw(this);
    SetRowsForShownGroups();
    UnlockRedraw(this);
    Invalidate();
}

void TScanDrawGrid::InvalidateItemCell(TScanItem* item, int row) {
    int lastRow = TopRow() + VisibleRowCount();
    // With RowCount() - 1 as the cap, lastRow is the grid's last row when it is shown.
    if (lastRow >= RowCount()) lastRow = RowCount() - 1; // a row shown in part counts as visible
    if (row < TopRow() || row > lastRow || !item || !item->Group) return;
    int col = 0;
    {
        TGroupItems::TLockGuard guard(*item->Group, true);
        // IndexOf gives -1 for an item no longer in its group, which makes col 0 and stops below.
        col = item->Group->IndexOf(item) + 1;
    }
    int lastCol = LeftCol() + VisibleColCount();
    if (lastCol >= ColCount()) lastCol = ColCount() - 1;
    if (col == 0 || col < LeftCol() || col > lastCol) return;
    Invalidate();
}

void TScanDrawGrid::ColWidthsChanged() {
    // Fewer than two columns means there is no data column yet.
    if (ColCount() < 2) return;
    const int minimum = DataColumnWidth();
    for (int c = kFixedCols; c < ColCount(); ++c)
        if (ColWidth(c) < minimum) SetColWidth(c, minimum);
}

void TScanDrawGrid::miStandardizeWidthClick() {
    // Outside every cell there is no reference width: the widths stay.
    if (MouseCol < 0 || MouseCol >= ColCount()) return;
    // The width of the column under the last press or popup, column 0 included, goes to every data
    // column.
    const int width = ColWidth(MouseCol);
    LockRedraw(this);
    for (int c = kFixedCols; c < ColCount(); ++c)
        SetColWidth(c, width);
    UnlockRedraw(this);
}

void TScanDrawGrid::miGridPanelSizeClick() {
    // A collapsed panel opens to the level's width for the current mode; an open one collapses.
    if (ColWidth(0) == CollapsedPanelWidth)
        SetColWidth(0, OwnerScan->Criteria.ModeIdentical
                           ? GridGeometry[static_cast<std::size_t>(CellsSizeLevel)][gpPanelWithPicture].Width
                           : GridGeometry[static_cast<std::size_t>(CellsSizeLevel)][gpPanel].Width);
    else
        SetColWidth(0, CollapsedPanelWidth);
    // The captions are set again after the panel's width has changed.
    SetMenuCaptions();
}

void TScanDrawGrid::miRefreshDisplayClick() {
    if (Logs)
        Logs->Log(kSource, kLineRefreshDisplay, "miRefreshDisplayClick", "Refresh display", llInfo, "", -1,
                  false);
    LockRedraw(this);
    for (TGroupItems* group : ShownGroups) {
        if (group->Hidden) continue;
        TGroupItems::TLockGuard guard(*group, true);
        // Zeroing the thumbnail state and attempt count of each item in a shown group; hidden
        // groups and items without DisplayInfo are left as they are.
        for (TScanItem* item : group->Items) {
            if (!item->DisplayInfo) continue;
            item->DisplayInfo->ThumbnailState = 0;
            item->DisplayInfo->ThumbnailAttempts = 0;
        }
    }
    Invalidate();
    UnlockRedraw(this);
}

void TScanDrawGrid::mousePressEvent(QMouseEvent* event) {
    TDrawGrid::mousePressEvent(event);
    if (IsSizingColumn()) return; // a column border: no selection, no mouse cell
    const QPoint p = event->position().toPoint();
    // Any earlier drag state is cleared first; ScanDrawGridMouseDown may then arm a new one from
    // this press.
    EndDrag();
    ScanDrawGridMouseDown(event->button(), event->modifiers(), p.x(), p.y());
    // The start point is recorded only for a drag the press armed.
    if (DragArmed) DragStart = p;
}

void TScanDrawGrid::mouseMoveEvent(QMouseEvent* event) {
    TDrawGrid::mouseMoveEvent(event);
    if (IsSizingColumn()) return;
    const QPoint p = event->position().toPoint();
    if (DragArmed && (event->buttons() & Qt::LeftButton)) {
        // Example: a start at (10,10) and a move to (13,14) begin the drag, since dy reaches 4.
        if (!Dragging && (std::abs(p.x() - DragStart.x()) >= kDragThreshold ||
                          std::abs(p.y() - DragStart.y()) >= kDragThreshold))
            Dragging = true;
        if (Dragging) {
            DragAccepted = ScanDrawGridDragOver(this, p.x(), p.y());
            // The point is kept at every move, but a drop happens only when the last drag-over
            // accepted it.
            DragPoint = p;
            viewport()->setCursor(DragAccepted ? Qt::DragMoveCursor : Qt::ForbiddenCursor);
        }
    }
    // Hover handling runs whether or not a drag is in progress.
    ScanDrawGridMouseMove(p.x(), p.y());
}

void TScanDrawGrid::mouseReleaseEvent(QMouseEvent* event) {
    TDrawGrid::mouseReleaseEvent(event);
    if (Dragging && DragAccepted && event->button() == Qt::LeftButton)
        ScanDrawGridDragDrop(DragPoint.x(), DragPoint.y());
    // Every release ends the drag state, dropped or not.
    EndDrag();
}

void TScanDrawGrid::EndDrag() {
    // The cursor is restored only when a drag began, since only then was it changed.
    if (Dragging) viewport()->setCursor(Qt::ArrowCursor);
    DragArmed = Dragging = DragAccepted = false;
}

void TScanDrawGrid::wheelEvent(QWheelEvent* event) {
    // One row (with Shift one column) per step of 120; finer wheels add up.
    const QPoint angle = event->angleDelta();
    // Vertical angle takes precedence; horizontal is used only when there is no vertical delta.
    WheelRemainder += angle.y() != 0 ? angle.y() : angle.x();
    // Example: three events of 40 add up to 120, giving one step up with 0 left; -250 gives two
    // steps down with -10 left.
    for (; WheelRemainder >= kWheelStep; WheelRemainder -= kWheelStep)
        ScanDrawGridMouseWheelUp(event->modifiers());
    for (; WheelRemainder <= -kWheelStep; WheelRemainder += kWheelStep)
        ScanDrawGridMouseWheelDown(event->modifiers());
    // Accepted, so the base scroll area does not scroll as well.
    event->accept();
}

} // namespace nsScan
