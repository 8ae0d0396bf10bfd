/*
 * Paints the main page control's tabs from the theme. The tab bar subclass sizes each tab from its
 * caption and replaces Qt's drawing with DrawMainTab, which fills the tab, writes the caption and
 * places picture i of ThemeData.ilMainTabs at points from MainTabLayout.
 */
#include "ui/themes/MainTabs.h"

#include "ui/themes/ThemeData.h"

#include <QFontMetrics>
#include <QPainter>

#include <optional>

namespace {
const int kTabHeight = 40;
const int kCaptionLeft = 32;
const int kPictureLeft = 2;
const int kCaptionPixelSize = 16;

QFont TabFont() {
    QFont font("DejaVu Sans");
    font.setPixelSize(kCaptionPixelSize);
    return font;
}
} // namespace

// Centres by integer halves: for a 40 pixel tab, h = 16 and a 24 pixel picture, the caption's top
// is 12 - 1 = 11 below the tab's top and the picture's top is 8 below it.
TMainTabLayout MainTabLayout(const QRect& tab, int h, int pictureHeight) {
    const int height = tab.height(); // bottom edge minus top edge
    return {QPoint(tab.left() + kCaptionLeft, tab.top() + (height - h) / 2 - 1),
            QPoint(tab.left() + kPictureLeft, tab.top() + (height - pictureHeight) / 2)};
}

void DrawMainTab(QPainter& painter, const QRect& tab, const QString& caption, const TImageList& pictures,
                 int imageIndex, bool selected, int h) {
    const TThemeData& theme = ThemeData;
    painter.fillRect(tab, (selected ? theme.ColorTabSelectedBack : theme.ColorTabNotSelectedBack).toQColor());
    const TMainTabLayout at = MainTabLayout(tab, h, pictures.Height);
    painter.setFont(TabFont());
    painter.setPen((selected ? theme.ColorTabSelectedFont : theme.ColorTabNotSelectedFont).toQColor());
    const QFontMetrics metrics(painter.font());
    // drawText takes the baseline, so the ascent is added to the caption's top-left point.
    painter.drawText(at.Caption.x(), at.Caption.y() + metrics.ascent(), caption);
    if (imageIndex >= 0 && imageIndex < pictures.Count())
        painter.drawPixmap(at.Picture, pictures.Images[imageIndex]);
}

int MainTabTextHeight(const QFont& windowFont) {
    // Measured on the first call only; later calls return that number even when given another
    // font.
    static std::optional<int> measured;
    if (!measured) measured = QFontMetrics(windowFont).height();
    return *measured;
}

TThemeTabBar::TThemeTabBar(QWidget* parent) : QTabBar(parent) {
    setFont(TabFont());
    setDrawBase(false);
    setExpanding(false);
}

QSize TThemeTabBar::tabSizeHint(int index) const {
    const QFontMetrics metrics(TabFont());
    // A 100 pixel caption gives a tab of 32 + 100 + 12 = 144 by 40 pixels.
    return {kCaptionLeft + metrics.horizontalAdvance(tabText(index)) + 12, kTabHeight};
}

void TThemeTabBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int h = MainTabTextHeight(window()->font());
    for (int i = 0; i < count(); ++i) {
        if (!isTabVisible(i)) continue;
        DrawMainTab(painter, tabRect(i), tabText(i), ThemeData.ilMainTabs, i, i == currentIndex(), h);
    }
}

TThemeTabWidget::TThemeTabWidget(QWidget* parent) : QTabWidget(parent) {
    setTabBar(new TThemeTabBar(this));
}
