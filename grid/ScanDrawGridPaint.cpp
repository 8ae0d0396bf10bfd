// The grid's cell painting: the dispatch by cell, the column and row headers
// and the empty grid. Each painter sets the canvas properties it uses.
#include "core/Format.h"
#include "core/Lang.h"
#include "core/TextIds.h"
#include "grid/ScanDrawGrid.h"
#include "scan/model/GroupPool.h"

namespace nsScan {

namespace {

// Point size of the header texts, and of the empty grid's messages too.
constexpr int kHeaderPointSize = 9;
constexpr int kTextsHeight = 50; // the row header's texts sit above its picture
constexpr int kTextLeft = 5;
constexpr int kPictureBottomGap = 10;
// Tops of the row header's three text lines, from the cell's top; all of them fit inside
// kTextsHeight.
constexpr std::array<int, 3> kTextTops = {3, 18, 33};

// Half of a difference, toward minus infinity.
int Half(int difference) {
    // An arithmetic shift, so a negative difference rounds down: Half(5) is 2 and Half(-5) is -3.
    // A column narrower than its text therefore starts that text to the left of the cell.
    return difference >> 1;
}

} // namespace

void TScanDrawGrid::DrawCell(TCanvas& canvas, int col, int row, const QRect& rect) {
    if (!FirstPaintDone) {
        // Column 0 gets the row header width, or in preview mode the width of the panel with a
        // picture at the present size level. Row 0 gets that level's header row height.
        SetColWidth(0,
                    OwnerScan->Criteria.RowHeaderMode != rhPreview
                        ? RowHeaderWidth
                        : GridGeometry[static_cast<std::size_t>(CellsSizeLevel)][gpPanelWithPicture].Width);
        SetRowHeight(0, GridGeometry[static_cast<std::size_t>(CellsSizeLevel)][gpHeaderRow].Height);
        // Set once, so later paints leave the header sizes as they have since become.
        FirstPaintDone = 1;
    }
    // The sizes may have just changed: paint at the cell's present place.
    const QRect cell = CellRect(col, row).isEmpty() ? rect : CellRect(col, row);
    // The corner gets only the background. A data cell of a grid without shown groups paints the
    // empty-result message instead of a file.
    if (row == 0 && col == 0) {
        canvas.SetBrush(Host.Theme().ColorCellFixedBack);
        canvas.FillRect(cell);
    } else if (row == 0) {
        DrawColHeader(canvas, col, cell);
    } else if (col == 0) {
        DrawRowHeader(canvas, row, cell);
    } else if (ShownGroups.empty()) {
        DrawEmptyResult(canvas);
    } else {
        DrawFileCell(canvas, col, row, cell);
    }
}

// Centres the column number in the cell. Column kFixedCols also carries the master file text, in
// its own colour. With ColWidth 100 and a text 30 wide, the text starts at left + 35.
void TScanDrawGrid::DrawColHeader(TCanvas& canvas, int col, const QRect& rect) {
    const TGridTheme& theme = Host.Theme();
    canvas.SetFont(kGridTextFace, kHeaderPointSize);
    canvas.SetBrush(theme.ColorCellFixedBack);
    canvas.FillRect(rect);
    QString text = QString::number(col);
    if (col == kFixedCols) {
        text += " (" + GetText(TextId::kMasterFile) + ")";
        canvas.SetFontColor(theme.ColorColumnMasterFileFont);
    } else {
        canvas.SetFontColor(theme.ColorColumnFont);
    }
    const QSize size = canvas.TextExtent(text);
    canvas.TextOut(rect.left() + Half(ColWidth(col) - size.width()),
                   rect.top() + Half(RowHeight(0) - size.height()), text);
}

void TScanDrawGrid::DrawRowHeader(TCanvas& canvas, int row, const QRect& rect) {
    const TGridTheme& theme = Host.Theme();
    canvas.SetBrush(theme.ColorCellFixedBack);
    canvas.FillRect(rect);
    // A collapsed panel, or a row past the last shown group, keeps just its background.
    if (ColWidth(0) == CollapsedPanelWidth || row > static_cast<int>(ShownGroups.size())) return;
    TGroupItems* group = GetVisibleGroup(row);
    if (!group) return;
    switch (OwnerScan->Criteria.RowHeaderMode) {
    case rhMediaPicture: {
        // The picture is the list entry numbered by the group's PoolType. It is centred across and
        // centred down in the space below the texts: with RowHeight 130 and pictures 32 high, its
        // top is top + 50 + 24.
        const TImageList& list = CellsSizeLevel == 0 ? theme.ilGroupSmall : theme.ilGroupNormal;
        canvas.Draw(rect.left() + Half(ColWidth(0) - list.Width),
                    rect.top() + kTextsHeight + Half(RowHeight(row) - kTextsHeight - list.Height), list,
                    group->Pool->PoolType);
        break;
    }
    case rhIcon:
        if (TScanItem* item = GetFirstActiveItem(group))
            DrawIcon(canvas, item, rect, Ltrb(0, kTextsHeight, ColWidth(0), RowHeight(row)));
        break;
    case rhPreview:
        if (TScanItem* item = GetFirstActiveItem(group)) {
            const auto level = static_cast<std::size_t>(CellsSizeLevel);
            const bool text = item->DisplayInfo && item->DisplayInfo->FileClass == mtText;
            const int width = text ? PreviewBoxSize[level].Width : ThumbnailSize[level];
            const int left = Half(ColWidth(0) - width);
            // The area is relative to the cell: from below the texts to kPictureBottomGap above
            // the row's bottom, centred across.
            const QRect area = Ltrb(left, kTextsHeight, left + width, RowHeight(row) - kPictureBottomGap);
            const int lacking = text ? DrawTextPreview(canvas, item, rect, area)
                                     : DrawThumbnail(canvas, item, 0, row, rect, area, nullptr);
            // The texts come with the repaint that the taller row brings.
            if (lacking < 0) {
                // A negative result is how many pixels the preview lacked. The row grows by that
                // much and nothing more is drawn now: lacking -20 on a 130 row gives 150.
                SetRowHeight(row, RowHeight(row) - lacking);
                return;
            }
        }
        break;
    default:
        break;
    }
    // The count and volume are read under the group's lock, then drawn after the lock is released.
    int members = 0;
    std::int64_t volume = 0;
    {
        TGroupItems::TLockGuard guard(*group, true);
        members = group->Count();
        volume = group->DuplVolume;
    }
    canvas.SetFont(kGridRowHeaderFace, kHeaderPointSize);
    canvas.SetFontColor(theme.ColorGroupFont);
    canvas.SetBrushStyle(TBrushStyle::Clear);
    canvas.TextOut(rect.left() + kTextLeft, rect.top() + kTextTops[0],
                   GetText(TextId::kGroupNumber) + " " + QString::number(row));
    canvas.TextOut(rect.left() + kTextLeft, rect.top() + kTextTops[1],
                   GetText(TextId::kNumberOfFilesInGroup) + " " + QString::number(members));
    // The volume line appears only when content was compared. Its unit is the first letter of the
    // bytes text, after the size that FormatSize gives.
    if (OwnerScan->Criteria.ContentCompared)
        canvas.TextOut(rect.left() + kTextLeft, rect.top() + kTextTops[2],
                       GetText(TextId::kDuplVolume) + " " + FormatSize(volume, 2) +
                           GetText(TextId::kBytes).left(1));
}

void TScanDrawGrid::DrawEmptyResult(TCanvas& canvas) {
    // Cell (1, 1): an empty grid has one data row and column, never scrolled.
    const QRect rect(ColWidth(0) + kLineWidth, RowHeight(0) + kLineWidth, ColWidth(1), RowHeight(1));
    const TGridTheme& theme = Host.Theme();
    canvas.SetBrush(Qt::white);
    canvas.FillRect(rect);
    canvas.SetFont(kGridTextFace, kHeaderPointSize);
    canvas.SetFontColor(theme.ColorMessageFont);
    switch (OwnerScan->GetStatus()) {
    // While the scan waits, runs, pauses, is paused or aborts, a progress picture and the
    // searching text are shown.
    case ssWaiting:
    case ssRun:
    case ssPausing:
    case ssPause:
    case ssAborting: {
        const QString text = GetText(TextId::kSearching);
        const QSize size = canvas.TextExtent(text);
        const TImageList& frames = theme.ilProgress;
        // The leftover height is split into three equal gaps: above the picture, between the
        // picture and the text, and below the text. With RowHeight 100, text 15 and frames 40, the
        // gap is 15, the picture sits at top + 15 and the text at top + 70.
        const int gap = (RowHeight(1) - size.height() - frames.Height) / 3;
        // Frames advance only while running, one per paint of this cell, and wrap to 0 after the
        // last.
        if (OwnerScan->GetStatus() == ssRun)
            ProgressFrame = ProgressFrame >= frames.Count() - 1 ? 0 : ProgressFrame + 1;
        canvas.Draw(rect.left() + Half(ColWidth(1) - frames.Width), rect.top() + gap, frames, ProgressFrame);
        canvas.TextOut(rect.left() + Half(ColWidth(1) - size.width()), rect.top() + 2 * gap + frames.Height,
                       text);
        break;
    }
    case ssAborted:
    case ssEnded: {
        const bool stopped = OwnerScan->SearchStopped();
        const std::int32_t files = OwnerScan->FilesNotRead.load();
        const std::int32_t folders = OwnerScan->FoldersNotRead.load();
        // A finished scan that was not stopped and missed no file shows one centred line. Unread
        // folders alone do not leave this path.
        if (!stopped && files == 0) {
            const QString text = GetText(TextId::kNoDuplicates);
            const QSize size = canvas.TextExtent(text);
            canvas.TextOut((rect.left() + rect.right() + 1) / 2 - size.width() / 2,
                           (rect.top() + rect.bottom() + 1) / 2 - size.height() / 2, text);
            break;
        }
        // A scan over with a part of its files, or with files it could not read, says so, and what it
        // left: its texts broken at blanks to the cell's width, centred as one block.
        QStringList texts;
        if (stopped) texts << GetText(TextId::kSearchStopped);
        if (OwnerScan->GetStatus() == ssAborted)
            texts << GetTextFmt1(TextId::kFilesNotAnalyzed, QString::number(OwnerScan->FilesNotAnalyzed()));
        if (files > 0) texts << GetTextFmt1(TextId::kFilesNotReadCount, QString::number(files));
        // Unread folders are told when the walk was cut short, or when the search was not stopped.
        if (folders > 0 && (OwnerScan->WalkCutShort.load() || !stopped))
            texts << GetTextFmt1(TextId::kFoldersNotRead, QString::number(folders));
        texts << GetText(TextId::kNoDuplicatesAnalyzed);
        QStringList lines;
        for (const QString& text : texts) {
            QString line;
            // Greedy wrap: words join the line while it fits in the cell's width less kTextLeft on
            // each side. A single word wider than that still gets a line of its own.
            for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
                const QString longer = line.isEmpty() ? word : line + ' ' + word;
                if (!line.isEmpty() && canvas.TextExtent(longer).width() > rect.width() - 2 * kTextLeft) {
                    lines << line;
                    line = word;
                } else {
                    line = longer;
                }
            }
            lines << line;
        }
        const int lineHeight = canvas.TextExtent(lines[0]).height();
        int top = (rect.top() + rect.bottom() + 1) / 2 - lineHeight * static_cast<int>(lines.size()) / 2;
        for (const QString& line : lines) {
            canvas.TextOut((rect.left() + rect.right() + 1) / 2 - canvas.TextExtent(line).width() / 2, top,
                           line);
            top += lineHeight;
        }
        break;
    }
    default:
        break;
    }
}

} // namespace nsScan
