// The file cell: background, sub-group and selection colours, legend icons,
// the picture (thumbnail, text preview, icon or a message), the text block
// with its four lines, and the codec tags of videos.
#include "core/Format.h"
#include "core/Lang.h"
#include "core/TextIds.h"
#include "grid/CodecNames.h"
#include "grid/FileCellTexts.h"
#include "grid/ScanDrawGrid.h"
#include "scan/model/GroupPool.h"

#include <QFile>
#include <QLocale>
#include <QPainter>

#include <algorithm>

namespace nsScan {

namespace {

constexpr int kBlockHeight = 55;
constexpr int kBlockHeightIdentical = 41;
constexpr int kSelectionFrame = 4;
constexpr int kCellPointSize = 9;
constexpr int kLineStep = 13;
constexpr int kLineLeft = 2;
constexpr int kRightGap = 3;
constexpr int kTextGap = 4;
constexpr int kThumbnailGap = 5;
constexpr int kPreviewGap = 10;
constexpr int kPreviewSide = 5;
constexpr int kTagPointSize = 8;
constexpr int kTagAlpha = 150;
constexpr int kLabelAboveBottom = 14;
const QColor kTagGrey(0xA0, 0xA0, 0xA0);
const QColor kSeparator(0xF4, 0xF2, 0xF2);
const QString kDurationHMS = QStringLiteral("%.1d:%.2d:%.2d");
const QString kDurationMS = QStringLiteral("%.2d:%.2d");
constexpr std::uint32_t kHourMs = 3600000;

// Measured once per run in the text block's font: the right-hand date's
// width, and the width of one character, by which names are cut.
struct TCellProbes {
    int DateWidth = 0;
    float CharWidth = 0;
};

const TCellProbes& Probes(TCanvas& canvas) {
    static const TCellProbes probes{
        canvas.TextExtent(QStringLiteral("JJ/MM/AAAA")).width(),
        static_cast<float>(canvas.TextExtent(QStringLiteral("12345678901234567890")).width() / 20.0)};
    return probes;
}

QString Dimensions(const TDBTFRow& row) {
    return QString::number(static_cast<std::uint16_t>(row.Width)) + "x" +
           QString::number(static_cast<std::uint16_t>(row.Height));
}

QString ChannelText(int channels) {
    if (channels == 0) return {};
    if (channels == 1) return " " + GetText(TextId::kMono);
    if (channels == 2) return " " + GetText(TextId::kStereo);
    return " " + GetText(TextId::kStereo) + " (" + QString::number(channels) + GetText(TextId::kChannels) +
           ")";
}

QString SizeText(const TScanItem& item, int decimals) {
    return FormatSize(static_cast<std::int64_t>(item.File.FindSize), decimals) +
           GetText(TextId::kBytes).left(1);
}

} // namespace

void MakeMediaTexts(const TScanItem& item, QString& left, QString& right) {
    left.clear();
    right.clear();
    const TDBTFRow& row = item.Row;
    switch (item.PoolType) {
    case mtImage:
        left = Dimensions(row);
        break;
    case mtVideo:
        left = FormatDurationHMS(row.DurationMs, kDurationHMS, false) + " " + Dimensions(row);
        break;
    case mtAudio:
        left = (row.DurationMs < kHourMs ? FormatDurationMS(row.DurationMs, kDurationMS, false)
                                         : FormatDurationHMS(row.DurationMs, kDurationHMS, false)) +
               ChannelText(row.Channels);
        right = QString::number(item.GetBitRate() / 1000) + " kbps";
        break;
    default:
        break;
    }
}

TFileCellTexts MakeFileCellTexts(const TScanItem& item, const TGridOptions& options, int n) {
    TFileCellTexts t;
    t.Name = ShortenText(QFile::decodeName(item.File.NameBytes), n - 1, true);
    QString folder = QFile::decodeName(item.File.FolderBytes);
    if (!folder.isEmpty()) folder = QLocale().toUpper(folder.left(1)) + folder.mid(1);
    t.Folder = ShortenText(folder, n - 1, options.ShowBeginningPath);
    t.Size = SizeText(item, 3);
    t.Date = PackedDateToText(item.File.PackedDate, options.DateFormat);
    MakeMediaTexts(item, t.Extra, t.ExtraRight);
    return t;
}

void TScanDrawGrid::DrawFileCell(TCanvas& canvas, int col, int row, const QRect& rect) {
    const TGridTheme& theme = Host.Theme();
    const TScanCriteria& criteria = OwnerScan->Criteria;
    const auto level = static_cast<std::size_t>(CellsSizeLevel);
    const int width = rect.width();
    const int height = rect.height();
    canvas.SetBrush(col == kFixedCols ? theme.ColorCellMasterFileBack : theme.ColorCellBack);
    canvas.FillRect(rect);
    TScanItem* f = GetItemAtCell(row, col);
    if (!f || !f->DisplayInfo) return;
    const TItemDisplayInfo& info = *f->DisplayInfo;

    bool subGroupFilled = false;
    if (ShowSubGroups && info.SubGroup != TItemDisplayInfo::kNoSubGroup) {
        canvas.SetBrush(QColor(SubGroupPalette[static_cast<std::size_t>(info.SubGroup % 10)]));
        canvas.FillRect(rect);
        subGroupFilled = true;
    }
    if (info.Selected) {
        canvas.SetBrush(theme.ColorCellSelectedBack);
        canvas.FillRect(subGroupFilled ? rect.adjusted(kSelectionFrame, kSelectionFrame, -kSelectionFrame,
                                                       -kSelectionFrame)
                                       : rect);
    }
    const auto& offsets = CellOverlayOffsets[level];
    if (info.DisplayState == kDisplayError)
        canvas.Draw(rect.left() + offsets[0].Right, rect.top() + offsets[0].Down, theme.ilCellIcons, 0);
    if (f->File.Attributes & kFileAttributeReparsePoint)
        canvas.Draw(rect.left() + offsets[1].Right, rect.top() + offsets[1].Down, theme.ilCellIcons, 1);

    const TMargins margins = TextBlockMargins[level][criteria.ModeIdentical ? 0 : 1];
    const int blockHeight = criteria.ModeIdentical ? kBlockHeightIdentical : kBlockHeight;
    const int blockWidth = width - margins.Left - margins.Right;
    const int blockLeft = rect.left() + ((width - blockWidth) >> 1);
    const int blockBottom = rect.top() + height - margins.Bottom;
    const int bt = height - margins.Bottom - blockHeight;
    const bool videoTag = !criteria.ModeIdentical && info.FileClass == mtVideo;

    if (info.DisplayState == 0 || info.DisplayState == kDisplayError) {
        const bool icon = criteria.CellIconsOnly != 0 || info.ThumbnailState == 2;
        if (icon) {
            DrawIcon(canvas, f, rect, Ltrb(0, 0, width, bt));
            if (videoTag)
                DrawCodecTag(canvas, f, rect.left() + offsets[2].Right, rect.top() + offsets[2].Down, false);
        } else if (info.ThumbnailState == 0) {
            QRect out;
            const int v =
                info.FileClass == mtText
                    ? DrawTextPreview(canvas, f, rect,
                                      Ltrb(kPreviewSide, kPreviewGap, width - kPreviewSide, bt - kPreviewGap))
                    : DrawThumbnail(canvas, f, col, row, rect,
                                    Ltrb(0, kThumbnailGap, width, bt - kThumbnailGap), &out);
            if (v < 0) {
                SetRowHeight(row, RowHeight(row) - v);
                return;
            }
            if (info.ThumbnailState == 2) {
                // Given up during this painting: once more, with the icon.
                DrawFileCell(canvas, col, row, rect);
                return;
            }
            if (videoTag && CellsSizeLevel >= 1 && !out.isEmpty())
                DrawCodecTag(canvas, f, out.left() + 1, out.top() + out.height() - kLabelAboveBottom, true);
        }
    } else {
        const QString text = info.DisplayState == kDisplayDeleted ? GetText(TextId::kDuplicateDeleted)
                             : info.DisplayState == kDisplayMoved ? GetText(TextId::kDuplicateMoved)
                                                                  : QString();
        canvas.SetFont(kGridTextFace, kCellPointSize);
        canvas.SetFontColor(theme.ColorMessageFont);
        const QSize size = canvas.TextExtent(text);
        canvas.TextOut(rect.left() + ((width - size.width()) >> 1), rect.top() + ((bt - size.height()) >> 1),
                       text);
    }

    const QRect block = Ltrb(blockLeft, blockBottom - blockHeight, blockLeft + blockWidth, blockBottom);
    canvas.DrawEdge(block);
    const QRect inner = block.adjusted(1, 1, -1, -1);
    canvas.SetBrush(theme.ColorDataBack);
    canvas.FillRect(inner);
    canvas.SetBrushStyle(TBrushStyle::Clear);
    canvas.SetFont(kGridTextFace, kCellPointSize);
    const TCellProbes& probes = Probes(canvas);
    const int n = static_cast<int>(static_cast<float>(inner.width()) / probes.CharWidth);
    const TFileCellTexts texts = MakeFileCellTexts(*f, Host.Options(), n);
    const int x = inner.left() + kLineLeft;
    const int innerRight = inner.left() + inner.width();
    canvas.SetFontColor(theme.ColorDataFilenameFont);
    canvas.TextOut(x, inner.top(), texts.Name);
    canvas.SetFontColor(theme.ColorDataPathFont);
    canvas.TextOut(x, inner.top() + kLineStep, texts.Folder);
    // A text on the left ends kTextGap pixels before the right-hand one begins: a size loses
    // decimals, a long channel text is cut.
    const auto fits = [&](const QString& text, int rightX) {
        return x + canvas.TextExtent(text).width() <= rightX - kTextGap;
    };
    const int dateX = innerRight - kRightGap - probes.DateWidth;
    QString size = texts.Size;
    for (int decimals = 2; decimals >= 0 && !texts.Date.isEmpty() && !fits(size, dateX); --decimals)
        size = SizeText(*f, decimals);
    canvas.SetFontColor(theme.ColorDataSizeFont);
    canvas.TextOut(x, inner.top() + 2 * kLineStep, size);
    canvas.SetFontColor(theme.ColorDataDateFont);
    canvas.TextOut(dateX, inner.top() + 2 * kLineStep, texts.Date);
    canvas.SetFontColor(theme.ColorDataExtraFont);
    QString extra = texts.Extra;
    const int rateX = innerRight - kRightGap - canvas.TextExtent(texts.ExtraRight).width();
    if (!texts.ExtraRight.isEmpty() && !fits(extra, rateX))
        extra = ShortenText(extra, std::max(1, static_cast<int>((rateX - kTextGap - x) / probes.CharWidth)),
                            true);
    if (!extra.isEmpty()) canvas.TextOut(x, inner.top() + 3 * kLineStep, extra);
    if (!texts.ExtraRight.isEmpty()) canvas.TextOut(rateX, inner.top() + 3 * kLineStep, texts.ExtraRight);
    canvas.SetPen(kSeparator);
    const int right = rect.left() + width;
    canvas.Line(right, rect.top(), right, rect.top() + height);
}

void TScanDrawGrid::DrawCodecTag(TCanvas& canvas, TScanItem* item, int x, int y, bool labelStyle) {
    if (!Host.Options().ShowCodecName) return;
    bool found = false;
    const QString name = CodecIdToName(static_cast<std::int32_t>(item->Row.CodecId), &found);
    if (!found) return;
    canvas.SetFont(kGridTagFace, kTagPointSize);
    canvas.SetFontColor(Qt::white);
    if (labelStyle) {
        DrawLabelBox(canvas, name + " ", x, y, kTagGrey, kTagAlpha, false);
        return;
    }
    const QSize size = canvas.TextExtent(name);
    canvas.SetBrush(kTagGrey);
    canvas.SetPen(Qt::black);
    canvas.Rectangle(Ltrb(x, y - 1, x + size.width() + 4, y + size.height() + 1));
    canvas.TextOut(x + 2, y, name);
}

void TScanDrawGrid::DrawLabelBox(TCanvas& canvas, const QString& text, int x, int y, const QColor& color,
                                 int alpha, bool textInBitmap) {
    const QSize size = canvas.TextExtent(text);
    if (size.isEmpty()) return;
    QImage bitmap(size, QImage::Format_RGB32);
    bitmap.fill(color);
    if (textInBitmap) {
        QPainter painter(&bitmap);
        TPainterCanvas bitmapCanvas(painter);
        bitmapCanvas.SetFont(canvas.FontName(), canvas.FontPointSize());
        bitmapCanvas.SetFontColor(canvas.CurrentFontColor());
        bitmapCanvas.SetBrushStyle(TBrushStyle::Clear);
        bitmapCanvas.TextOut(0, 0, text);
    }
    canvas.DrawImage(x, y, bitmap, alpha == TCanvas::kXorImage ? TCanvas::kXorImage : (alpha & 0xFF));
    if (!textInBitmap) {
        canvas.SetBrushStyle(TBrushStyle::Clear);
        canvas.TextOut(x, y, text);
    }
}

} // namespace nsScan
