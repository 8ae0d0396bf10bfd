#include "core/gui/Canvas.h"

#include <QFontMetrics>
#include <QPainter>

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
    if (BrushStyle == TBrushStyle::Solid) Painter.fillRect(rect, BrushColor);
    Painter.setFont(Font);
    Painter.setPen(FontColor);
    Painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

void TPainterCanvas::Draw(int x, int y, const TImageList& list, int index) {
    if (index < 0 || index >= list.Count()) return;
    Painter.drawPixmap(x, y, list.Images[static_cast<std::size_t>(index)]);
}

void TRecordingCanvas::FillRect(const QRect& rect) {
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
    call.List = &list;
    call.Index = index;
    Calls.push_back(call);
}
