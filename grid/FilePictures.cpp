// The pictures of files where the grid shows no thumbnail: the file's icon,
// or for a text file a preview of its first lines; and thumbnails, painted
// from the grid's in-memory store, which the grid's thumbnail thread fills.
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

#include <algorithm>

namespace nsScan {

namespace {

// The kLine values are the line identifiers passed to Logs->Log; they count nothing.
constexpr char kSource[] = "Scan";
constexpr int kLineIconMissing = 1735;
constexpr int kLinePreviewUnreadable = 1745;
constexpr int kLinePreviewHeld = 1746;
constexpr int kLineHevc = 1452;
constexpr int kLineTooManyAttempts = 1460;
constexpr int kLineNotStored = 408;
constexpr int kLineNotFound = 416;
constexpr int kLineNoExtractor = 430;
constexpr int kLineExtractError = 437;
constexpr int kLineNoBackend = 4683;
// Compared with item->Row.CodecId in DrawThumbnail.
constexpr std::uint32_t kCodecHevc = 174;
// Failed extractions counted by ThumbnailReady; DrawThumbnail gives up on a file once it reaches
// this count.
constexpr int kMaxAttempts = 6;
// Both the wait before a retried extraction and the longest delay RepaintAfter schedules.
constexpr std::uint64_t kRetryMs = 2000;
constexpr int kChecker = 10;
const QColor kCheckerBack(0xF5, 0xF6, 0xC8);
const QColor kCheckerGrey(0xDD, 0xDD, 0xDD);
constexpr int kIconEdge = 48;
constexpr int kPreviewPointSize = 8;
constexpr int kPreviewLineStep = 15;
constexpr int kPreviewTextLeft = 2;
const QColor kPreviewBack(238, 238, 238);
const QColor kPreviewFont(77, 85, 194);

// An arithmetic shift, so a negative difference rounds down: an area 45 pixels wide gives Half(-3)
// = -2, and the icon overhangs both edges.
int Half(int difference) {
    return difference >> 1;
}

// A sheet with a folded corner: the icon of a file whose type has none in the theme.
QPixmap GenericFileIcon() {
    // Drawn in the 48-pixel square: the sheet's right edge at x 39, and a fold cut from the corner
    // between (30,3) and (39,12).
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
    // Four text lines, at y 20, 26, 32 and 38.
    for (int y = 20; y <= 38; y += 6)
        p.drawLine(15, y, 34, y);
    return pixmap;
}

// The 48-pixel icon of a MIME type, from the icon theme, kept per type. A
// type without one takes the generic icon, logged once.
const QPixmap& IconOfType(const QMimeType& type) {
    // Kept for the program's life and keyed by type name, so each type asks the theme once and a
    // missing icon is logged once per type.
    static QHash<QString, QPixmap> icons;
    static const QPixmap generic = GenericFileIcon();
    const auto found = icons.constFind(type.name());
    if (found != icons.constEnd()) return *found;
    // The type's own icon first, then its generic icon; when both are missing, the pixmap stays
    // null and the generic sheet is used.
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

// Returns the group's first item that has no display info, has state 0, or has kDisplayError;
// returns null when every item is in some other state. The items are walked under the group's
// guard.
TScanItem* TScanDrawGrid::GetFirstActiveItem(TGroupItems* group) {
    TGroupItems::TLockGuard guard(*group, true);
    for (TScanItem* item : group->Items) {
        const std::uint8_t state = item->DisplayInfo ? item->DisplayInfo->DisplayState : 0;
        if (state == 0 || state == kDisplayError) return item;
    }
    return nullptr;
}

// Returns 0 once painted, 2 while the preview is unknown or still asked, and a negative value when
// the area is too short. The request is queued before the height check, so even a cell that is too
// small starts the read.
int TScanDrawGrid::DrawTextPreview(TCanvas& canvas, TScanItem* item, const QRect& rect, const QRect& area) {
    // The paint reads only memory: a preview not yet known is read on the grid's thread for it.
    const TTextPreviewStore::TEntry* known = TextPreviews.Find(item);
    if (!known) {
        if (!TextPreviewThread) TextPreviewThread = std::make_unique<TTextPreviewTh>(Handle());
        if (!TextPreviewThread->AddRequest(item, GetContentPath(item->File))) TextPreviews.Asked(item);
    }
    const int height = PreviewBoxSize[static_cast<std::size_t>(CellsSizeLevel)].Height;
    // The negative result is the shortfall: an area 100 high against a box 120 high returns -20.
    if (area.height() < height) return area.height() - height;
    if (!known) return 2; // painted once it arrives
    // A read still outstanding: Unstick may hand back the path of a read held on the disk; that
    // read is logged and further previews are read without it.
    if (known->State == TTextPreviewStore::TState::Asked) {
        const QByteArray held = TextPreviewThread ? TextPreviewThread->Unstick() : QByteArray();
        if (!held.isEmpty() && Logs)
            Logs->Log(kSource, kLinePreviewHeld, "DrawTextPreview",
                      "A text preview's read waits on the disk: the next previews are read without it",
                      llWarning, QFile::decodeName(held), -1, false);
        return 2;
    }
    // Ltrb takes exclusive right and bottom edges, so the box spans area.right() inclusive and is
    // exactly height tall.
    const QRect box = Ltrb(rect.left() + area.left(), rect.top() + area.top(), rect.left() + area.right() + 1,
                           rect.top() + area.top() + height);
    canvas.SetBrush(kPreviewBack);
    canvas.FillRect(box);
    canvas.SetFont(kGridTextFace, kPreviewPointSize);
    canvas.SetFontColor(kPreviewFont);
    canvas.SetBrushStyle(TBrushStyle::Clear);
    const int bottom = box.top() + height;
    // Lines start 15 pixels apart from the box's top; the loop stops at the first line whose top
    // lies below the box's bottom.
    for (int i = 0; i < known->Lines.size(); ++i) {
        const int y = box.top() + kPreviewLineStep * i;
        if (y > bottom) break;
        canvas.TextRect(box, box.left() + kPreviewTextLeft, y, known->Lines.at(i));
    }
    canvas.DrawEdge(box);
    return 0;
}

// A result with Error 0 stores its lines for the next paint; any other result marks the item
// unreadable and logs the error code.
void TScanDrawGrid::TextPreviewReady(TScanItem* item, const TTextPreviewResult& result) {
    if (result.Error == 0) {
        TextPreviews.Put(item, result.Lines);
        return;
    }
    // Kept for the item's life: a file that could not be read is not tried again.
    TextPreviews.Unreadable(item);
    if (Logs)
        Logs->Log(kSource, kLinePreviewUnreadable, "DrawTextPreview", "Text preview unreadable", llWarning,
                  QFile::decodeName(GetContentPath(item->File)), result.Error, false);
}

// Centres the 48-pixel type icon in the area; it always returns false.
bool TScanDrawGrid::DrawIcon(TCanvas& canvas, TScanItem* item, const QRect& rect, const QRect& area) {
    canvas.DrawPixmap(rect.left() + area.left() + Half(area.width() - kIconEdge),
                      rect.top() + area.top() + Half(area.height() - kIconEdge), IconOfFile(*item));
    return false;
}

// A replaceable function pointer: it is read only when the first thumbnail thread is made, so a
// different factory must be set before then.
std::shared_ptr<TThumbnailBackend> (*TScanDrawGrid::MakeThumbnailBackend)() = [] {
    return std::shared_ptr<TThumbnailBackend>(std::make_shared<TFreedesktopThumbnails>());
};

// Shrinks to fit s while keeping the ratio, and never enlarges. With s 200, 400x300 gives 200x150,
// 300x400 gives 150x200, and 100x50 stays as it is. The 64-bit product keeps h*s from overflowing.
QSize TScanDrawGrid::FitThumbnail(int w, int h, int s) {
    if (w <= s && h <= s) return {w, h};
    if (w > h) return {s, static_cast<int>(static_cast<std::int64_t>(h) * s / w)};
    return {static_cast<int>(static_cast<std::int64_t>(w) * s / h), s};
}

// A ThumbnailPainter, when set, replaces all of this. Otherwise the results are: 7 for a repaint
// due later or a request queued, 3 for a file given up on, 5 while state is 1, 2 when the request
// is not taken, a negative shortfall, or 0 once painted.
int TScanDrawGrid::DrawThumbnail(TCanvas& canvas, TScanItem* item, int col, int row, const QRect& rect,
                                 const QRect& area, QRect* out) {
    if (ThumbnailPainter) return ThumbnailPainter(canvas, item, col, row, rect, area, out);
    TItemDisplayInfo& info = *item->DisplayInfo;
    const std::uint64_t now = NowMs();
    // A retry time still ahead: a repaint is scheduled for then and no request is made.
    if (now < info.ThumbnailTick) {
        RepaintAfter(info.ThumbnailTick - now);
        return 7;
    }
    // This test comes before the state checks, so it applies on every paint while the option is
    // on.
    if (info.FileClass == mtVideo && item->Row.CodecId == kCodecHevc && Host.Options().IconH265) {
        info.ThumbnailState = 2;
        Logs->Log(kSource, kLineHevc, "DrawThumbnail", "Thumbnail extraction failed! AV_CODEC_ID_HEVC",
                  llInfoData, GetFullFileName(item->File), -1, false);
        return 3;
    }
    if (info.ThumbnailState == 2) return 3;
    if (info.ThumbnailState == 1) return 5;
    if (info.ThumbnailAttempts >= kMaxAttempts) {
        info.ThumbnailState = 2;
        Logs->Log(kSource, kLineTooManyAttempts, "DrawThumbnail",
                  "Thumbnail extraction failed! Too many attempts.", llInfoData, GetFullFileName(item->File),
                  -1, false);
        return 3;
    }
    // Width and height are read as unsigned 16-bit values. A picture smaller than the cell is
    // looked up at its own size: with s 256, a 100x80 picture looks up 100. Unknown sizes look up
    // s; the request always asks for s.
    const int s = ThumbnailSize[static_cast<std::size_t>(CellsSizeLevel)];
    const int larger = std::max<int>(static_cast<std::uint16_t>(item->Row.Width),
                                     static_cast<std::uint16_t>(item->Row.Height));
    const int lookup = larger > 0 ? std::min(s, larger) : s;
    QImage image;
    bool lowQuality = false;
    if (!ThumbnailStore.Find(item, lookup, image, lowQuality)) {
        if (!ThumbnailThread) {
            // A null or unavailable backend is logged, and the thread is still made with it.
            std::shared_ptr<TThumbnailBackend> backend = MakeThumbnailBackend();
            if (!backend || !backend->Available())
                Logs->Log(kSource, kLineNoBackend, "TScanDrawGrid",
                          "CoCreateInstance failed for Thumbnail extraction!", llWarning,
                          "Thumbnail extraction not possible!", -1, false);
            ThumbnailThread =
                std::make_unique<TExtractThumbnailTh>(std::move(backend), ThumbnailStore, Handle());
        }
        // A queued request returns 7 and leaves the state as it is; only a request that is not
        // taken sets state 1.
        if (ThumbnailThread->AddThumbnailRequest({item, GetContentPath(item->File), s, info.FileClass}))
            return 7;
        info.ThumbnailState = 1;
        return 2;
    }
    const QSize fit = FitThumbnail(image.width(), image.height(), s);
    if (fit.height() > area.height()) return area.height() - fit.height();
    // Centred between the area's edges, its right and bottom edges exclusive.
    const int cx = (area.left() + area.left() + area.width()) / 2;
    const int cy = (area.top() + area.top() + area.height()) / 2;
    const QRect picture =
        Ltrb(rect.left() + cx - fit.width() / 2, rect.top() + cy - fit.height() / 2,
             rect.left() + cx + (fit.width() + 1) / 2, rect.top() + cy + (fit.height() + 1) / 2);
    // Only images with transparency get a checker backdrop: grey squares on every other cell,
    // shifted by one cell on alternate rows, clipped at the picture's edges.
    if (info.FileClass == mtImage && image.hasAlphaChannel()) {
        canvas.SetBrush(kCheckerBack);
        canvas.FillRect(picture);
        canvas.SetBrush(kCheckerGrey);
        for (int y = picture.top(), line = 0; y <= picture.bottom(); y += kChecker, ++line)
            for (int x = picture.left() + (line % 2 == 0 ? kChecker : 0); x <= picture.right();
                 x += 2 * kChecker)
                canvas.FillRect(QRect(x, y, kChecker, kChecker).intersected(picture));
    }
    if (out) *out = picture;
    // Scaled only when the stored picture differs from the fitted size; the ratio is ignored
    // because FitThumbnail has already kept it.
    canvas.DrawImage(picture.left(), picture.top(),
                     image.size() == picture.size()
                         ? image
                         : image.scaled(picture.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                     255);
    // The frame lies one pixel outside the picture on every side.
    canvas.DrawEdge(picture.adjusted(-1, -1, 1, 1));
    return 0;
}

// The earliest requested repaint wins. With 1500 ms left, a request for 300 restarts the timer at
// 300, while a request for 5000, capped to 2000, leaves it running.
void TScanDrawGrid::RepaintAfter(std::uint64_t delayMs) {
    const int delay = static_cast<int>(std::min<std::uint64_t>(delayMs, kRetryMs));
    if (!RetryRepaint.isActive() || RetryRepaint.remainingTime() > delay) RetryRepaint.start(delay);
}

// Only real failures raise the attempt count, which stops at 255. A video without an extractor,
// and a missing file, are retried after kRetryMs. Any other missing extractor, and any error, mark
// the item failed.
void TScanDrawGrid::ThumbnailReady(TScanItem* item, TThumbnailOutcome outcome, int error) {
    TItemDisplayInfo& info = *item->DisplayInfo;
    // Only failures count: the store drops pictures as the user scrolls, and a reload is no failure.
    const bool failed = outcome != TThumbnailOutcome::Cached && outcome != TThumbnailOutcome::NotStored;
    if (failed && info.ThumbnailAttempts < 0xFF) ++info.ThumbnailAttempts;
    const auto log = [&](int line, const UnicodeString& extra, int code) {
        Logs->Log(kSource, line, "ExtractThumbnail", "Thumbnail extraction failed!", llInfoData,
                  "Filename:" + GetFullFileName(item->File) + extra, code, false);
    };
    switch (outcome) {
    case TThumbnailOutcome::Cached:
        info.ThumbnailState = 0;
        break;
    case TThumbnailOutcome::NotStored: // made and held in memory: shown at once, no retry time
        info.ThumbnailState = 0;
        log(kLineNotStored, ". wts_cf=0", error);
        break;
    case TThumbnailOutcome::NoExtractor:
        if (item->PoolType == mtVideo) {
            info.ThumbnailState = 0;
            info.ThumbnailTick = NowMs() + kRetryMs;
        } else {
            info.ThumbnailState = 2;
            log(kLineNoExtractor, "", error);
        }
        break;
    case TThumbnailOutcome::FileNotFound:
        info.ThumbnailState = 0;
        log(kLineNotFound, "", error);
        info.ThumbnailTick = NowMs() + kRetryMs;
        break;
    case TThumbnailOutcome::Error:
        info.ThumbnailState = 2;
        log(kLineExtractError, "", error);
        break;
    }
}

} // namespace nsScan
