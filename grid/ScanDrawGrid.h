// TScanDrawGrid: the result grid of one scan.
//
// Row 0 holds the column numbers, column 0 one header per group (the group
// panel), every other row one group of duplicates and every other cell one
// file of it, the group's master file in column 1. Row r (r >= 1) shows the
// r-th group of ShownGroups whose hidden flag is clear, column c (c >= 1) its
// member c - 1. Groups reach the grid only through AddGroups, from the scan's
// counter update; the zoom level picks every width and height from
// GridGeometry.
//
// The grid lives on its scan's result page (TScanResultPage), which owns it;
// the scan frees the page before its pools, so the groups and items the grid
// points to outlive it. The grid owns its lists, not the groups or items. Its
// fields, the hidden flags and the geometry belong to the GUI thread; a
// group's members are read under the group's lock while its pool works, since
// the pool's workers may still add members. It receives WM_THUMBNAIL_READY
// from its thumbnail thread as a message target.
#pragma once

#include "core/gui/DrawGrid.h"
#include "grid/GridTables.h"
#include "grid/ScanPageHost.h"
#include "platform/Messages.h"
#include "scan/control/ScanResult.h"

#include <cstdint>
#include <functional>
#include <vector>

class QMenu;

namespace nsScan {

class TScanResultPage;

// Posted by the grid's thumbnail thread: wParam the item, low 16 bits of lParam the row.
constexpr unsigned WM_THUMBNAIL_READY = WM_USER + 33;
constexpr WPARAM kTipManageDuplicates = 1;
constexpr unsigned kTipDelayMs = 2000;

class TScanDrawGrid : public TDrawGrid, public TMessageTarget {
    Q_OBJECT
public:
    // level: the starting zoom, the template track bar's position.
    TScanDrawGrid(TScanResult* scan, TScanResultPage* page, TScanPageHost& host, TCellsSizeLevel level,
                  QWidget* parent);
    ~TScanDrawGrid() override;

    void Dispatch(TMessage& message) override;

    // The group of a data row, or null; O(1) through an index of the shown groups.
    TGroupItems* GetVisibleGroup(int row);
    TScanItem* GetItemAtCell(int row, int col);
    // The index follows the hidden flags and the order of ShownGroups; whoever changes either calls it.
    void InvalidateVisibleIndex() { VisibleIndexValid = false; }

    void AddGroups(const TGroupsUpdate& batch);
    void SetCellsSize(TCellsSizeLevel level);
    void FilterMediaType(TMediaType type, bool shown);
    void SetMenuCaptions();
    void InvalidateItemCell(TScanItem* item, int row);
    void miStandardizeWidthClick();
    void miGridPanelSizeClick();
    void miRefreshDisplayClick();

    // Geometry at the current level.
    int DataColumnWidth() const;
    int DataRowHeight(TMediaType type) const;

    // Painters, on any canvas; rect is the cell's.
    void DrawColHeader(TCanvas& canvas, int col, const QRect& rect);
    void DrawRowHeader(TCanvas& canvas, int row, const QRect& rect);
    void DrawEmptyResult(TCanvas& canvas);
    void DrawFileCell(TCanvas& canvas, int col, int row, const QRect& rect);

    // Pictures of a file; area is relative to the cell rectangle's top-left corner.
    // The group's first member that is neither deleted nor moved, or null.
    static TScanItem* GetFirstActiveItem(TGroupItems* group);
    // 0 when drawn; when the area is lower than the level's preview box, the
    // (negative) difference, and nothing is drawn.
    int DrawTextPreview(TCanvas& canvas, TScanItem* item, const QRect& rect, const QRect& area);
    // The file's icon centred in the area; false when drawn.
    bool DrawIcon(TCanvas& canvas, TScanItem* item, const QRect& rect, const QRect& area);
    // Negative: the pixels the area lacks; out (when given) gets the picture's place once drawn.
    int DrawThumbnail(TCanvas& canvas, TScanItem* item, int col, int row, const QRect& rect,
                      const QRect& area, QRect* out);
    // label style: blended over a thumbnail; else boxed beside an icon.
    void DrawCodecTag(TCanvas& canvas, TScanItem* item, int x, int y, bool labelStyle);
    // alpha: 0 to 255 (its low byte) blended, or TCanvas::kXorImage.
    void DrawLabelBox(TCanvas& canvas, const QString& text, int x, int y, const QColor& color, int alpha,
                      bool textInBitmap);

    // Draws a file's thumbnail, with DrawThumbnail's contract. Until thumbnails
    // are made, the grid's own gives every file up (thumbnail state 2), so that
    // its cell shows the icon.
    using TThumbnailPainter = std::function<int(TCanvas& canvas, TScanItem* item, int col, int row,
                                                const QRect& rect, const QRect& area, QRect* out)>;
    TThumbnailPainter ThumbnailPainter;

    TScanResult* const OwnerScan;
    std::vector<TGroupItems*> ShownGroups; // every group handed to the grid, hidden ones included
    std::int32_t HiddenGroupCount = 0;
    std::vector<TScanItem*> SelectedItems;
    std::int32_t AnchorCol = 1;
    std::int32_t AnchorRow = 1;
    TCellsSizeLevel CellsSizeLevel;
    std::int32_t MouseCol = 0; // the cell of the last mouse press or popup request; -1 outside the cells
    std::int32_t MouseRow = 0;
    std::uint8_t SortNbFilesDesc = 1;
    std::uint8_t SortDuplVolumeDesc = 1;
    std::uint8_t SortSizeDesc = 1;
    std::uint8_t SortMediaTypeAsc = 1;
    QMenu* GridPopup; // owned by the grid as its child
    std::uint8_t FirstPaintDone = 0;
    std::uint8_t ShowSubGroups = 0;
    std::int32_t ProgressFrame = 0;

protected:
    void DrawCell(TCanvas& canvas, int col, int row, const QRect& rect) override;
    // A data column never narrower than the level's width; column 0 untouched.
    void ColWidthsChanged() override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    bool IsShownType(TMediaType type) const;
    void RebuildVisibleIndex();
    int VisibleGroupCount() const { return static_cast<int>(ShownGroups.size()) - HiddenGroupCount; }
    void SetRowsForShownGroups();

    TScanResultPage* const Page;
    TScanPageHost& Host;
    std::vector<std::int32_t> VisibleIndex; // ShownGroups indexes of the shown groups, in order
    bool VisibleIndexValid = false;
};

} // namespace nsScan
