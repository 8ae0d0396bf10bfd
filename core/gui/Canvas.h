// TCanvas: what a cell painter draws with.
//
// The painters of the owner-drawn grids set every property they use (font
// face and size, font colour, brush colour and style) before they draw, then
// fill rectangles, measure and write texts and draw images of an image list.
// TPainterCanvas draws through a QPainter in a paint event; TRecordingCanvas
// keeps every call instead, so that tests read what a painter drew without a
// display. Both measure texts with the same font metrics. GUI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>

#include <vector>

class QPainter;

// Pictures of one size, drawn by index (the frames of an animation, the
// pictures of the media types).
struct TImageList {
    int Width = 0;
    int Height = 0;
    std::vector<QPixmap> Images;
    int Count() const { return static_cast<int>(Images.size()); }
};

enum class TBrushStyle { Solid, Clear };

class TCanvas {
public:
    virtual ~TCanvas() = default;

    void SetFont(const QString& face, int pointSize);
    void SetFontColor(const QColor& color) { FontColor = color; }
    void SetBrush(const QColor& color, TBrushStyle style = TBrushStyle::Solid);
    void SetBrushStyle(TBrushStyle style) { BrushStyle = style; }

    QSize TextExtent(const QString& text) const;
    virtual void FillRect(const QRect& rect) = 0;
    // Written from its top-left corner; on the brush colour while the brush is solid.
    virtual void TextOut(int x, int y, const QString& text) = 0;
    virtual void Draw(int x, int y, const TImageList& list, int index) = 0;

protected:
    QFont Font;
    QString FontFace;
    int FontSize = 9;
    QColor FontColor = Qt::black;
    QColor BrushColor = Qt::white;
    TBrushStyle BrushStyle = TBrushStyle::Solid;
};

class TPainterCanvas : public TCanvas {
public:
    explicit TPainterCanvas(QPainter& painter) : Painter(painter) {}
    void FillRect(const QRect& rect) override;
    void TextOut(int x, int y, const QString& text) override;
    void Draw(int x, int y, const TImageList& list, int index) override;

private:
    QPainter& Painter;
};

// One call on a recording canvas, with the canvas state it used.
struct TCanvasCall {
    enum Kind { Fill, Write, Image };
    Kind What = Fill;
    QRect Rect;                       // Fill: the rectangle; Write and Image: the place and size drawn
    QString Text;                     // Text
    QColor Color;                     // Fill: the brush; Text: the font colour
    QColor Back;                      // Text: the background, invalid when the brush is clear
    QString Face;                     // Text
    int PointSize = 0;                // Text
    const TImageList* List = nullptr; // Image
    int Index = -1;                   // Image
};

class TRecordingCanvas : public TCanvas {
public:
    void FillRect(const QRect& rect) override;
    void TextOut(int x, int y, const QString& text) override;
    void Draw(int x, int y, const TImageList& list, int index) override;

    std::vector<TCanvasCall> Calls;
};
