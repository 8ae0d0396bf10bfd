/*
 * Lays out and paints a scrolling grid whose row 0 and column 0 stay in place, while the other
 * cells start at FTopRow and FLeftCol. Positions are sums of cell sizes, each followed by a
 * kLineWidth gap, counted from the viewport's corner. paintEvent lets DrawCell paint each cell it
 * touches, then draws the lines. Each size or count setter re-clamps and calls UpdateScrollBars
 * before repainting, and a drag on a border in row 0 resizes that column through SetColWidth.
 */
#include "core/gui/DrawGrid.h"

#include "core/gui/Canvas.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace {

// A press within 3 pixels either side of a column's right edge grabs that border: for an edge at
// 60, x from 57 to 63 grabs it.
constexpr int kBorderGrip = 3; // pixels either side of a column border that start a drag
const QColor kRowLineColor(192, 192, 192);

} // namespace

TDrawGrid::TDrawGrid(QWidget* parent) : QAbstractScrollArea(parent) {
    ColWidths.assign(2, FDefaultColWidth);
    RowHeights.assign(2, FDefaultRowHeight);
    // Tracking delivers moves with no button held, which the border cursor needs. The paint event
    // fills its whole rectangle itself.
    viewport()->setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void TDrawGrid::SetColCount(int count) {
    // At least one scrolled column stays, and new columns take the default width. FLeftCol is
    // clamped again, since removed columns may have been in view.
    count = std::max(count, kFixedCols + 1);
    if (count == ColCount()) return;
    ColWidths.resize(static_cast<std::size_t>(count), FDefaultColWidth);
    FLeftCol = std::clamp(FLeftCol, kFixedCols, MaxLeftCol());
    UpdateScrollBars();
    ColWidthsChanged();
    Invalidate();
}

void TDrawGrid::SetRowCount(int count) {
    count = std::max(count, kFixedRows + 1);
    if (count == RowCount()) return;
    RowHeights.resize(static_cast<std::size_t>(count), FDefaultRowHeight);
    FTopRow = std::clamp(FTopRow, kFixedRows, MaxTopRow());
    UpdateScrollBars();
    Invalidate();
}

void TDrawGrid::SetDefaultColWidth(int width) {
    FDefaultColWidth = width;
    std::fill(ColWidths.begin(), ColWidths.end(), width);
    UpdateScrollBars();
    ColWidthsChanged();
    Invalidate();
}

void TDrawGrid::SetDefaultRowHeight(int height) {
    FDefaultRowHeight = height;
    std::fill(RowHeights.begin(), RowHeights.end(), height);
    UpdateScrollBars();
    Invalidate();
}

void TDrawGrid::SetFixedColor(const QColor& color) {
    FFixedColor = color;
    Invalidate();
}

int TDrawGrid::ColWidth(int col) const {
    return col >= 0 && col < ColCount() ? ColWidths[static_cast<std::size_t>(col)] : 0;
}

int TDrawGrid::RowHeight(int row) const {
    return row >= 0 && row < RowCount() ? RowHeights[static_cast<std::size_t>(row)] : 0;
}

void TDrawGrid::SetColWidth(int col, int width) {
    // A negative or unchanged width returns without signalling or repainting.
    if (col < 0 || col >= ColCount() || width < 0 || ColWidths[static_cast<std::size_t>(col)] == width)
        return;
    ColWidths[static_cast<std::size_t>(col)] = width;
    UpdateScrollBars();
    ColWidthsChanged();
    Invalidate();
}

void TDrawGrid::SetRowHeight(int row, int height) {
    if (row < 0 || row >= RowCount() || height < 0 || RowHeights[static_cast<std::size_t>(row)] == height)
        return;
    RowHeights[static_cast<std::size_t>(row)] = height;
    UpdateScrollBars();
    Invalidate();
}

void TDrawGrid::SetRowHeights(int first, int last, int height) {
    // The range is clipped to the rows there and is inclusive: with 10 rows, -5 to 1000 sets rows
    // 0 to 9. An empty range or a negative height does nothing.
    first = std::max(first, 0);
    last = std::min(last, RowCount() - 1);
    if (first > last || height < 0) return;
    std::fill(RowHeights.begin() + first, RowHeights.begin() + last + 1, height);
    UpdateScrollBars();
    Invalidate();
}

void TDrawGrid::SetTopRow(int row) {
    row = std::clamp(row, kFixedRows, MaxTopRow());
    if (row == FTopRow) return;
    FTopRow = row;
    UpdateScrollBars();
    Invalidate();
}

void TDrawGrid::SetLeftCol(int col) {
    col = std::clamp(col, kFixedCols, MaxLeftCol());
    if (col == FLeftCol) return;
    FLeftCol = col;
    UpdateScrollBars();
    Invalidate();
}

// Counts the rows from FTopRow whose bottom, the following line left out, fits in the viewport
// below row 0. The first row that sticks out ends the count.
int TDrawGrid::VisibleRowCount() const {
    int y = RowHeight(0) + kLineWidth;
    int n = 0;
    for (int r = FTopRow; r < RowCount(); ++r) {
        y += RowHeight(r) + kLineWidth;
        if (y - kLineWidth > viewport()->height()) break;
        ++n;
    }
    return n;
}

int TDrawGrid::VisibleColCount() const {
    int x = ColWidth(0) + kLineWidth;
    int n = 0;
    for (int c = FLeftCol; c < ColCount(); ++c) {
        x += ColWidth(c) + kLineWidth;
        if (x - kLineWidth > viewport()->width()) break;
        ++n;
    }
    return n;
}

// The smallest top row that still shows the last row whole; the first data row when all fit.
int TDrawGrid::MaxTopRow() const {
    // room is the height left below row 0 and its line. Rows are taken from the end while they fit
    // whole, so top ends at the highest row that fits along with all rows below it. When even the
    // last row does not fit, top stays RowCount and the clamp gives the last row.
    const int room = viewport()->height() - RowHeight(0) - kLineWidth;
    int used = 0;
    int top = RowCount();
    while (top > kFixedRows) {
        used += RowHeight(top - 1) + kLineWidth;
        if (used - kLineWidth > room) break;
        --top;
    }
    return std::clamp(top, kFixedRows, RowCount() - 1);
}

int TDrawGrid::MaxLeftCol() const {
    const int room = viewport()->width() - ColWidth(0) - kLineWidth;
    int used = 0;
    int left = ColCount();
    while (left > kFixedCols) {
        used += ColWidth(left - 1) + kLineWidth;
        if (used - kLineWidth > room) break;
        --left;
    }
    return std::clamp(left, kFixedCols, ColCount() - 1);
}

int TDrawGrid::ColLeft(int col) const {
    if (col < 0 || col >= ColCount()) return -1;
    if (col < kFixedCols) return 0;
    // A column scrolled off to the left, or one starting at or past the right edge, has no place
    // and gives -1.
    if (col < FLeftCol) return -1;
    int x = ColWidth(0) + kLineWidth;
    for (int c = FLeftCol; c < col; ++c) {
        x += ColWidth(c) + kLineWidth;
        if (x >= viewport()->width()) return -1;
    }
    return x;
}

int TDrawGrid::RowTop(int row) const {
    if (row < 0 || row >= RowCount()) return -1;
    if (row < kFixedRows) return 0;
    if (row < FTopRow) return -1;
    int y = RowHeight(0) + kLineWidth;
    for (int r = FTopRow; r < row; ++r) {
        y += RowHeight(r) + kLineWidth;
        if (y >= viewport()->height()) return -1;
    }
    return y;
}

QRect TDrawGrid::CellRect(int col, int row) const {
    const int x = ColLeft(col);
    const int y = RowTop(row);
    // An empty rectangle means the cell is out of view. A partly shown cell's rectangle runs past
    // the viewport.
    if (x < 0 || y < 0) return {};
    return {x, y, ColWidth(col), RowHeight(row)};
}

void TDrawGrid::MouseToCell(int x, int y, int& col, int& row) const {
    col = -1; // each axis by itself
    row = -1;
    int left = 0;
    // Visits column 0, then FLeftCol onward. The line right of a cell counts as that cell, and a
    // point past the last column keeps -1.
    for (int c = 0; c < ColCount() && left <= x; c = (c == 0 ? FLeftCol : c + 1)) {
        if (x < left + ColWidth(c) + kLineWidth) {
            col = c;
            break;
        }
        left += ColWidth(c) + kLineWidth;
    }
    int top = 0;
    for (int r = 0; r < RowCount() && top <= y; r = (r == 0 ? FTopRow : r + 1)) {
        if (y < top + RowHeight(r) + kLineWidth) {
            row = r;
            break;
        }
        top += RowHeight(r) + kLineWidth;
    }
}

void TDrawGrid::InvalidateCell(int col, int row) {
    const QRect rect = CellRect(col, row);
    if (!rect.isEmpty()) viewport()->update(rect);
}

void TDrawGrid::Invalidate() {
    viewport()->update();
}

void TDrawGrid::PaintCells(TCanvas& canvas, const QRect& region) {
    const int width = viewport()->width();
    const int height = viewport()->height();
    int y = 0;
    for (int r = 0; r < RowCount() && y < height; r = (r == 0 ? FTopRow : r + 1)) {
        const int h = RowHeight(r);
        // region.bottom() is inclusive, hence the +1. Rows wholly outside the region are skipped
        // without visiting their cells.
        if (y + h > region.top() && y < region.bottom() + 1) {
            int x = 0;
            for (int c = 0; c < ColCount() && x < width; c = (c == 0 ? FLeftCol : c + 1)) {
                const QRect rect(x, y, ColWidth(c), h);
                if (rect.intersects(region)) DrawCell(canvas, c, r, rect);
                x += ColWidth(c) + kLineWidth;
            }
        }
        y += h + kLineWidth;
    }
}

void TDrawGrid::DrawLines(QPainter& painter) const {
    const int width = viewport()->width();
    const int height = viewport()->height();
    int right = 0; // right edge of the cells
    // The lines stop at the right edge of the last column drawn.
    for (int c = 0; c < ColCount() && right < width; c = (c == 0 ? FLeftCol : c + 1))
        right += ColWidth(c) + kLineWidth;
    int bottom = 0;
    for (int r = 0; r < RowCount() && bottom < height; r = (r == 0 ? FTopRow : r + 1)) {
        bottom += RowHeight(r) + kLineWidth;
        // The line under row 0 takes the fixed colour and the others are grey. Data cells get no
        // vertical lines.
        painter.fillRect(0, bottom - kLineWidth, right, kLineWidth, r == 0 ? FFixedColor : kRowLineColor);
    }
    // Around the fixed cells: below row 0 (above) and right of column 0, and between header cells.
    const int fixedRight = ColWidth(0);
    painter.fillRect(fixedRight, 0, kLineWidth, bottom, FFixedColor);
    int x = ColWidth(0) + kLineWidth;
    for (int c = FLeftCol; c < ColCount() && x < width; ++c) {
        x += ColWidth(c) + kLineWidth;
        painter.fillRect(x - kLineWidth, 0, kLineWidth, RowHeight(0), FFixedColor);
    }
    painter.fillRect(0, RowHeight(0), right, kLineWidth, FFixedColor);
}

void TDrawGrid::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.fillRect(event->rect(), palette().color(QPalette::Base));
    TPainterCanvas canvas(painter);
    // The clip is set before DrawCell runs, so a painter cannot draw outside the dirty area, and a
    // TextRect clip narrows within it. The lines come last, over the cells.
    painter.setClipRect(event->rect());
    PaintCells(canvas, event->rect());
    DrawLines(painter);
}

void TDrawGrid::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // A larger viewport lowers MaxTopRow and MaxLeftCol. Without the clamp, empty space would show
    // past the last row or column.
    FTopRow = std::clamp(FTopRow, kFixedRows, MaxTopRow());
    FLeftCol = std::clamp(FLeftCol, kFixedCols, MaxLeftCol());
    UpdateScrollBars();
}

void TDrawGrid::scrollContentsBy(int, int) {
    // UpdateScrollBars sets this while it changes ranges and values. Without it, a change to one
    // bar would recompute the other axis from that bar's stale value.
    if (Syncing) return;
    // Qt's pixel deltas are ignored, because a bar's value counts rows or columns past the fixed
    // ones: value 3 puts row kFixedRows + 3 first below row 0.
    FTopRow = std::clamp(kFixedRows + verticalScrollBar()->value(), kFixedRows, MaxTopRow());
    FLeftCol = std::clamp(kFixedCols + horizontalScrollBar()->value(), kFixedCols, MaxLeftCol());
    Invalidate();
}

void TDrawGrid::UpdateScrollBars() {
    Syncing = true;
    // A bar runs from 0 to the largest first row (or column) less the fixed ones. It pages by the
    // whole rows or columns in view, at least 1.
    verticalScrollBar()->setRange(0, MaxTopRow() - kFixedRows);
    verticalScrollBar()->setPageStep(std::max(1, VisibleRowCount()));
    verticalScrollBar()->setValue(FTopRow - kFixedRows);
    horizontalScrollBar()->setRange(0, MaxLeftCol() - kFixedCols);
    horizontalScrollBar()->setPageStep(std::max(1, VisibleColCount()));
    horizontalScrollBar()->setValue(FLeftCol - kFixedCols);
    Syncing = false;
}

int TDrawGrid::BorderAt(int x, int y) const {
    if (!FColSizing || y < 0 || y >= RowHeight(0)) return -1;
    int right = 0;
    // Column 0's border grabs as well. The walk stops once the next border lies more than the grip
    // to the right of x.
    for (int c = 0; c < ColCount() && right - kBorderGrip <= x; c = (c == 0 ? FLeftCol : c + 1)) {
        right += ColWidth(c);
        if (x >= right - kBorderGrip && x <= right + kBorderGrip) return c;
        right += kLineWidth;
    }
    return -1;
}

void TDrawGrid::mousePressEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    const int col = event->button() == Qt::LeftButton ? BorderAt(p.x(), p.y()) : -1;
    if (col < 0) return;
    // The press point and width are kept, so each move sets the width relative to the press rather
    // than to the last move.
    SizingCol = col;
    SizingStartX = p.x();
    SizingStartWidth = ColWidth(col);
}

void TDrawGrid::mouseMoveEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    if (SizingCol >= 0) {
        // Never below 1 pixel: from width 50 pressed at x=100, a move to x=30 gives 50-70, so the
        // width becomes 1.
        SetColWidth(SizingCol, std::max(1, SizingStartWidth + p.x() - SizingStartX));
        return;
    }
    viewport()->setCursor(BorderAt(p.x(), p.y()) >= 0 ? Qt::SplitHCursor : Qt::ArrowCursor);
}

void TDrawGrid::mouseReleaseEvent(QMouseEvent*) {
    SizingCol = -1;
}
