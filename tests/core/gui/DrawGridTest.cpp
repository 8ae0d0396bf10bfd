// The owner-drawn grid: whole-row scrolling kept in range, cells under the
// mouse, column sizing in row 0, and painting through one cell handler.
#include "core/gui/DrawGrid.h"
#include "core/gui/Canvas.h"

#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records which cells were painted and where; keeps data columns at least 50 wide.
class TTestGrid : public TDrawGrid {
public:
    TTestGrid() {
        SetColCount(6);
        SetRowCount(11);
        SetDefaultColWidth(100);
        SetDefaultRowHeight(40);
        SetColSizing(true);
        resize(400 + 2 * frameWidth(), 200 + 2 * frameWidth());
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        show(); // lays the viewport out
    }
    struct TPainted {
        int col, row;
        QRect rect;
    };
    std::vector<TPainted> Painted;
    int WidthChanges = 0;

protected:
    void DrawCell(TCanvas& canvas, int col, int row, const QRect& rect) override {
        Painted.push_back({col, row, rect});
        canvas.SetBrush(Qt::red);
        canvas.FillRect(rect);
    }
    void ColWidthsChanged() override {
        ++WidthChanges;
        for (int c = 1; c < ColCount(); ++c)
            if (ColWidth(c) < 50) SetColWidth(c, 50);
    }
};

void Mouse(QWidget* w, QEvent::Type type, QPoint p) {
    QMouseEvent e(type, p, w->mapToGlobal(p), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

} // namespace

// Rows and columns scroll whole and never past the point where the last one is fully in view.
TEST(DrawGrid, TopRowAndLeftColStayInRange) {
    TTestGrid g;
    ASSERT_EQ(g.viewport()->height(), 200);
    EXPECT_EQ(g.VisibleRowCount(), 3); // 40 + 1, then rows of 41: 3 whole rows below the header
    g.SetTopRow(100);
    EXPECT_EQ(g.TopRow(), 8); // rows 8, 9 and 10 fill the rest
    g.SetTopRow(-5);
    EXPECT_EQ(g.TopRow(), 1);
    g.SetLeftCol(50);
    EXPECT_EQ(g.LeftCol(), 4);
    g.SetRowCount(3);
    EXPECT_EQ(g.TopRow(), 1);
    g.SetTopRow(2);
    EXPECT_EQ(g.TopRow(), 1); // everything fits
}

// The fixed row and column stay; the cell under a point follows the scrolling; -1 outside.
TEST(DrawGrid, MouseToCellAndCellRect) {
    TTestGrid g;
    g.SetTopRow(4);
    g.SetLeftCol(2);
    const struct {
        QPoint p;
        int col, row;
    } cases[] = {{{5, 5}, 0, 0},   {{105, 5}, 2, 0},  {{105, 45}, 2, 4}, {{206, 87}, 3, 5},
                 {{99, 40}, 0, 0}, {{100, 41}, 0, 4}, {{-1, 5}, -1, 0},  {{5, 2000}, 0, -1}};
    for (const auto& c : cases) {
        int col = 0, row = 0;
        g.MouseToCell(c.p.x(), c.p.y(), col, row);
        EXPECT_EQ(col, c.col) << c.p.x() << "," << c.p.y();
        EXPECT_EQ(row, c.row) << c.p.x() << "," << c.p.y();
    }
    EXPECT_EQ(g.CellRect(2, 4), QRect(101, 41, 100, 40));
    EXPECT_TRUE(g.CellRect(1, 4).isEmpty()); // scrolled out
    EXPECT_TRUE(g.CellRect(2, 1).isEmpty());
}

// Painting runs the handler once per cell in view, fixed cells included, at their places.
TEST(DrawGrid, PaintsEachCellInView) {
    TTestGrid g;
    g.SetTopRow(9);
    TRecordingCanvas canvas;
    g.PaintCells(canvas, g.viewport()->rect());
    std::vector<std::pair<int, int>> cells;
    for (const auto& p : g.Painted) {
        cells.emplace_back(p.col, p.row);
        EXPECT_EQ(p.rect,
                  QRect(g.CellRect(p.col, p.row).topLeft(), QSize(g.ColWidth(p.col), g.RowHeight(p.row))));
    }
    const std::vector<std::pair<int, int>> expected = {{0, 0},  {1, 0},  {2, 0},  {3, 0}, {0, 8}, {1, 8},
                                                       {2, 8},  {3, 8},  {0, 9},  {1, 9}, {2, 9}, {3, 9},
                                                       {0, 10}, {1, 10}, {2, 10}, {3, 10}};
    EXPECT_EQ(cells, expected); // the top row was clamped to 8
    EXPECT_EQ(canvas.Calls.size(), expected.size());
}

// Dragging a column border in row 0 sizes the column, through ColWidthsChanged; elsewhere nothing.
TEST(DrawGrid, ColumnSizingInRowZero) {
    TTestGrid g;
    const int before = g.WidthChanges;
    QWidget* v = g.viewport();
    Mouse(v, QEvent::MouseButtonPress, {200, 8}); // the border right of column 1
    Mouse(v, QEvent::MouseMove, {260, 8});
    Mouse(v, QEvent::MouseButtonRelease, {260, 8});
    EXPECT_EQ(g.ColWidth(1), 160);
    EXPECT_GT(g.WidthChanges, before);
    Mouse(v, QEvent::MouseButtonPress, {260, 8});
    Mouse(v, QEvent::MouseMove, {150, 8}); // narrower than 50: the handler springs it back
    Mouse(v, QEvent::MouseButtonRelease, {150, 8});
    EXPECT_EQ(g.ColWidth(1), 50);
    Mouse(v, QEvent::MouseButtonPress, {151, 60}); // the same border below row 0 is no grip
    Mouse(v, QEvent::MouseMove, {300, 60});
    Mouse(v, QEvent::MouseButtonRelease, {300, 60});
    EXPECT_EQ(g.ColWidth(1), 50);
}
