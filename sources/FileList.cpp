/*
 * Shows a folder's files as a three-column flat model (caption, size, date) through two views over
 * that one model, stacked so that only one shows at a time: a details tree for the report style
 * and a list view for the icon and list styles. SetRows swaps in a whole new set of rows, and the
 * views redraw from it. Both views share the details view's selection model, so selection reads
 * and writes go through DetailsView whichever view is showing. File icons are painted in code for
 * four type numbers, and any other number falls back to type 0.
 */
#include "sources/FileList.h"

#include <QHeaderView>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTreeView>

#include <array>

namespace {

// A sheet with a folded corner, and the type's sign in its colour.
QPixmap DrawFileIcon(int image, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The shape is drawn on a 16-unit grid scaled by s; at size 64, s is 4, so the sheet spans
    // from 10 to 54 pixels across.
    const qreal s = size / 16.0;
    const QColor colors[4] = {QColor(120, 126, 136), QColor(46, 139, 87), QColor(200, 70, 60),
                              QColor(60, 110, 200)};
    // An out-of-range image gets colour 0 here and falls to the lines-of-text sign in the switch
    // below, just as type 0 does.
    const QColor color = colors[image >= 0 && image < 4 ? image : 0];
    QPainterPath sheet;
    sheet.moveTo(2.5 * s, 0.5 * s);
    sheet.lineTo(10 * s, 0.5 * s);
    sheet.lineTo(13.5 * s, 4 * s);
    sheet.lineTo(13.5 * s, 15.5 * s);
    sheet.lineTo(2.5 * s, 15.5 * s);
    sheet.closeSubpath();
    // The outline is at least one pixel wide, so the 16-pixel icon (s = 1, which would give 0.8)
    // still gets a full-pixel edge.
    p.setPen(QPen(color.darker(130), std::max(1.0, s * 0.8)));
    p.setBrush(QColor(250, 250, 250));
    p.drawPath(sheet);
    p.setBrush(color.lighter(150));
    // This triangle fills the corner that the sheet's path cuts off, so the corner looks folded.
    p.drawPolygon(QPolygonF({QPointF(10 * s, 0.5 * s), QPointF(10 * s, 4 * s), QPointF(13.5 * s, 4 * s)}));
    // The signs are drawn filled, with no outline.
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    switch (image) {
    case 1: // a hill under the sun
        p.drawEllipse(QPointF(9.5 * s, 7 * s), 1.3 * s, 1.3 * s);
        p.drawPolygon(
            QPolygonF({QPointF(3.5 * s, 14 * s), QPointF(7 * s, 8.5 * s), QPointF(12.5 * s, 14 * s)}));
        break;
    case 2: // play
        p.drawPolygon(
            QPolygonF({QPointF(5 * s, 7 * s), QPointF(11.5 * s, 10.5 * s), QPointF(5 * s, 14 * s)}));
        break;
    case 3: // a note
        p.drawEllipse(QPointF(6.5 * s, 12.5 * s), 1.8 * s, 1.4 * s);
        p.drawRect(QRectF(7.6 * s, 6 * s, 1.1 * s, 6.5 * s));
        p.drawRect(QRectF(7.6 * s, 6 * s, 3.4 * s, 1.2 * s));
        break;
    default: // lines of text
        for (int i = 0; i < 4; ++i)
            p.drawRect(QRectF(4.5 * s, (6 + 2.2 * i) * s, 7 * s, 0.9 * s));
        break;
    }
    return pixmap;
}

} // namespace

// ---- TFileListModel ----

void TFileListModel::SetRows(std::vector<TFileRow> rows) {
    // A reset tells both views and their shared selection model to drop everything they hold, so
    // no row or selection from the old folder survives.
    beginResetModel();
    Items = std::move(rows);
    endResetModel();
}

void TFileListModel::Clear() {
    SetRows({});
}

void TFileListModel::SetHeaderTexts(const UnicodeString& name, const UnicodeString& size,
                                    const UnicodeString& modified) {
    Headers[0] = name;
    Headers[1] = size;
    Headers[2] = modified;
    // Sections 0 to 2 are all that exist, and the signal makes both views repaint their headers.
    emit headerDataChanged(Qt::Horizontal, 0, 2);
}

int TFileListModel::rowCount(const QModelIndex& parent) const {
    // Only the invisible root has rows, so the list stays flat and the tree view shows no
    // expandable children.
    return parent.isValid() ? 0 : static_cast<int>(Items.size());
}

int TFileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 3;
}

QVariant TFileListModel::data(const QModelIndex& index, int role) const {
    // An index from before a reset may point past the current rows, so it gets no data.
    if (!index.isValid() || index.row() >= static_cast<int>(Items.size())) return {};
    const TFileRow& row = Items[static_cast<size_t>(index.row())];
    // The tooltip repeats the cell text, so a caption cut off by a narrow column can still be
    // read.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case 0:
            return row.Caption;
        case 1:
            return row.SizeText;
        default:
            return row.DateText;
        }
    }
    if (role == Qt::DecorationRole && index.column() == 0) return TFileListView::FileIcon(row.Image);
    if (role == Qt::TextAlignmentRole && index.column() == 1)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant TFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 3)
        return Headers[section];
    return {};
}

// ---- TFileListView ----

QIcon TFileListView::FileIcon(int image) {
    // The icons are built once, on first use. Each icon holds a 16 and a 64 pixel image, so the
    // details and list styles (16) and the icon style (64) get a drawn size instead of a scaled
    // one.
    static const std::array<QIcon, 4> icons = [] {
        std::array<QIcon, 4> made;
        for (int i = 0; i < 4; ++i) {
            made[static_cast<size_t>(i)].addPixmap(DrawFileIcon(i, 16));
            made[static_cast<size_t>(i)].addPixmap(DrawFileIcon(i, 64));
        }
        return made;
    }();
    return icons[static_cast<size_t>(image >= 0 && image < 4 ? image : 0)];
}

TFileListView::TFileListView(QWidget* parent)
    : QWidget(parent), FModel(new TFileListModel(this)), Stack(new QStackedLayout(this)),
      DetailsView(new QTreeView(this)), IconsView(new QListView(this)) {
    Stack->setContentsMargins(0, 0, 0, 0);
    DetailsView->setModel(FModel);
    DetailsView->setRootIsDecorated(false);
    DetailsView->setUniformRowHeights(true);
    DetailsView->setItemsExpandable(false);
    DetailsView->setIconSize(QSize(16, 16));
    DetailsView->header()->setStretchLastSection(false);
    DetailsView->setColumnWidth(0, 151);
    DetailsView->setColumnWidth(1, 59);
    DetailsView->setColumnWidth(2, 80);
    IconsView->setModel(FModel);
    // Sharing the selection model keeps the selected row when the style changes and lets
    // SelectedRow and SelectRow work through DetailsView alone.
    IconsView->setSelectionModel(DetailsView->selectionModel());
    IconsView->setUniformItemSizes(true);
    IconsView->setResizeMode(QListView::Adjust);
    IconsView->setMovement(QListView::Static);
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(DetailsView), static_cast<QAbstractItemView*>(IconsView)}) {
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        // The window's popup menu is the list's, whichever view shows.
        view->setContextMenuPolicy(Qt::NoContextMenu);
        view->viewport()->setContextMenuPolicy(Qt::NoContextMenu);
        // Not activated: a style may activate on a single click.
        connect(view, &QAbstractItemView::doubleClicked, this, [this] { emit OpenRequested(); });
    }
    Stack->addWidget(DetailsView);
    Stack->addWidget(IconsView);
    setFocusProxy(DetailsView);
}

void TFileListView::SetViewStyle(TViewStyle style) {
    Style = style;
    // The report style only switches the page; the list view's settings are left as the last
    // non-report style set them.
    if (style == vsReport) {
        Stack->setCurrentWidget(DetailsView);
        setFocusProxy(DetailsView);
        return;
    }
    const bool icons = style == vsIcon;
    IconsView->setViewMode(icons ? QListView::IconMode : QListView::ListMode);
    IconsView->setIconSize(icons ? QSize(64, 64) : QSize(16, 16));
    // In list style the items run top to bottom and wrap into columns; an empty grid size means no
    // fixed cell grid.
    IconsView->setFlow(icons ? QListView::LeftToRight : QListView::TopToBottom);
    IconsView->setWrapping(true);
    IconsView->setGridSize(icons ? QSize(100, 96) : QSize());
    IconsView->setWordWrap(icons);
    IconsView->setMovement(QListView::Static);
    Stack->setCurrentWidget(IconsView);
    setFocusProxy(IconsView);
}

int TFileListView::SelectedRow() const {
    const QModelIndexList rows = DetailsView->selectionModel()->selectedRows();
    // With single selection of whole rows there is at most one selected row; -1 means none is
    // selected.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TFileListView::SelectRow(int row) {
    DetailsView->selectionModel()->select(FModel->index(row, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}
