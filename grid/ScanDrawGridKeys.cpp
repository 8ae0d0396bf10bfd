// The grid's keys: scrolling, zoom and the commands named in the menu's captions.
//
// Only Shift and Ctrl choose a command; for C and R Ctrl wins over Shift, for
// T Shift wins over Ctrl. The zoom keys move the page's track bar, whose change
// applies the level: the pad's + and - by one step (the slider stops at its
// ends), the main keyboard's + (or the = key it shares) back to level 2.
#include "grid/ScanDrawGrid.h"

#include "grid/ScanResultTab.h"

#include <QKeyEvent>
#include <QSlider>

#include <algorithm>

namespace nsScan {

namespace {

constexpr int kMainPlusLevel = 2;

} // namespace

TScanDrawGrid::TCommand TScanDrawGrid::KeyCommand(int key, Qt::KeyboardModifiers modifiers,
                                                  bool identicalMode) {
    const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    switch (key) {
    case Qt::Key_F5:
        return &TScanDrawGrid::miRefreshDisplayClick;
    case Qt::Key_Delete:
        return &TScanDrawGrid::miDeleteSelectedClick;
    case Qt::Key_C:
        return ctrl    ? &TScanDrawGrid::miReverseColumnClick
               : shift ? &TScanDrawGrid::miCopySelectedClick
                       : nullptr;
    case Qt::Key_R:
        return ctrl ? &TScanDrawGrid::miDefineMasterClick : shift ? &TScanDrawGrid::miRenameClick : nullptr;
    case Qt::Key_T:
        if (shift) return &TScanDrawGrid::miMoveToStorageClick;
        return ctrl && !identicalMode ? &TScanDrawGrid::miSortByMediaTypeClick : nullptr;
    case Qt::Key_M:
        return shift ? &TScanDrawGrid::miMoveToFolderClick : nullptr;
    case Qt::Key_O:
        return shift ? &TScanDrawGrid::miOpenClick : nullptr;
    case Qt::Key_P:
        return shift ? &TScanDrawGrid::miPropertiesClick : nullptr;
    default:
        break;
    }
    if (!ctrl) return nullptr;
    switch (key) {
    case Qt::Key_A:
        return &TScanDrawGrid::miSelectAllClick;
    case Qt::Key_B:
        return &TScanDrawGrid::miSelectAllExceptCol1Click;
    case Qt::Key_I:
        return &TScanDrawGrid::miReverseAllClick;
    case Qt::Key_L:
        return &TScanDrawGrid::miReverseLineClick;
    case Qt::Key_N:
        return &TScanDrawGrid::miSortByNbFilesClick;
    case Qt::Key_S:
        return &TScanDrawGrid::miSortBySizeClick;
    case Qt::Key_U:
        return &TScanDrawGrid::miUnselectAllClick;
    case Qt::Key_V:
        return &TScanDrawGrid::miSortByDuplVolumeClick;
    case Qt::Key_W:
        return &TScanDrawGrid::miStandardizeWidthClick;
    default:
        return nullptr;
    }
}

void TScanDrawGrid::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    const bool pad = modifiers.testFlag(Qt::KeypadModifier);
    const int page = std::max(1, VisibleRowCount());
    QSlider* zoom = Page->tbCellsSize;
    // SetTopRow and SetLeftCol stop where the last row or column is fully in view.
    switch (event->key()) {
    case Qt::Key_Left:
        SetLeftCol(LeftCol() - 1);
        return;
    case Qt::Key_Right:
        SetLeftCol(LeftCol() + 1);
        return;
    case Qt::Key_Up:
        SetTopRow(TopRow() - 1);
        return;
    case Qt::Key_Down:
        SetTopRow(TopRow() + 1);
        return;
    case Qt::Key_Home:
        shift ? SetLeftCol(kFixedCols) : SetTopRow(kFixedRows);
        return;
    case Qt::Key_End:
        shift ? SetLeftCol(ColCount() - 1) : SetTopRow(RowCount() - 1);
        return;
    case Qt::Key_PageUp:
        SetTopRow(TopRow() - page);
        return;
    case Qt::Key_PageDown:
        SetTopRow(TopRow() + page);
        return;
    case Qt::Key_Plus:
        zoom->setValue(pad ? zoom->value() + 1 : kMainPlusLevel);
        return;
    case Qt::Key_Equal:
        if (!pad) zoom->setValue(kMainPlusLevel);
        return;
    case Qt::Key_Minus:
        if (pad) zoom->setValue(zoom->value() - 1);
        return;
    default:
        break;
    }
    if (const TCommand command =
            KeyCommand(event->key(), modifiers, OwnerScan->Criteria.ModeIdentical != 0)) {
        (this->*command)();
        return;
    }
    event->ignore();
}

} // namespace nsScan
