// The main page control's tabs, painted in the theme's tab colours with their
// pictures from ilMainTabs: each tab 40 pixels high, the caption at 32 pixels
// from its left edge, the picture at 2, both centred by the height of "H"
// measured once. GUI thread only.
#pragma once

#include "core/gui/Canvas.h"

#include <QPoint>
#include <QRect>
#include <QTabBar>
#include <QTabWidget>

class QPainter;

struct TMainTabLayout {
    QPoint Caption; // top-left corner of the caption
    QPoint Picture; // top-left corner of the picture
};
// Where the caption and the picture of a tab go, for a caption height h.
TMainTabLayout MainTabLayout(const QRect& tab, int h, int pictureHeight);

// Paints one tab: the fill, the caption, then picture imageIndex of the list when it has one.
void DrawMainTab(QPainter& painter, const QRect& tab, const QString& caption, const TImageList& pictures,
                 int imageIndex, bool selected, int h);

// The height of "H" in the main window's font, measured at the first call and kept.
int MainTabTextHeight(const QFont& windowFont);

class TThemeTabBar : public QTabBar {
    Q_OBJECT
public:
    explicit TThemeTabBar(QWidget* parent = nullptr);

protected:
    QSize tabSizeHint(int index) const override;
    void paintEvent(QPaintEvent* event) override;
};

// pcMain: a page control whose tab bar the theme paints; tab i shows picture i.
class TThemeTabWidget : public QTabWidget {
    Q_OBJECT
public:
    explicit TThemeTabWidget(QWidget* parent = nullptr);
};
