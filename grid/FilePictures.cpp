// The pictures of files where the grid shows no thumbnail: the file's icon,
// or for a text file a preview of its first lines; and the thumbnail painter
// that stands in until thumbnails are made.
#include "core/Logs.h"
#include "grid/ScanDrawGrid.h"
#include "grid/TextPreview.h"
#include "scan/model/GroupPool.h"

#include <QFile>
#include <QHash>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>

namespace nsScan {

namespace {

constexpr char kSource[] = "Scan";
constexpr int kLineIconMissing = 1735;
constexpr int kLinePreviewUnreadable = 1745;
constexpr int kIconEdge = 48;
constexpr int kPreviewPointSize = 8;
constexpr int kPreviewLineStep = 15;
constexpr int kPreviewTextLeft = 2;
const QColor kPreviewBack(238, 238, 238);
const QColor kPreviewFont(77, 85, 194);

int Half(int difference) {
    return difference >> 1;
}

// A sheet with a folded corner: the icon of a file whose type has none in the theme.
QPixmap GenericFileIcon() {
    QPixmap pixmap(kIconEdge, kIconEdge);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QPolygonF sheet({{10, 3}, {30, 3}, {39, 12}, {39, 45}, {10, 45}});
    p.setPen(QPen(QColor(110, 110, 110), 1.5));
    p.setBrush(QColor(250, 250, 250));
    p.drawPolygon(sheet);
    p.setBrush(QColor(215, 215, 215));
    p.drawPolygon(QPolygonF({{30, 3}, {30, 12}, {39, 12}}));
    p.setPen(QPen(QColor(170, 170, 170), 2));
    for (int y = 20; y <= 38; y += 6)
        p.drawLine(15, y, 34, y);
    return pixmap;
}

// The 48-pixel icon of a MIME type, from the icon theme, kept per type. A
// type without one takes the generic icon, logged once.
const QPixmap& IconOfType(const QMimeType& type) {
    static QHash<QString, QPixmap> icons;
    static const QPixmap generic = GenericFileIcon();
    const auto found = icons.constFind(type.name());
    if (found != icons.constEnd()) return *found;
    const QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    QPixmap pixmap = icon.isNull() ? QPixmap() : icon.pixmap(kIconEdge, kIconEdge);
    if (pixmap.isNull()) {
        if (Logs)
            Logs->Log(kSource, kLineIconMissing, "DrawIcon", "ICON ERROR", llWarning, type.name(), -1, false);
        pixmap = generic;
    }
    return *icons.insert(type.name(), pixmap);
}

// The type by the name alone: a paint never reads a file to find its type.
const QPixmap& IconOfFile(const TScanItem& item) {
    static const QMimeDatabase mimes;
    return IconOfType(
        mimes.mimeTypeForFile(QFile::decodeName(item.File.NameBytes), QMimeDatabase::MatchExtension));
}

} // namespace

TScanItem* TScanDrawGrid::GetFirstActiveItem(TGroupItems* group) {
    TGroupItems::TLockGuard guard(*group, true);
    for (TScanItem* item : group->Items) {
        const std::uint8_t state = item->DisplayInfo ? item->DisplayInfo->DisplayState : 0;
        if (state == 0 || state == kDisplayError) return item;
    }
    return nullptr;
}

int TScanDrawGrid::DrawTextPreview(TCanvas& canvas, TScanItem* item, const QRect& rect, const QRect& area) {
    TItemDisplayInfo& info = *item->DisplayInfo;
    if (!info.TextLines) {
        // Kept before the read: a file that cannot be read is not tried again.
        info.TextLines = std::make_unique<QStringList>();
        const QByteArray path = GetContentPath(item->File);
        const int error = ReadTextPreview(path, *info.TextLines);
        if (error != 0 && Logs)
            Logs->Log(kSource, kLinePreviewUnreadable, "DrawTextPreview", "Text preview unreadable",
                      llWarning, QFile::decodeName(path), error, false);
    }
    const int height = PreviewBoxSize[static_cast<std::size_t>(CellsSizeLevel)].Height;
    if (area.height() < height) return area.height() - height;
    const QRect box = Ltrb(rect.left() + area.left(), rect.top() + area.top(), rect.left() + area.right() + 1,
                           rect.top() + area.top() + height);
    canvas.SetBrush(kPreviewBack);
    canvas.FillRect(box);
    canvas.SetFont(kGridTextFace, kPreviewPointSize);
    canvas.SetFontColor(kPreviewFont);
    canvas.SetBrushStyle(TBrushStyle::Clear);
    const int bottom = box.top() + height;
    for (int i = 0; i < info.TextLines->size(); ++i) {
        const int y = box.top() + kPreviewLineStep * i;
        if (y > bottom) break;
        canvas.TextRect(box, box.left() + kPreviewTextLeft, y, info.TextLines->at(i));
    }
    canvas.DrawEdge(box);
    return 0;
}

bool TScanDrawGrid::DrawIcon(TCanvas& canvas, TScanItem* item, const QRect& rect, const QRect& area) {
    canvas.DrawPixmap(rect.left() + area.left() + Half(area.width() - kIconEdge),
                      rect.top() + area.top() + Half(area.height() - kIconEdge), IconOfFile(*item));
    return false;
}

int TScanDrawGrid::DrawThumbnail(TCanvas& canvas, TScanItem* item, int col, int row, const QRect& rect,
                                 const QRect& area, QRect* out) {
    if (ThumbnailPainter) return ThumbnailPainter(canvas, item, col, row, rect, area, out);
    item->DisplayInfo->ThumbnailState = 2;
    return 0;
}

} // namespace nsScan
