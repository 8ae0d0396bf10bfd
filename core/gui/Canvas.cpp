/*
 * Draws or records the cell painters' calls. TCanvas holds the state the setters give and measures
 * text from the current font. TPainterCanvas turns each call into QPainter fills and draws, while
 * TRecordingCanvas appends one TCanvasCall per call to Calls, holding the rectangle the painter
 * would cover. Both size text by TextExtent and lines by LinePixels, so a recorded rectangle
 * matches the painted pixels.
 */
#include "core/gui/Canvas.h"

#include <QFontMetrics>
#include <QPainter>

// The face and size are also kept apart from Font, since a recorded text call stores them as
// given.
void TCanvas::SetFont(const QString& face, int pointSize) {
    FontFace = face;
    FontSize = pointSize;
    Font = QFont(face);
    Font.setPointSize(pointSize);
}

void TCanvas::SetBrush(const QColor& color, TBrushStyle style) {
    BrushColor = color;
    BrushStyle = style;
}

// The width is the text's horizontal advance and the height is the font's line height. Both
// TextOut overrides place the text and its background in this box.
QSize TCanvas::TextExtent(const QString& text) const {
    const QFontMetrics metrics(Font);
    return {metrics.horizontalAdvance(text), metrics.height()};
}

void TPainterCanvas::FillRect(const QRect& rect) {
    if (BrushStyle == TBrushStyle::Solid) Painter.fillRect(rect, BrushColor);
}

void TPainterCanvas::TextOut(int x, int y, const QString& text) {
    const QSize size = TextExtent(text);
    const QRect rect(QPoint(x, y), size);
    // The background goes down before the text, so the text lies on the brush colour. With a clear
    // brush, whatever is below shows through.
    if (BrushStyle == TBrushStyle::Solid) Painter.fillRect(rect, BrushColor);
    Painter.setFont(Font);
    Painter.setPen(FontColor);
    Painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

void TPainterCanvas::Draw(int x, int y, const TImageList& list, int index) {
    if (index < 0 || index >= list.Count()) return;
    Painter.drawPixmap(x, y, list.Images[static_cast<std::size_t>(index)]);
}

void TPainterCanvas::TextRect(const QRect& clip, int x, int y, const QString& text) {
    Painter.save();
    // When the painter already clips, as the grid's paint event makes it do, the clip is narrowed
    // rather than replaced. restore brings back the earlier clip.
    Painter.setClipRect(clip, Painter.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
    TextOut(x, y, text);
    Painter.restore();
}

// The pixels of a horizontal or vertical line, its end point excluded.
static QRect LinePixels(int x1, int y1, int x2, int y2) {
    // Horizontal when y1 equals y2, else vertical at x1. From (2,5) to (6,5) covers x 2 to 5;
    // reversed, (6,5) to (2,5) covers x 3 to 6, so the start is always in and the end out. Equal
    // points give an empty rectangle.
    if (y1 == y2) return x2 >= x1 ? QRect(x1, y1, x2 - x1, 1) : QRect(x2 + 1, y1, x1 - x2, 1);
    return y2 >= y1 ? QRect(x1, y1, 1, y2 - y1) : QRect(x1, y2 + 1, 1, y1 - y2);
}

void TPainterCanvas::Line(int x1, int y1, int x2, int y2) {
    // Filled rather than stroked, so the pixels are exactly those of LinePixels and of the
    // recorded call.
    Painter.fillRect(LinePixels(x1, y1, x2, y2), PenColor);
}

void TPainterCanvas::Rectangle(const QRect& rect) {
    if (BrushStyle == TBrushStyle::Solid) Painter.fillRect(rect, BrushColor);
    Painter.save();
    Painter.setPen(PenColor);
    Painter.setBrush(Qt::NoBrush);
    // The outline is drawn on the rectangle shrunk by one, so a one-pixel pen stays within the
    // inclusive corners: QRect(0,0,10,10) is outlined on pixels 0 to 9.
    Painter.drawRect(rect.adjusted(0, 0, -1, -1));
    Painter.restore();
}

void TPainterCanvas::DrawEdge(const QRect& rect) {
    const QColor dark(kEdgeDark), light(kEdgeLight);
    Painter.fillRect(QRect(rect.left(), rect.top(), rect.width(), 1), dark);
    Painter.fillRect(QRect(rect.left(), rect.top(), 1, rect.height()), dark);
    // Light goes on after dark, so the top-right and bottom-left corner pixels end light.
    Painter.fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), light);
    Painter.fillRect(QRect(rect.right(), rect.top(), 1, rect.height()), light);
}

void TPainterCanvas::DrawPixmap(int x, int y, const QPixmap& pixmap) {
    Painter.drawPixmap(x, y, pixmap);
}

void TPainterCanvas::DrawImage(int x, int y, const QImage& image, int alpha) {
    Painter.save();
    if (alpha == kXorImage)
        Painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    else
        Painter.setOpacity((alpha & 0xFF) / 255.0);
    Painter.drawImage(x, y, image);
    Painter.restore();
}

void TRecordingCanvas::FillRect(const QRect& rect) {
    // A clear brush records nothing, as the painter canvas fills nothing.
    if (BrushStyle != TBrushStyle::Solid) return;
    TCanvasCall call;
    call.What = TCanvasCall::Fill;
    call.Rect = rect;
    call.Color = BrushColor;
    Calls.push_back(call);
}

void TRecordingCanvas::TextOut(int x, int y, const QString& text) {
    TCanvasCall call;
    call.What = TCanvasCall::Write;
    call.Rect = QRect(QPoint(x, y), TextExtent(text));
    call.Text = text;
    call.Color = FontColor;
    // Back stays an invalid colour under a clear brush. Clip stays invalid unless TextRect sets
    // it.
    if (BrushStyle == TBrushStyle::Solid) call.Back = BrushColor;
    call.Face = FontFace;
    call.PointSize = FontSize;
    Calls.push_back(call);
}

void TRecordingCanvas::Draw(int x, int y, const TImageList& list, int index) {
    if (index < 0 || index >= list.Count()) return;
    TCanvasCall call;
    call.What = TCanvasCall::Image;
    call.Rect = QRect(x, y, list.Width, list.Height);
    // The list's address is kept, so the list must outlive any reading of Calls. The rectangle
    // uses the list's Width and Height.
    call.List = &list;
    call.Index = index;
    Calls.push_back(call);
}

void TRecordingCanvas::TextRect(const QRect& clip, int x, int y, const QString& text) {
    TextOut(x, y, text);
    // The last call is the Write that TextOut just pushed.
    Calls.back().Clip = clip;
}

void TRecordingCanvas::Line(int x1, int y1, int x2, int y2) {
    TCanvasCall call;
    call.What = TCanvasCall::Line;
    call.Rect = LinePixels(x1, y1, x2, y2);
    call.Color = PenColor;
    Calls.push_back(call);
}

void TRecordingCanvas::Rectangle(const QRect& rect) {
    TCanvasCall call;
    call.What = TCanvasCall::Frame;
    call.Rect = rect;
    if (BrushStyle == TBrushStyle::Solid) call.Color = BrushColor;
    call.Back = PenColor;
    Calls.push_back(call);
}

void TRecordingCanvas::DrawEdge(const QRect& rect) {
    TCanvasCall call;
    call.What = TCanvasCall::Edge;
    call.Rect = rect;
    Calls.push_back(call);
}

void TRecordingCanvas::DrawPixmap(int x, int y, const QPixmap& pixmap) {
    TCanvasCall call;
    call.What = TCanvasCall::Picture;
    call.Rect = QRect(QPoint(x, y), pixmap.size());
    call.Key = pixmap.cacheKey();
    Calls.push_back(call);
}

void TRecordingCanvas::DrawImage(int x, int y, const QImage& image, int alpha) {
    TCanvasCall call;
    call.What = TCanvasCall::Bitmap;
    call.Rect = QRect(QPoint(x, y), image.size());
    // Alpha is recorded unmasked, so 300 stays 300 where the painter canvas would use 44.
    call.Alpha = alpha;
    call.Key = image.cacheKey();
    Calls.push_back(call);
}
