// TDrawGrid: an owner-drawn grid of cells over a scroll area.
//
// One fixed row and one fixed column stay in place; the other rows and columns
// scroll whole: TopRow and LeftCol name the first data row and column shown and
// are kept within range (never past the point where the last row or column is
// fully in view). Each column has its width and each row its height; cells are
// separated by one line pixel (lines around the fixed cells and between rows,
// none between data columns). The grid paints nothing itself: DrawCell paints
// each cell on a canvas, and PaintCells runs it for a region, on the widget's
// painter in a paint event or on a recording canvas in tests. The user sizes a
// column by dragging its border in row 0; every width change ends in
// ColWidthsChanged. GUI thread only.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>

#include <vector>

class TCanvas;

class TDrawGrid : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(int ColCount READ ColCount WRITE SetColCount)
    Q_PROPERTY(int RowCount READ RowCount WRITE SetRowCount)
    Q_PROPERTY(int DefaultColWidth READ DefaultColWidth WRITE SetDefaultColWidth)
    Q_PROPERTY(int DefaultRowHeight READ DefaultRowHeight WRITE SetDefaultRowHeight)
    Q_PROPERTY(QColor FixedColor READ FixedColor WRITE SetFixedColor)
    Q_PROPERTY(bool ColSizing READ ColSizing WRITE SetColSizing)

public:
    static constexpr int kLineWidth = 1;
    static constexpr int kFixedCols = 1;
    static constexpr int kFixedRows = 1;

    explicit TDrawGrid(QWidget* parent = nullptr);

    int ColCount() const { return static_cast<int>(ColWidths.size()); }
    // Never below the fixed column and one data column; new columns take DefaultColWidth.
    void SetColCount(int count);
    int RowCount() const { return static_cast<int>(RowHeights.size()); }
    void SetRowCount(int count);
    int DefaultColWidth() const { return FDefaultColWidth; }
    // Like the template's stored widths, every column takes it.
    void SetDefaultColWidth(int width);
    int DefaultRowHeight() const { return FDefaultRowHeight; }
    void SetDefaultRowHeight(int height);
    QColor FixedColor() const { return FFixedColor; }
    void SetFixedColor(const QColor& color);
    bool ColSizing() const { return FColSizing; }
    void SetColSizing(bool on) { FColSizing = on; }

    // 0 outside the columns or rows.
    int ColWidth(int col) const;
    int RowHeight(int row) const;
    void SetColWidth(int col, int width);
    void SetRowHeight(int row, int height);
    // Rows first to last (inclusive) at once.
    void SetRowHeights(int first, int last, int height);

    int TopRow() const { return FTopRow; }
    int LeftCol() const { return FLeftCol; }
    void SetTopRow(int row);
    void SetLeftCol(int col);
    // Data rows (columns) fully in view from TopRow (LeftCol).
    int VisibleRowCount() const;
    int VisibleColCount() const;

    // The cell's rectangle in the viewport; empty when the cell is not in view.
    QRect CellRect(int col, int row) const;
    // The cell under a viewport point; -1 for each of column and row outside the cells.
    void MouseToCell(int x, int y, int& col, int& row) const;

    void InvalidateCell(int col, int row);
    void Invalidate();
    // Draws every cell in view that meets the region (viewport coordinates).
    void PaintCells(TCanvas& canvas, const QRect& region);

protected:
    virtual void DrawCell(TCanvas& canvas, int col, int row, const QRect& rect) {}
    // After a column took a new width, by a drag, a command or a count change.
    virtual void ColWidthsChanged() {}
    // A left press on a column border is sizing that column until the release.
    bool IsSizingColumn() const { return SizingCol >= 0; }

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Left edge (top edge) of a column (row) in the viewport, -1 when it is scrolled out.
    int ColLeft(int col) const;
    int RowTop(int row) const;
    int MaxTopRow() const;
    int MaxLeftCol() const;
    // The column whose right border lies under x in row 0, or -1.
    int BorderAt(int x, int y) const;
    void UpdateScrollBars();
    void DrawLines(QPainter& painter) const;

    std::vector<int> ColWidths;
    std::vector<int> RowHeights;
    int FDefaultColWidth = 64;
    int FDefaultRowHeight = 24;
    QColor FFixedColor = Qt::black;
    bool FColSizing = false;
    int FTopRow = kFixedRows;
    int FLeftCol = kFixedCols;
    bool Syncing = false; // the scroll bars follow TopRow and LeftCol
    int SizingCol = -1;
    int SizingStartX = 0;
    int SizingStartWidth = 0;
};
