// TCanvas: what a cell painter draws with.
//
// The painters of the owner-drawn grids set every property they use (font
// face and size, font colour, brush colour and style, pen colour) before they
// draw, then fill rectangles, measure and write texts, draw lines, sunken
// edges, images of an image list, pixmaps and images laid over the cell at a
// constant opacity or by XOR. Rectangles are the cell painters' own: QRect
// with its usual inclusive corners; a line excludes its end point.
// TPainterCanvas draws through a QPainter in a paint event; TRecordingCanvas
// keeps every call instead, so that tests read what a painter drew without a
// display. Both measure texts with the same font metrics. GUI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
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
    void SetPen(const QColor& color) { PenColor = color; }
    const QFont& CurrentFont() const { return Font; }
    const QString& FontName() const { return FontFace; }
    int FontPointSize() const { return FontSize; }
    const QColor& CurrentFontColor() const { return FontColor; }

    QSize TextExtent(const QString& text) const;
    virtual void FillRect(const QRect& rect) = 0;
    // Written from its top-left corner; on the brush colour while the brush is solid.
    virtual void TextOut(int x, int y, const QString& text) = 0;
    virtual void Draw(int x, int y, const TImageList& list, int index) = 0;
    // Written like TextOut, clipped to clip.
    virtual void TextRect(const QRect& clip, int x, int y, const QString& text) = 0;
    // A horizontal or vertical line in the pen colour, one pixel wide, the end point excluded.
    virtual void Line(int x1, int y1, int x2, int y2) = 0;
    // Filled with the brush and outlined in the pen.
    virtual void Rectangle(const QRect& rect) = 0;
    // A sunken inner edge on the rectangle's outer pixels: dark above and left, light below and right.
    virtual void DrawEdge(const QRect& rect) = 0;
    // A picture at its own size.
    virtual void DrawPixmap(int x, int y, const QPixmap& pixmap) = 0;
    // alpha 0 to 255: laid over at that constant opacity; kXorImage: source XOR
    // destination (raster devices: widgets' backing store, QImage).
    virtual void DrawImage(int x, int y, const QImage& image, int alpha) = 0;
    static constexpr int kXorImage = -1;

    // The greys of DrawEdge.
    static constexpr QRgb kEdgeDark = qRgb(105, 105, 105);
    static constexpr QRgb kEdgeLight = qRgb(227, 227, 227);

protected:
    QFont Font;
    QString FontFace;
    int FontSize = 9;
    QColor FontColor = Qt::black;
    QColor BrushColor = Qt::white;
    TBrushStyle BrushStyle = TBrushStyle::Solid;
    QColor PenColor = Qt::black;
};

class TPainterCanvas : public TCanvas {
public:
    explicit TPainterCanvas(QPainter& painter) : Painter(painter) {}
    void FillRect(const QRect& rect) override;
    void TextOut(int x, int y, const QString& text) override;
    void Draw(int x, int y, const TImageList& list, int index) override;
    void TextRect(const QRect& clip, int x, int y, const QString& text) override;
    void Line(int x1, int y1, int x2, int y2) override;
    void Rectangle(const QRect& rect) override;
    void DrawEdge(const QRect& rect) override;
    void DrawPixmap(int x, int y, const QPixmap& pixmap) override;
    void DrawImage(int x, int y, const QImage& image, int alpha) override;

private:
    QPainter& Painter;
};

// One call on a recording canvas, with the canvas state it used.
struct TCanvasCall {
    enum Kind { Fill, Write, Image, Line, Frame, Edge, Picture, Bitmap };
    Kind What = Fill;
    QRect Rect;        // Fill, Frame, Edge: the rectangle; Line: its pixels; else the place and size drawn
    QRect Clip;        // Write by TextRect: the clip; invalid for TextOut
    QString Text;      // Text
    QColor Color;      // Fill, Frame: the brush; Text: the font colour; Line: the pen
    QColor Back;       // Text: the background, invalid when the brush is clear; Frame: the pen
    int Alpha = 0;     // Bitmap: the opacity, or kXorImage
    qint64 Key = 0;    // Picture and Bitmap: the cache key of what was drawn
    QString Face;      // Text
    int PointSize = 0; // Text
    const TImageList* List = nullptr; // Image
    int Index = -1;                   // Image
};

class TRecordingCanvas : public TCanvas {
public:
    void FillRect(const QRect& rect) override;
    void TextOut(int x, int y, const QString& text) override;
    void Draw(int x, int y, const TImageList& list, int index) override;
    void TextRect(const QRect& clip, int x, int y, const QString& text) override;
    void Line(int x1, int y1, int x2, int y2) override;
    void Rectangle(const QRect& rect) override;
    void DrawEdge(const QRect& rect) override;
    void DrawPixmap(int x, int y, const QPixmap& pixmap) override;
    void DrawImage(int x, int y, const QImage& image, int alpha) override;

    std::vector<TCanvasCall> Calls;
};
