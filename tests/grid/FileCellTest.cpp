// File cells: geometry, line texts, colours and legends, pictures and codec tags.
#include "GridTestSupport.h"
#include "core/Format.h"
#include "grid/FileCellTexts.h"
#include "grid/TextPreview.h"

#include <QFile>
#include <QLocale>
#include <QPainter>
#include <QTemporaryDir>

#include <map>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace gridtest;

namespace {

// The index is converted without a range check, so it must be below the group's item count.
TScanItem* Member(TGroupItems* group, int index) {
    return group->Items[static_cast<std::size_t>(index)];
}

// Sets only the name bytes and the file class; size, date and row data keep their values.
void SetFile(TScanItem* item, const QByteArray& folder, const QByteArray& name, TMediaType fileClass) {
    item->File.FolderBytes = folder;
    item->File.NameBytes = name;
    item->DisplayInfo->FileClass = fileClass;
}

// The calls of one file cell, the rectangles made relative to the cell.
std::vector<TCanvasCall> PaintCell(TGridScan& s, int col, int row) {
    // Paints the whole grid once if needed, so that cell sizes and first-paint states are settled
    // before one cell is drawn.
    if (!s.Grid().FirstPaintDone) s.FirstPaint();
    TScanDrawGrid& g = s.Grid();
    const QRect rect = g.CellRect(col, row);
    TRecordingCanvas canvas;
    g.DrawFileCell(canvas, col, row, rect);
    // Moves each rectangle so that the cell's top-left is (0, 0), which lets the tests give
    // cell-relative numbers.
    for (TCanvasCall& c : canvas.Calls)
        c.Rect.translate(-rect.topLeft());
    return canvas.Calls;
}

std::vector<TCanvasCall> Only(const std::vector<TCanvasCall>& calls, TCanvasCall::Kind kind) {
    std::vector<TCanvasCall> found;
    for (const TCanvasCall& c : calls)
        if (c.What == kind) found.push_back(c);
    return found;
}

// Draws one cell onto a black image the size of the viewport. rect is set to the cell in viewport
// coordinates, and pixels the cell leaves alone stay black.
QImage PaintImage(TGridScan& s, int col, int row, QRect& rect) {
    s.FirstPaint();
    TScanDrawGrid& g = s.Grid();
    rect = g.CellRect(col, row);
    QImage image(g.viewport()->size(), QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    TPainterCanvas canvas(painter);
    g.DrawFileCell(canvas, col, row, rect);
    return image;
}

} // namespace

// A 200 x 140 cell with margins 15/15/4: the text block, the picture areas and the lines.
TEST(FileCell, WorkedGeometry) {
    TGridScan s(SimilarMedia(true, false, false));
    s.Add(mtImage, s.Groups(mtImage, 1, 2));
    TScanDrawGrid& g = s.Grid();
    ASSERT_EQ(g.CellRect(1, 1).size(), QSize(200, 140));
    QRect thumbnailArea;
    // Records the area offered to the thumbnail painter instead of drawing.
    g.ThumbnailPainter = [&](TCanvas&, TScanItem*, int, int, const QRect&, const QRect& area, QRect*) {
        thumbnailArea = area;
        return 0;
    };
    auto calls = PaintCell(s, 1, 1);
    EXPECT_EQ(thumbnailArea, Ltrb(0, 5, 200, 76));
    const auto edges = Only(calls, TCanvasCall::Edge);
    ASSERT_EQ(edges.size(), 1U);
    // The text block has 15-pixel side margins and ends 4 pixels above the bottom of the 140-pixel
    // cell; its top is at 81.
    EXPECT_EQ(edges[0].Rect, Ltrb(15, 81, 185, 136));
    std::vector<int> tops;
    for (const TCanvasCall& c : Only(calls, TCanvasCall::Write))
        if (c.Rect.left() == 18) tops.push_back(c.Rect.top());
    // Text begins 3 pixels inside the block, at 18, and the four lines are 13 pixels apart.
    EXPECT_EQ(tops, (std::vector<int>{82, 95, 108, 121}));

    // The icon of a file given up, centred in (0, 0, 200, 81).
    g.ThumbnailPainter = nullptr;
    g.GetItemAtCell(1, 1)->DisplayInfo->ThumbnailState = 2;
    calls = PaintCell(s, 1, 1);
    const auto pictures = Only(calls, TCanvasCall::Picture);
    ASSERT_EQ(pictures.size(), 1U);
    // The 48-pixel icon is centred in 200 by 81: (200 - 48) / 2 = 76 and (81 - 48) / 2 = 16.
    EXPECT_EQ(pictures[0].Rect, QRect(76, 16, 48, 48));

    // A text file: the preview area (5, 10, 195, 71) lacks 29 pixels of the 90-pixel box.
    TScanItem* text = Member(g.ShownGroups[0], 1);
    SetFile(text, "/nowhere", "notes.txt", mtText);
    text->DisplayInfo->ThumbnailState = 0; // given up as an image by the first paint
    // The first paint of the text cell makes the row taller by the 29 pixels the preview lacks.
    PaintCell(s, 2, 1);
    EXPECT_EQ(g.RowHeight(1), 140 + 29);
    ASSERT_TRUE(PreviewArrived(g, text)); // unreadable: its box without lines
    calls = PaintCell(s, 2, 1);
    const auto fills = Only(calls, TCanvasCall::Fill);
    // The preview box runs from 10 to 100, its full 90 pixels, now that the row is taller.
    EXPECT_TRUE(std::any_of(fills.begin(), fills.end(),
                            [](const TCanvasCall& c) { return c.Rect == Ltrb(5, 10, 195, 100); }));
}

TEST(FileCell, IdenticalModeBlockIs41High) {
    TGridScan s(IdenticalCrcCriteria());
    s.Add(mtAnyFile, s.Groups(mtAnyFile, 1, 2));
    const auto edges = Only(PaintCell(s, 1, 1), TCanvasCall::Edge);
    ASSERT_EQ(edges.size(), 1U);
    EXPECT_EQ(edges[0].Rect.height(), 41);
    // In this mode the 41-pixel block ends 15 pixels above the bottom of the row.
    EXPECT_EQ(edges[0].Rect.bottom() + 1, s.Grid().RowHeight(1) - 15);
}

TEST(FileCell, LineTexts) {
    TGridScan s(SimilarMedia(true, true, true));
    TScanItem* item = Member(s.Pool(mtImage).MakeGroup(2), 0);
    // The size texts are compared with the locale's decimal separator, so the test holds under any
    // locale.
    const QString sep = QLocale().decimalPoint();
    struct TCase {
        const char* what;
        TMediaType pool;
        std::uint64_t size;
        std::uint32_t durationMs;
        int width, height, channels, bitRate, dateFormat;
        QString size3, date, extra, right;
    };
    const std::uint32_t date = PackDate(2018, 3, 7);
    // Date formats 0, 1 and 2 order the parts day/month, year/month/day and month/day, and -1
    // gives no date. Audio below an hour shows m:ss: 3599999 ms truncates to 59:59, while 3600000
    // ms gives 1:00:00. Video always shows hours. Six channels show as "Stereo (6channels)".
    const TCase cases[] = {
        {"0 b", mtAnyFile, 0, 0, 0, 0, 0, 0, 0, "0 b", "07/03/2018", "", ""},
        {"1023 b", mtAnyFile, 1023, 0, 0, 0, 0, 0, 1, "1023 b", "2018/03/07", "", ""},
        {"1.5 Kib", mtAnyFile, 1536, 0, 0, 0, 0, 0, 2, "1" + sep + "500 Kib", "03/07/2018", "", ""},
        {"no date", mtImage, 1, 0, 640, 480, 0, 0, -1, "1 b", "", "640x480", ""},
        {"59:59", mtAudio, 1, 3599999, 0, 0, 1, 128000, 0, "1 b", "07/03/2018", "59:59 Mono", "128 kbps"},
        {"1:00:00", mtAudio, 1, 3600000, 0, 0, 2, 0, 0, "1 b", "07/03/2018", "1:00:00 Stereo", "0 kbps"},
        {"six", mtAudio, 1, 1000, 0, 0, 6, 320000, 0, "1 b", "07/03/2018", "00:01 Stereo (6channels)",
         "320 kbps"},
        {"video", mtVideo, 1, 65000, 640, 360, 0, 0, 0, "1 b", "07/03/2018", "0:01:05 640x360", ""},
        {"video zeros", mtVideo, 1, 0, 0, 0, 0, 0, 0, "1 b", "07/03/2018", "0:00:00 0x0", ""},
        {"audio zeros", mtAudio, 0, 0, 0, 0, 0, 0, 0, "0 b", "07/03/2018", "00:00", "0 kbps"},
    };
    for (const TCase& c : cases) {
        item->PoolType = c.pool;
        item->File.FindSize = c.size;
        item->File.PackedDate = date;
        // Resets the row, so values from an earlier case do not leak into the next.
        item->Row = TDBTFRow{};
        item->Row.DurationMs = c.durationMs;
        item->Row.Width = static_cast<std::int16_t>(c.width);
        item->Row.Height = static_cast<std::int16_t>(c.height);
        item->Row.Channels = static_cast<std::uint8_t>(c.channels);
        item->Row.BitRate = c.bitRate;
        TGridOptions options;
        options.DateFormat = c.dateFormat;
        const TFileCellTexts t = MakeFileCellTexts(*item, options, 20);
        EXPECT_EQ(t.Size, c.size3) << c.what;
        EXPECT_EQ(t.Date, c.date) << c.what;
        EXPECT_EQ(t.Extra, c.extra) << c.what;
        EXPECT_EQ(t.ExtraRight, c.right) << c.what;
    }

    // Cut at n = 20: 19 characters whole, 20 to 18 and an ellipsis; folders from either end.
    TGridOptions options;
    // A 19-character name fits in 20 characters. At 20 characters it is cut to 18 plus an
    // ellipsis.
    SetFile(item, "/a/b", "abcdefghijklmnopqrs", mtUnknown);
    EXPECT_EQ(MakeFileCellTexts(*item, options, 20).Name, "abcdefghijklmnopqrs");
    SetFile(item, "/data/photos/2018/march", "abcdefghijklmnopqrst", mtUnknown);
    EXPECT_EQ(MakeFileCellTexts(*item, options, 20).Name, QString("abcdefghijklmnopqr") + QChar(0x2026));
    EXPECT_EQ(MakeFileCellTexts(*item, options, 20).Folder, QString("/data/photos/2018/") + QChar(0x2026));
    // Shows the end of the folder instead of its beginning.
    options.ShowBeginningPath = false;
    EXPECT_EQ(MakeFileCellTexts(*item, options, 20).Folder, QChar(0x2026) + QString("/photos/2018/march"));
    SetFile(item, "d:", "x", mtUnknown);
    EXPECT_EQ(MakeFileCellTexts(*item, options, 20).Folder, "D:");

    // A name that is not UTF-8 shows as the file system's decoding, never lone surrogates.
    SetFile(item, "/data", "caf\xE9.txt", mtText);
    const QString name = MakeFileCellTexts(*item, options, 40).Name;
    EXPECT_EQ(name, QFile::decodeName("caf\xE9.txt"));
    EXPECT_FALSE(std::any_of(name.begin(), name.end(), [](QChar c) { return c.isSurrogate(); }));
}

// Texts sharing a line never run into each other, at every zoom level: the size
// loses decimals before the date, the channel text is cut before the bit rate;
// what fits is drawn whole.
TEST(FileCell, LeftTextsStopShortOfTheRightOnes) {
    TGridScan s(SimilarMedia(false, false, true));
    s.Add(mtAudio, s.Groups(mtAudio, 1, 2));
    TScanDrawGrid& g = s.Grid();
    TScanItem* item = g.GetItemAtCell(1, 1);
    ASSERT_NE(item, nullptr);
    struct TCase {
        std::uint64_t size;
        int channels, bitRate;
    };
    // Sizes, channel counts and bit rates chosen so that some zoom levels force shortening and
    // others do not.
    const TCase cases[] = {{1, 2, 128000}, {1073741312, 6, 5883000}, {999, 12, 320000}, {157286, 1, 64000}};
    std::set<std::pair<bool, bool>> seen; // (size shortened, channel text cut)
    for (int level = 0; level < kCellsSizeLevels; ++level) {
        g.SetCellsSize(level);
        for (const TCase& c : cases) {
            item->File.FindSize = c.size;
            item->File.PackedDate = PackDate(2026, 12, 13);
            item->Row = TDBTFRow{};
            item->Row.DurationMs = 3599000;
            item->Row.Channels = static_cast<std::uint8_t>(c.channels);
            item->Row.BitRate = c.bitRate;
            // The texts with room for 100 characters are the reference for what was shortened or
            // cut.
            const TFileCellTexts full = MakeFileCellTexts(*item, TGridOptions{}, 100);
            std::map<int, std::vector<TCanvasCall>> lines;
            for (const TCanvasCall& w : Only(PaintCell(s, 1, 1), TCanvasCall::Write))
                lines[w.Rect.top()].push_back(w);
            // Lines are keyed by their top, so the last two are the size line and the line with
            // the extra texts.
            const std::vector<TCanvasCall>& sizeLine = std::prev(lines.end(), 2)->second;
            const std::vector<TCanvasCall>& extraLine = std::prev(lines.end())->second;
            ASSERT_EQ(sizeLine.size(), 2U) << level;
            ASSERT_EQ(extraLine.size(), 2U) << level;
            for (const auto* line : {&sizeLine, &extraLine})
                EXPECT_LT((*line)[0].Rect.right(), (*line)[1].Rect.left() - 3)
                    << level << " " << (*line)[0].Text.toStdString() << " | "
                    << (*line)[1].Text.toStdString();

            const QString& size = sizeLine[0].Text;
            const bool shortened = size != full.Size;
            if (shortened) {
                EXPECT_LT(size.size(), full.Size.size()) << size.toStdString();
            }
            EXPECT_EQ(sizeLine[1].Text, full.Date);
            const QString& extra = extraLine[0].Text;
            const bool cut = extra != full.Extra;
            if (cut) {
                // A cut text keeps one character fewer than its shown length and ends in an
                // ellipsis.
                EXPECT_EQ(extra, full.Extra.left(extra.size() - 1) + QChar(0x2026)) << extra.toStdString();
            }
            EXPECT_EQ(extraLine[1].Text, full.ExtraRight);
            seen.insert({shortened, cut});
        }
    }
    // The table reaches a whole line, a shortened size and a cut channel text.
    EXPECT_TRUE(seen.count({false, false}));
    // The two kinds of shortening may happen together or at separate levels, but both must happen
    // somewhere.
    EXPECT_TRUE(seen.count({true, true}) || (seen.count({true, false}) && seen.count({false, true})));
}

// Sub-group 13 takes palette entry 3 with the selection inside a 4-pixel frame;
// without sub-groups the selection fills the cell.
TEST(FileCell, SubGroupAndSelectionColours) {
    TGridScan s(SimilarMedia(true, false, false));
    s.Add(mtImage, s.Groups(mtImage, 1, 2));
    TScanDrawGrid& g = s.Grid();
    TItemDisplayInfo& info = *Member(g.ShownGroups[0], 0)->DisplayInfo;
    info.SubGroup = 13;
    info.Selected = 1;
    g.ShowSubGroups = 1;
    QRect r;
    QImage image = PaintImage(s, 1, 1, r);
    const QRgb selected = s.host.Theme().ColorCellSelectedBack.rgb();
    // The frame covers pixels 0 to 3, so (3, 3) has the sub-group colour and (4, 4) the selection
    // colour.
    EXPECT_EQ(image.pixel(r.topLeft() + QPoint(3, 3)), qRgb(208, 226, 52));
    EXPECT_EQ(image.pixel(r.topLeft() + QPoint(4, 4)), selected);
    EXPECT_EQ(image.pixel(r.topLeft() + QPoint(r.width() - 4, 30)), qRgb(208, 226, 52));
    g.ShowSubGroups = 0;
    image = PaintImage(s, 1, 1, r);
    // With no sub-group frame, the selection reaches the very edge of the cell.
    EXPECT_EQ(image.pixel(r.topLeft() + QPoint(1, 1)), selected);
    EXPECT_EQ(image.pixel(r.topLeft() + QPoint(r.width() - 1, 30)), selected);
}

// The error legend in state 5, the link legend in every state; the deleted
// message centred over the text block; an empty cell is its background alone.
TEST(FileCell, LegendsMessagesAndEmptyCells) {
    TGridScan s(SimilarMedia(true, false, false));
    s.Add(mtImage, {s.Pool(mtImage).MakeGroup(2), s.Pool(mtImage).MakeGroup(3)});
    TScanDrawGrid& g = s.Grid();
    TScanItem* item = Member(g.ShownGroups[0], 0);
    // The reparse-point attribute is what calls for the link legend.
    item->File.Attributes |= kFileAttributeReparsePoint;
    for (std::uint8_t state : {0, 3, 4, 5}) {
        item->DisplayInfo->DisplayState = state;
        const auto calls = PaintCell(s, 1, 1);
        bool error = false, link = false;
        for (const TCanvasCall& c : Only(calls, TCanvasCall::Image)) {
            // The error legend is image 0 at (8, 10) and the link legend is image 1 at (25, 10),
            // both relative to the cell.
            error = error || (c.Index == 0 && c.Rect.topLeft() == QPoint(8, 10));
            link = link || (c.Index == 1 && c.Rect.topLeft() == QPoint(25, 10));
        }
        EXPECT_EQ(error, state == 5) << int(state);
        EXPECT_TRUE(link) << int(state);
        EXPECT_EQ(Only(calls, TCanvasCall::Edge).size(), 1U) << int(state);
        EXPECT_EQ(Only(calls, TCanvasCall::Line).size(), 1U) << int(state);
        if (state == 3) {
            const auto writes = Only(calls, TCanvasCall::Write);
            ASSERT_FALSE(writes.empty());
            const TCanvasCall& m = writes.front();
            EXPECT_EQ(m.Text, "Duplicate deleted ");
            // The message is centred across the 200-pixel width and within the 81 pixels above the
            // text block.
            EXPECT_EQ(m.Rect.left(), (200 - m.Rect.width()) >> 1);
            EXPECT_EQ(m.Rect.top(), (81 - m.Rect.height()) >> 1);
            EXPECT_EQ(m.Back, s.host.Theme().ColorCellMasterFileBack);
        }
    }
    // Column 3 lies past the two items of the first group, so it is empty.
    const auto empty = PaintCell(s, 3, 1);
    ASSERT_EQ(empty.size(), 1U);
    EXPECT_EQ(empty[0].What, TCanvasCall::Fill);
    EXPECT_EQ(empty[0].Color, s.host.Theme().ColorCellBack);
}

// A thumbnail given up during the painting: the cell is painted once more, with the icon.
TEST(FileCell, ThumbnailGivenUpPaintsTheIcon) {
    TGridScan s(SimilarMedia(true, false, false));
    s.Add(mtImage, s.Groups(mtImage, 1, 2));
    TScanDrawGrid& g = s.Grid();
    s.FirstPaint();
    // State 0 lets the painting ask the thumbnail painter again.
    for (TScanItem* item : g.ShownGroups[0]->Items)
        item->DisplayInfo->ThumbnailState = 0;
    int asked = 0;
    g.ThumbnailPainter = [&](TCanvas&, TScanItem* item, int, int, const QRect&, const QRect&, QRect*) {
        ++asked;
        // The painter gives up during the paint. The cell is then redrawn with the icon, and the
        // painter is not asked a second time.
        item->DisplayInfo->ThumbnailState = 2;
        return 0;
    };
    const auto calls = PaintCell(s, 1, 1);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Only(calls, TCanvasCall::Picture).size(), 1U);
    EXPECT_EQ(Only(calls, TCanvasCall::Edge).size(), 1U);
    // A requested thumbnail leaves the picture area alone.
    Member(g.ShownGroups[0], 1)->DisplayInfo->ThumbnailState = 1;
    const auto requested = PaintCell(s, 2, 1);
    EXPECT_TRUE(Only(requested, TCanvasCall::Picture).empty());
    EXPECT_EQ(asked, 1);
}

// XOR twice restores the image; the label is the 150/255 mix; the boxed tag's
// rectangle; no tag with the option off or an unnamed id.
TEST(FileCell, LabelBoxesAndCodecTags) {
    TGridScan s(SimilarMedia(true, false, false));
    s.Add(mtImage, s.Groups(mtImage, 1, 2));
    TScanDrawGrid& g = s.Grid();

    QImage image(120, 40, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 2, y * 6, (x + y) % 256));
    const QImage before = image;
    {
        QPainter painter(&image);
        TPainterCanvas canvas(painter);
        canvas.SetFont(kGridTagFace, 8);
        canvas.SetFontColor(Qt::white);
        // The tag drawn in XOR mode: drawing it twice at the same place gives back the image
        // before it.
        g.DrawLabelBox(canvas, "HEVC", 10, 10, QColor(0xA0, 0xA0, 0xA0), TCanvas::kXorImage, true);
    }
    EXPECT_NE(image, before);
    {
        QPainter painter(&image);
        TPainterCanvas canvas(painter);
        canvas.SetFont(kGridTagFace, 8);
        canvas.SetFontColor(Qt::white);
        g.DrawLabelBox(canvas, "HEVC", 10, 10, QColor(0xA0, 0xA0, 0xA0), TCanvas::kXorImage, true);
    }
    EXPECT_EQ(image, before);

    QImage black(40, 30, QImage::Format_RGB32);
    black.fill(Qt::black);
    {
        QPainter painter(&black);
        TPainterCanvas canvas(painter);
        canvas.SetFont(kGridTagFace, 8);
        g.DrawLabelBox(canvas, " ", 0, 0, QColor(0xA0, 0xA0, 0xA0), 150, false);
    }
    // With 150 passed, the box colour is mixed onto black: 160 * 150 / 255 is 94, with 1 allowed
    // for rounding.
    EXPECT_NEAR(qRed(black.pixel(1, 1)), 0xA0 * 150 / 255, 1);

    TScanItem* video = Member(g.ShownGroups[0], 0);
    video->DisplayInfo->FileClass = mtVideo;
    // 174 is named "HEVC" in the codec table.
    video->Row.CodecId = 174;
    TRecordingCanvas probe;
    probe.SetFont(kGridTagFace, 8);
    const QSize extent = probe.TextExtent("HEVC");
    auto frames = Only(PaintCell(s, 1, 1), TCanvasCall::Frame);
    ASSERT_EQ(frames.size(), 1U);
    // The tag box starts at (8, 35), reaches 4 pixels past the text width and adds 1 pixel above
    // and below the text height.
    EXPECT_EQ(frames[0].Rect, Ltrb(8, 35 - 1, 8 + extent.width() + 4, 35 + extent.height() + 1));
    EXPECT_EQ(frames[0].Color, QColor(0xA0, 0xA0, 0xA0));
    EXPECT_EQ(frames[0].Back, QColor(Qt::black));
    // Id 3 has no name in the codec table, so no tag is drawn.
    video->Row.CodecId = 3;
    EXPECT_TRUE(Only(PaintCell(s, 1, 1), TCanvasCall::Frame).empty());
    video->Row.CodecId = 174;
    TGridOptions options;
    options.ShowCodecName = false;
    s.host.SetOptions(options);
    EXPECT_TRUE(Only(PaintCell(s, 1, 1), TCanvasCall::Frame).empty());
}

TEST(FilePictures, FirstActiveItem) {
    TGridScan s(IdenticalCrcCriteria());
    TGroupItems* group = s.Pool(mtAnyFile).MakeGroup(3);
    Member(group, 0)->DisplayInfo->DisplayState = kDisplayDeleted;
    Member(group, 1)->DisplayInfo->DisplayState = kDisplayError;
    // Deleted items are skipped, but an item in the error state still counts as active.
    EXPECT_EQ(TScanDrawGrid::GetFirstActiveItem(group), Member(group, 1));
    Member(group, 1)->DisplayInfo->DisplayState = kDisplayMoved;
    Member(group, 2)->DisplayInfo->DisplayState = kDisplayDeleted;
    // When only moved and deleted items are left, the result is null.
    EXPECT_EQ(TScanDrawGrid::GetFirstActiveItem(group), nullptr);
}

// 24 of 100 lines kept, 2 shown at level 0 and 24 at level 4; a low area draws
// nothing; a file unreadable at its first paint stays empty; a narrow icon area.
TEST(FilePictures, PreviewsAndIcons) {
    TGridScan s(IdenticalCrcCriteria());
    s.Add(mtAnyFile, s.Groups(mtAnyFile, 1, 2));
    TScanDrawGrid& g = s.Grid();
    QTemporaryDir dir;
    QFile file(dir.filePath("Log.TXT")); // read by its real name, not the lower-case one
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    for (int i = 0; i < 100; ++i)
        file.write("line " + QByteArray::number(i) + "\n");
    file.close();
    TScanItem* item = Member(g.ShownGroups[0], 0);
    SetFile(item, QFile::encodeName(dir.path()), "Log.TXT", mtText);
    const QRect cell(100, 200, 600, 500);
    // Counts the written lines that start above the bottom of the level's preview box and have a
    // valid clip.
    const auto visibleLines = [&](int level) {
        g.SetCellsSize(level);
        TRecordingCanvas canvas;
        EXPECT_EQ(g.DrawTextPreview(canvas, item, cell, Ltrb(0, 0, 508, 400)), 0);
        const int bottom = cell.top() + PreviewBoxSize[static_cast<std::size_t>(level)].Height;
        int n = 0;
        for (const TCanvasCall& c : Only(canvas.Calls, TCanvasCall::Write))
            n += c.Rect.top() < bottom && c.Clip.isValid() ? 1 : 0;
        return n;
    };
    const int opens = TextPreviewOpens();
    TRecordingCanvas asked;
    // The first call only asks for the lines: it returns 2 and draws nothing.
    EXPECT_EQ(g.DrawTextPreview(asked, item, cell, Ltrb(0, 0, 508, 400)), 2);
    EXPECT_TRUE(asked.Calls.empty()) << "nothing is painted before the lines arrive";
    ASSERT_TRUE(PreviewArrived(g, item));
    EXPECT_EQ(visibleLines(0), 2);
    EXPECT_EQ(visibleLines(4), 24);
    // Only 24 of the 100 lines are kept, enough for the largest level.
    EXPECT_EQ(g.TextPreviews.Find(item)->Lines.size(), 24);
    EXPECT_EQ(TextPreviewOpens(), opens + 1); // read once, however often painted

    g.SetCellsSize(0);
    TRecordingCanvas low;
    // An area 20 pixels high returns -10 and draws nothing.
    EXPECT_EQ(g.DrawTextPreview(low, item, cell, Ltrb(0, 0, 129, 20)), -10);
    EXPECT_TRUE(low.Calls.empty());

    TScanItem* late = Member(g.ShownGroups[0], 1);
    SetFile(late, QFile::encodeName(dir.path()), "late.txt", mtText);
    TRecordingCanvas first;
    // late.txt does not exist yet, so its preview arrives as unreadable.
    g.DrawTextPreview(first, late, cell, Ltrb(0, 0, 129, 40));
    ASSERT_TRUE(PreviewArrived(g, late));
    QFile lateFile(dir.filePath("late.txt"));
    ASSERT_TRUE(lateFile.open(QIODevice::WriteOnly));
    lateFile.write("now readable\n");
    lateFile.close();
    TRecordingCanvas again;
    g.DrawTextPreview(again, late, cell, Ltrb(0, 0, 129, 40));
    PumpFor(50);
    g.DrawTextPreview(again, late, cell, Ltrb(0, 0, 129, 40));
    // Creating the file later changes nothing: the two paints draw only the box edges and no text.
    EXPECT_TRUE(Only(again.Calls, TCanvasCall::Write).empty());
    EXPECT_EQ(Only(again.Calls, TCanvasCall::Edge).size(), 2U);

    TRecordingCanvas icon;
    g.DrawIcon(icon, item, cell, Ltrb(0, 0, 45, 48));
    ASSERT_EQ(icon.Calls.size(), 1U);
    // The 48-pixel icon is centred in a 45-pixel area: (45 - 48) >> 1 is -2, so it starts 2 pixels
    // left of the cell.
    EXPECT_EQ(icon.Calls[0].Rect, QRect(cell.left() - 2, cell.top(), 48, 48));
}

// A FIFO named ".txt" in a cell: an empty preview, never opened.
TEST(FilePictures, FifoIsNeverOpened) {
    TGridScan s(IdenticalCrcCriteria());
    s.Add(mtAnyFile, s.Groups(mtAnyFile, 1, 2));
    TScanDrawGrid& g = s.Grid();
    QTemporaryDir dir;
    // Opening a FIFO for reading blocks until a writer opens it, so the preview must not open it
    // at all.
    ASSERT_EQ(mkfifo(QFile::encodeName(dir.filePath("pipe.txt")).constData(), 0600), 0);
    TScanItem* item = Member(g.ShownGroups[0], 0);
    SetFile(item, QFile::encodeName(dir.path()), "pipe.txt", mtText);
    const int opens = TextPreviewOpens();
    TRecordingCanvas canvas;
    g.DrawTextPreview(canvas, item, QRect(0, 0, 300, 300), Ltrb(0, 0, 129, 200));
    ASSERT_TRUE(PreviewArrived(g, item));
    EXPECT_EQ(TextPreviewOpens(), opens);
    EXPECT_EQ(g.TextPreviews.Find(item)->State, TTextPreviewStore::TState::Unreadable);
}

// A text master in a picture-mode header lacking height: the row grows, no text yet.
TEST(FilePictures, RowHeaderPreviewGrowsTheRow) {
    TGridScan s(IdenticalCrcCriteria());
    s.Add(mtAnyFile, s.Groups(mtAnyFile, 1, 2));
    TScanDrawGrid& g = s.Grid();
    s.FirstPaint();
    SetFile(Member(g.ShownGroups[0], 0), "/nowhere", "a.txt", mtText);
    const int height = g.RowHeight(1);
    TRecordingCanvas canvas;
    g.DrawRowHeader(canvas, 1, g.CellRect(0, 1));
    // The header's picture area is its height less 10 and 50, and the row grows until that area is
    // 90. A 120-pixel row has 60 and grows by 30.
    EXPECT_EQ(g.RowHeight(1), height + (90 - (height - 10 - 50)));
    EXPECT_TRUE(Only(canvas.Calls, TCanvasCall::Write).empty());
    TRecordingCanvas next;
    // Once the row is tall enough, the next paint draws the header texts.
    g.DrawRowHeader(next, 1, g.CellRect(0, 1));
    const auto texts = Only(next.Calls, TCanvasCall::Write);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0].Text, "Group number: 1");
}

// Icon-mode headers show the icon of the group's first active file under the texts.
TEST(FilePictures, RowHeaderIcon) {
    TScanCriteria criteria = IdenticalByName();
    criteria.FileExt = 1;
    // CompleteScanCriteria sets the row header mode from the criteria. With FileExt set, it
    // chooses mode 1.
    CompleteScanCriteria(criteria);
    ASSERT_EQ(criteria.RowHeaderMode, 1);
    TGridScan s(criteria);
    s.Add(mtAnyFile, s.Groups(mtAnyFile, 1, 2));
    TScanDrawGrid& g = s.Grid();
    s.FirstPaint();
    const QRect rect = g.CellRect(0, 1);
    TRecordingCanvas canvas;
    g.DrawRowHeader(canvas, 1, rect);
    const auto icons = Only(canvas.Calls, TCanvasCall::Picture);
    ASSERT_EQ(icons.size(), 1U);
    // The icon is centred across column 0 and within the part of the row below the first 50
    // pixels.
    EXPECT_EQ(icons[0].Rect.topLeft(),
              rect.topLeft() + QPoint((g.ColWidth(0) - 48) >> 1, 50 + ((g.RowHeight(1) - 50 - 48) >> 1)));
}
