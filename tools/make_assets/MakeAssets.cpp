// make_assets <theme folder> <pictures folder>: draws every picture of the
// default theme "CVN 3.x" at the size its list or control takes, and the
// pictures of the forms (tips, icons, logo, title, file-list icons, the
// application icon). Run at build time; nothing is taken from elsewhere.
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <functional>

namespace {

// Palette shared by the theme and form pictures: kDeep and kBlue fill and ink most symbols, kSky
// and kPaper back the light areas, kAccent marks highlights such as knobs, suns and play
// triangles.
const QColor kDeep(0x1F, 0x3A, 0x5F);
const QColor kBlue(0x2E, 0x6D, 0xA4);
const QColor kSky(0xDC, 0xE6, 0xF0);
const QColor kAccent(0xF0, 0x8A, 0x24);
const QColor kPaper(0xF4, 0xF7, 0xFA);

// Save writes under OutRoot; main points it at the theme folder before MakeTheme and at the
// pictures folder before MakeForms, so the same relative paths land in different trees.
QString OutRoot;
// Counts pictures that could not be written; main turns any nonzero count into exit status 1.
int Failures = 0;

using TDraw = std::function<void(QPainter&, const QRectF&)>;

// Premultiplied ARGB filled with transparency, so whatever a drawer leaves untouched stays
// see-through in the PNG files.
QImage Canvas(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Parent folders are created first, so nested paths such as Common/Ribbon/Ribbon.png need nothing
// made beforehand.
void Save(const QImage& image, const QString& relative, const char* format = "PNG") {
    const QString path = OutRoot + "/" + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Bitmaps keep no alpha: the glyphs are drawn on their button colour.
    const QImage out = QByteArray(format) == "BMP" ? image.convertToFormat(QImage::Format_RGB32) : image;
    // A failed write is reported and counted but does not stop the run, so the remaining pictures
    // are still produced.
    if (!out.save(path, format)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++Failures;
    }
}

// Every picture made here is antialiased and its drawer gets the whole canvas as a rectangle
// starting at (0,0), which the symbols below scale from.
QImage Draw(int w, int h, const TDraw& draw) {
    QImage image = Canvas(w, h);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, QRectF(0, 0, w, h));
    return image;
}

// Pixel size rather than point size, so text keeps the same size on the canvas whatever the screen
// resolution.
QFont Font(int pixels, bool bold = false) {
    QFont font("DejaVu Sans");
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// --- Symbols, drawn into any square -------------------------------------------

void Folder(QPainter& p, const QRectF& r, const QColor& c) {
    // Every point is a fraction of r, so the shape fits any square: in a 24-pixel square the tab
    // runs from x 1.92 to 9.6 at y 6, steps to y 8.4 at x 11.52, and the body ends at y 20.4.
    QPainterPath path;
    path.moveTo(r.left() + r.width() * 0.08, r.top() + r.height() * 0.25);
    path.lineTo(r.left() + r.width() * 0.40, r.top() + r.height() * 0.25);
    path.lineTo(r.left() + r.width() * 0.48, r.top() + r.height() * 0.35);
    path.lineTo(r.right() - r.width() * 0.08, r.top() + r.height() * 0.35);
    path.lineTo(r.right() - r.width() * 0.08, r.bottom() - r.height() * 0.15);
    path.lineTo(r.left() + r.width() * 0.08, r.bottom() - r.height() * 0.15);
    path.closeSubpath();
    // The outline is one twenty-fourth of the side but never under 1 pixel: 1 at 16 pixels, 5 at
    // 120.
    p.setPen(QPen(c.darker(140), std::max(1.0, r.width() / 24)));
    p.setBrush(c);
    p.drawPath(path);
}

void Page(QPainter& p, const QRectF& r, const QColor& c) {
    // The sheet is inset 20% on the left and right and 8% at top and bottom.
    const QRectF page = r.adjusted(r.width() * 0.2, r.height() * 0.08, -r.width() * 0.2, -r.height() * 0.08);
    p.setPen(QPen(c.darker(160), std::max(1.0, r.width() / 24)));
    p.setBrush(Qt::white);
    p.drawRect(page);
    // Three rules at 1/4.5, 2/4.5 and 3/4.5 of the sheet's height; for a 90-pixel sheet they fall
    // 20, 40 and 60 pixels down, leaving the bottom third blank.
    for (int i = 1; i <= 3; ++i) {
        const qreal y = page.top() + page.height() * i / 4.5;
        p.drawLine(QPointF(page.left() + page.width() * 0.2, y),
                   QPointF(page.right() - page.width() * 0.2, y));
    }
}

void Mountain(QPainter& p, const QRectF& r, const QColor& c) {
    const QRectF frame =
        r.adjusted(r.width() * 0.08, r.height() * 0.18, -r.width() * 0.08, -r.height() * 0.18);
    p.setPen(QPen(c.darker(160), std::max(1.0, r.width() / 24)));
    p.setBrush(QColor(0xCF, 0xE8, 0xFF));
    p.drawRect(frame);
    // The hill runs from the frame's bottom-left corner over two peaks to its bottom-right corner,
    // so it fills the lower part of the sky frame.
    QPainterPath hill;
    hill.moveTo(frame.bottomLeft());
    hill.lineTo(frame.left() + frame.width() * 0.38, frame.top() + frame.height() * 0.35);
    hill.lineTo(frame.left() + frame.width() * 0.6, frame.top() + frame.height() * 0.65);
    hill.lineTo(frame.left() + frame.width() * 0.75, frame.top() + frame.height() * 0.5);
    hill.lineTo(frame.bottomRight());
    hill.closeSubpath();
    p.setBrush(c);
    p.drawPath(hill);
    // The sun is drawn last and without an outline, so it sits over both sky and hill, 1.6 sun
    // radii in from the frame's right edge.
    p.setBrush(kAccent);
    p.setPen(Qt::NoPen);
    const qreal sun = frame.width() * 0.14;
    p.drawEllipse(QPointF(frame.right() - sun * 1.6, frame.top() + sun * 1.4), sun, sun);
}

void Film(QPainter& p, const QRectF& r, const QColor& c) {
    const QRectF frame = r.adjusted(r.width() * 0.08, r.height() * 0.2, -r.width() * 0.08, -r.height() * 0.2);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(frame, frame.width() * 0.08, frame.width() * 0.08);
    p.setBrush(Qt::white);
    const qreal hole = frame.height() * 0.12;
    // Five sprocket holes along the top and the bottom, starting at 10% of the frame's width and
    // spaced 19% apart, so the last one starts at 86%.
    for (int i = 0; i < 5; ++i) {
        const qreal x = frame.left() + frame.width() * (0.1 + i * 0.19);
        p.drawRect(QRectF(x, frame.top() + hole * 0.5, hole, hole));
        p.drawRect(QRectF(x, frame.bottom() - hole * 1.5, hole, hole));
    }
    QPainterPath play;
    const QPointF m = frame.center();
    // The play triangle is centred on the frame and scales with its height.
    const qreal s = frame.height() * 0.22;
    play.moveTo(m.x() - s * 0.7, m.y() - s);
    play.lineTo(m.x() + s, m.y());
    play.lineTo(m.x() - s * 0.7, m.y() + s);
    play.closeSubpath();
    p.setBrush(kAccent);
    p.drawPath(play);
}

void Note(QPainter& p, const QRectF& r, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    const qreal w = r.width();
    // Two note heads, the right one set a little higher; the stems rise from their centres and a
    // beam joins the stem tops.
    p.drawEllipse(QPointF(r.left() + w * 0.32, r.bottom() - r.height() * 0.25), w * 0.14, w * 0.11);
    p.drawEllipse(QPointF(r.left() + w * 0.7, r.bottom() - r.height() * 0.32), w * 0.14, w * 0.11);
    p.setPen(QPen(c, std::max(1.0, w / 14)));
    p.drawLine(QPointF(r.left() + w * 0.45, r.bottom() - r.height() * 0.25),
               QPointF(r.left() + w * 0.45, r.top() + r.height() * 0.2));
    p.drawLine(QPointF(r.left() + w * 0.83, r.bottom() - r.height() * 0.32),
               QPointF(r.left() + w * 0.83, r.top() + r.height() * 0.13));
    p.drawLine(QPointF(r.left() + w * 0.45, r.top() + r.height() * 0.2),
               QPointF(r.left() + w * 0.83, r.top() + r.height() * 0.13));
}

void Gear(QPainter& p, const QRectF& r, const QColor& c) {
    const QPointF m = r.center();
    const qreal outer = r.width() * 0.42;
    QPainterPath path;
    // Sixteen points π/8 apart; (i / 2) % 2 keeps pairs together, so points 0–1, 4–5, 8–9 and
    // 12–13 are on the outer radius and the rest at 72% of it, giving four teeth.
    for (int i = 0; i < 16; ++i) {
        const qreal radius = (i / 2) % 2 ? outer * 0.72 : outer;
        const qreal angle = i * M_PI / 8;
        const QPointF pt(m.x() + radius * std::cos(angle), m.y() + radius * std::sin(angle));
        i == 0 ? path.moveTo(pt) : path.lineTo(pt);
    }
    path.closeSubpath();
    // The hub circle is a second subpath; with the path's default odd-even fill it is left
    // unpainted as a hole.
    path.addEllipse(m, outer * 0.3, outer * 0.3);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(path);
}

void Letter(QPainter& p, const QRectF& r, const QColor& back, const QString& text) {
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    // Disc inset 6% on every side.
    p.drawEllipse(r.adjusted(r.width() * 0.06, r.height() * 0.06, -r.width() * 0.06, -r.height() * 0.06));
    p.setPen(Qt::white);
    // The glyph is 62% of the height, truncated: 9 pixels in a 16-pixel icon, 29 in a 47-pixel
    // one.
    p.setFont(Font(static_cast<int>(r.height() * 0.62), true));
    p.drawText(r, Qt::AlignCenter, text);
}

void Grid(QPainter& p, const QRectF& r, const QColor& c) {
    const QRectF frame = r.adjusted(r.width() * 0.1, r.height() * 0.15, -r.width() * 0.1, -r.height() * 0.15);
    // The pen is one sixteenth of the side, at least 1 pixel, thicker than the other symbols'
    // lines.
    p.setPen(QPen(c, std::max(1.0, r.width() / 16)));
    p.setBrush(Qt::white);
    p.drawRect(frame);
    p.drawLine(QPointF(frame.center().x(), frame.top()), QPointF(frame.center().x(), frame.bottom()));
    p.drawLine(QPointF(frame.left(), frame.center().y()), QPointF(frame.right(), frame.center().y()));
}

void Sliders(QPainter& p, const QRectF& r, const QColor& c) {
    // The same round-capped pen draws the tracks and outlines the knobs.
    p.setPen(QPen(c, std::max(1.0, r.width() / 12), Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 3; ++i) {
        const qreal y = r.top() + r.height() * (0.25 + i * 0.25);
        p.drawLine(QPointF(r.left() + r.width() * 0.15, y), QPointF(r.right() - r.width() * 0.15, y));
        p.setBrush(kAccent);
        // Knobs sit at 30%, 50% and 70% of the width on the tracks at 25%, 50% and 75% of the
        // height.
        p.drawEllipse(QPointF(r.left() + r.width() * (0.3 + 0.2 * i), y), r.width() * 0.08, r.width() * 0.08);
    }
}

void Checklist(QPainter& p, const QRectF& r, const QColor& c) {
    for (int i = 0; i < 3; ++i) {
        // Boxes are 16% of the height tall, with tops at 20%, 47% and 74%, each with a line beside
        // it at the box's middle height.
        const qreal y = r.top() + r.height() * (0.2 + i * 0.27);
        const qreal s = r.height() * 0.16;
        p.setPen(QPen(c, std::max(1.0, r.width() / 20)));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(r.left() + r.width() * 0.12, y, s, s));
        p.drawLine(QPointF(r.left() + r.width() * 0.45, y + s / 2),
                   QPointF(r.right() - r.width() * 0.1, y + s / 2));
    }
}

// --- Theme pictures -----------------------------------------------------------

QImage Gradient(int w, int h, const QColor& from, const QColor& to, Qt::Orientation orientation) {
    // Draw calls the lambda immediately, so taking the arguments by reference is enough.
    return Draw(w, h, [&](QPainter& p, const QRectF& r) {
        // The gradient line runs along the top edge, from (0,0) to (w,0), when horizontal and down
        // the left edge, to (0,h), when vertical, so colours change only along one axis.
        QLinearGradient g(0, 0, orientation == Qt::Horizontal ? w : 0, orientation == Qt::Vertical ? h : 0);
        g.setColorAt(0, from);
        g.setColorAt(1, to);
        p.fillRect(r, g);
    });
}

QImage Ribbon() {
    QImage image = Gradient(1600, 56, kDeep, kBlue, Qt::Horizontal);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Six translucent circles on the middle line y 28: centres from x 900 to 1450, radii shrinking
    // from 70 to 40 and alpha growing from 14 to 34; the taller ones are cut off by the 56-pixel
    // height.
    for (int i = 0; i < 6; ++i) {
        p.setBrush(QColor(255, 255, 255, 14 + i * 4));
        p.drawEllipse(QPointF(900 + i * 110, 28), 70 - i * 6, 70 - i * 6);
    }
    return image;
}

QImage LeftPanel(int w, int h) {
    QImage image = Gradient(w, h, QColor(0x2B, 0x4C, 0x6F), kDeep, Qt::Vertical);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 30), 2));
    for (int i = 0; i < 5; ++i)
        p.drawLine(QPointF(0, h - 40 - i * 18), QPointF(w, h - 120 - i * 18));
    return image;
}

QImage Mode(bool checked) {
    // The 33-pixel width keeps a 9-pixel circle centred at (12,12), leaving the right side of the
    // picture transparent.
    return Draw(33, 24, [&](QPainter& p, const QRectF& r) {
        const QPointF m(12, 12);
        p.setPen(QPen(kBlue, 2));
        p.setBrush(Qt::white);
        p.drawEllipse(m, 9, 9);
        if (checked) {
            p.setPen(Qt::NoPen);
            p.setBrush(kAccent);
            p.drawEllipse(m, 5, 5);
        }
    });
}

// Four looks side by side: up, disabled, clicked, down.
QImage GlyphStrip(int w, int h, const std::function<void(QPainter&, const QRectF&, const QColor&)>& symbol) {
    // back and ink are indexed by the cell, in the order given in the comment above.
    const QColor back[4] = {kPaper, QColor(0xE4, 0xE4, 0xE4), kSky.darker(110), QColor(0xFF, 0xD9, 0xA8)};
    const QColor ink[4] = {kBlue, QColor(0xA0, 0xA0, 0xA0), kDeep, kDeep};
    // The strip is four cells wide; with 40×30 cells the picture is 160×30 and cell i starts at x
    // 40·i.
    return Draw(w * 4, h, [&](QPainter& p, const QRectF&) {
        for (int i = 0; i < 4; ++i) {
            const QRectF cell(i * w, 0, w, h);
            p.fillRect(cell, back[i]);
            // The symbol square is the cell's shorter side less 4, centred, so it keeps a 2-pixel
            // margin: 26 pixels in a 40×30 cell, 18 in a 22×22 cell.
            const qreal side = std::min(w, h) - 4;
            symbol(p, QRectF(cell.center().x() - side / 2, cell.center().y() - side / 2, side, side), ink[i]);
        }
    });
}

// state must be 0 to 3; it picks the base colour, drawn lighter at the top and darker at the
// bottom.
QImage StartButton(int state) {
    const QColor top[4] = {QColor(0xC8, 0xC8, 0xC8), QColor(0xFF, 0xB0, 0x50), kAccent, kAccent.darker(125)};
    return Draw(140, 47, [&](QPainter& p, const QRectF& r) {
        QLinearGradient g(0, 0, 0, 47);
        g.setColorAt(0, top[state].lighter(115));
        g.setColorAt(1, top[state].darker(115));
        p.setPen(QPen(top[state].darker(150), 1.5));
        p.setBrush(g);
        // Inset by 1 pixel so the 1.5-pixel outline is not cut off at the canvas edge.
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 10, 10);
    });
}

QImage TabClose(int state) {
    const QColor back[4] = {QColor(0xC0, 0x40, 0x40), QColor(0xB0, 0xB0, 0xB0), QColor(0xE0, 0x50, 0x50),
                            QColor(0x90, 0x20, 0x20)};
    return Draw(17, 16, [&](QPainter& p, const QRectF&) {
        p.setPen(Qt::NoPen);
        p.setBrush(back[state]);
        // A 15×14 rounded square starting at (1,1) on the 17×16 canvas, with a white cross of two
        // round-capped strokes.
        p.drawRoundedRect(QRectF(1, 1, 15, 14), 3, 3);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(5.5, 4.5), QPointF(11.5, 11.5));
        p.drawLine(QPointF(11.5, 4.5), QPointF(5.5, 11.5));
    });
}

// The order matches the type index in GroupIcon and in the Files icons of MakeForms: 0 page, 1
// mountain, 2 film, 3 note, following the 0-FileX, 1-Image, 2-Video, 3-Audio names.
const std::function<void(QPainter&, const QRectF&, const QColor&)> kMedia[4] = {Page, Mountain, Film, Note};

QImage GroupIcon(int type, int w, int h) {
    return Draw(w, h, [&](QPainter& p, const QRectF& r) {
        // The symbol takes the largest square that fits, at the left and centred vertically: for
        // 48×60 a 48-pixel square 6 pixels down, for 24×30 a 24-pixel square 3 pixels down.
        const qreal side = std::min(r.width(), r.height());
        kMedia[type](p, QRectF(0, (h - side) / 2, side, side), kBlue);
    });
}

void MakeTheme() {
    Save(Ribbon(), "Common/Ribbon/Ribbon.png");
    Save(Gradient(443, 269, Qt::white, kSky, Qt::Vertical), "Common/imFond.png");
    Save(LeftPanel(330, 520), "Common/imScanConfig.png");
    Save(LeftPanel(166, 416), "Common/imLeftRef.png");
    Save(LeftPanel(140, 520), "Common/imXxxLeft.png");
    Save(Mode(true), "Common/ModeChecked.png");
    Save(Mode(false), "Common/ModeUnchecked.png");
    Save(GlyphStrip(40, 30, Mountain), "Common/SelectGP/Photos.bmp", "BMP");
    Save(GlyphStrip(40, 30, Film), "Common/SelectGP/Videos.bmp", "BMP");
    Save(GlyphStrip(40, 30, Note), "Common/SelectGP/Audios.bmp", "BMP");
    // Each name's number is the state index passed to StartButton, so file names and colours stay
    // paired.
    const char* start[4] = {"0-Disabled", "1-RollOver", "2-Default", "3-Down"};
    for (int i = 0; i < 4; ++i)
        Save(StartButton(i), QString("Common/Start/%1.png").arg(start[i]));
    const std::function<void(QPainter&, const QRectF&)> tabs[7] = {
        [](QPainter& p, const QRectF& r) { Folder(p, r, kAccent); },
        [](QPainter& p, const QRectF& r) { Grid(p, r, kBlue); },
        [](QPainter& p, const QRectF& r) { Gear(p, r, kAccent); },
        [](QPainter& p, const QRectF& r) { Letter(p, r, kAccent, "i"); },
        [](QPainter& p, const QRectF& r) { Letter(p, r, QColor(0x80, 0x80, 0x80), "D"); },
        [](QPainter& p, const QRectF& r) { Sliders(p, r, kBlue); },
        [](QPainter& p, const QRectF& r) { Checklist(p, r, kBlue); }};
    // The tab pictures are named by their index in tabs, 0.png to 6.png.
    for (int i = 0; i < 7; ++i)
        Save(Draw(24, 24, tabs[i]), QString("Common/MainTabs/%1.png").arg(i));

    // Names follow the order of TabClose's back colours: up, disabled, rollover, down.
    const char* close[4] = {"0-Up", "1-Disabled", "2-Rollover", "3-Down"};
    for (int i = 0; i < 4; ++i)
        Save(TabClose(i), QString("Scan/TabCloseButton/%1.png").arg(close[i]));
    const char* types[4] = {"0-FileX", "1-Image", "2-Video", "3-Audio"};
    for (int i = 0; i < 4; ++i) {
        Save(GroupIcon(i, 48, 60), QString("Scan/ilIconGP/Normal/%1.png").arg(types[i]));
        Save(GroupIcon(i, 24, 30), QString("Scan/ilIconGP/Small/%1.png").arg(types[i]));
    }
    // The 16-pixel cell icons reuse the symbols at their smallest size; Letter's glyph comes out 9
    // pixels tall here.
    Save(Draw(16, 16, [](QPainter& p, const QRectF& r) { Letter(p, r, QColor(0xC0, 0x20, 0x20), "!"); }),
         "Scan/IconCells/0-Anomaly.png");
    Save(Draw(16, 16, [](QPainter& p, const QRectF& r) { Letter(p, r, kBlue, "\u2197"); }),
         "Scan/IconCells/1-SymbolicLink.png");
    Save(Draw(16, 16, [](QPainter& p, const QRectF& r) { Letter(p, r, QColor(0x40, 0x90, 0x40), "="); }),
         "Scan/IconCells/Criteria.png");
    Save(Draw(16, 16, [](QPainter& p, const QRectF& r) { Folder(p, r, kAccent); }),
         "Scan/IconCells/Paths.png");
    // Pause and stop are built in place with the same signature as the other symbols, so
    // GlyphStrip can draw them in its four looks.
    const auto pause = [](QPainter& p, const QRectF& r, const QColor& c) {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRect(QRectF(r.left() + r.width() * 0.22, r.top() + r.height() * 0.15, r.width() * 0.18,
                          r.height() * 0.7));
        p.drawRect(QRectF(r.left() + r.width() * 0.6, r.top() + r.height() * 0.15, r.width() * 0.18,
                          r.height() * 0.7));
    };
    const auto stop = [](QPainter& p, const QRectF& r, const QColor& c) {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRect(r.adjusted(r.width() * 0.2, r.height() * 0.2, -r.width() * 0.2, -r.height() * 0.2));
    };
    Save(GlyphStrip(24, 22, pause), "Scan/PauseStop/Pause.bmp", "BMP");
    Save(GlyphStrip(24, 22, stop), "Scan/PauseStop/Stop.bmp", "BMP");
    Save(GlyphStrip(22, 22, Mountain), "Scan/ilFilterGP/FilterImage.bmp", "BMP");
    Save(GlyphStrip(22, 22, Film), "Scan/ilFilterGP/FiltersVideo.bmp", "BMP");
    Save(GlyphStrip(22, 22, Note), "Scan/ilFilterGP/FiltersAudio.bmp", "BMP");
    Save(GlyphStrip(22, 22, Checklist), "Scan/ilFilterGP/ShowSubGroups.bmp", "BMP");
    // The progress bar fill is a plain vertical gradient of the accent colour, lighter at the top.
    Save(Gradient(142, 14, kAccent.lighter(120), kAccent.darker(110), Qt::Vertical), "Scan/Progress.png");
}

// --- Form pictures --------------------------------------------------------------

void MakeForms() {
    const std::function<void(QPainter&, const QRectF&)> tips[6] = {
        [](QPainter& p, const QRectF& r) { Folder(p, r, kAccent); },
        [](QPainter& p, const QRectF& r) { Grid(p, r, kBlue); },
        [](QPainter& p, const QRectF& r) { Sliders(p, r, kBlue); },
        nullptr, // no tip number 3
        [](QPainter& p, const QRectF& r) { Checklist(p, r, kBlue); },
        [](QPainter& p, const QRectF& r) { Mountain(p, r, kBlue); }};
    // An empty std::function tests false, so index 3 is skipped and the other tips keep their
    // index as file name.
    for (int i = 0; i < 6; ++i)
        if (tips[i]) Save(Draw(120, 120, tips[i]), QString("Tips/%1.png").arg(i));
    Save(Draw(47, 47, [](QPainter& p, const QRectF& r) { Letter(p, r, kBlue, "i"); }), "IconTip.png");
    Save(Draw(47, 47,
              [](QPainter& p, const QRectF& r) {
                  QPainterPath triangle;
                  // Apex 3 pixels from the top, base 4 pixels above the bottom; the mark is
                  // shifted down 8 pixels into the triangle's wider lower part.
                  triangle.moveTo(r.center().x(), 3);
                  triangle.lineTo(r.right() - 3, r.bottom() - 4);
                  triangle.lineTo(3, r.bottom() - 4);
                  triangle.closeSubpath();
                  p.setPen(Qt::NoPen);
                  p.setBrush(QColor(0xF0, 0xB0, 0x20));
                  p.drawPath(triangle);
                  p.setPen(Qt::black);
                  p.setFont(Font(26, true));
                  p.drawText(r.adjusted(0, 8, 0, 0), Qt::AlignCenter, "!");
              }),
         "Warning.png");
    // Drawn from fractions of r, so the same logo serves both the 128 and the 256 pixel pictures;
    // the half-transparent second disc overlaps the accent disc.
    const TDraw logo = [](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(kDeep);
        p.drawRoundedRect(r.adjusted(2, 2, -2, -2), r.width() * 0.18, r.width() * 0.18);
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(r.width() * 0.42, r.height() * 0.5), r.width() * 0.2, r.width() * 0.2);
        p.setBrush(QColor(255, 255, 255, 200));
        p.drawEllipse(QPointF(r.width() * 0.6, r.height() * 0.5), r.width() * 0.2, r.width() * 0.2);
    };
    Save(Draw(128, 128, logo), "Logo.png");
    Save(Draw(256, 256, logo), "Corvina.png");
    Save(Draw(608, 32,
              [](QPainter& p, const QRectF& r) {
                  p.setPen(Qt::white);
                  p.setFont(Font(24, true));
                  // The name starts 8 pixels from the left and the smaller subtitle at 140, both
                  // centred vertically in the 32-pixel strip.
                  p.drawText(r.adjusted(8, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, "Corvina");
                  p.setFont(Font(14));
                  p.drawText(r.adjusted(140, 2, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                             "duplicate files, similar images, videos and sounds");
              }),
         "Title.png");
    for (int i = 0; i < 4; ++i) {
        // i is captured by value, so each icon keeps its own media symbol while the same drawer
        // gives the 64 and the 16 pixel sizes.
        const auto icon = [i](QPainter& p, const QRectF& r) { kMedia[i](p, r, kBlue); };
        Save(Draw(64, 64, icon), QString("Files/Large/%1.png").arg(i));
        Save(Draw(16, 16, icon), QString("Files/Small/%1.png").arg(i));
    }
}

} // namespace

int main(int argc, char** argv) {
    // Set before QGuiApplication is built, because the platform is chosen at construction;
    // offscreen lets the tool draw text without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The application object exists before the argument check, so the usage error comes after Qt
    // has started.
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_assets <theme folder> <pictures folder>\n");
        return 2;
    }
    OutRoot = QString::fromLocal8Bit(argv[1]);
    MakeTheme();
    OutRoot = QString::fromLocal8Bit(argv[2]);
    MakeForms();
    // Exit status 1 if any picture could not be written.
    return Failures == 0 ? 0 : 1;
}
