/*
 * Checks how the main tabs are drawn: where MainTabLayout puts the caption and picture, which
 * colours and picture DrawMainTab uses, and how TThemeTabWidget paints each tab. The fixture sets
 * known tab colours in the global ThemeData and restores them after each test, so results can be
 * checked pixel by pixel. Draw renders one 120 by 40 tab onto a magenta canvas. TopOf finds the
 * first row where a colour appears, or where another colour does.
 */
#include "ui/themes/MainTabs.h"
#include "ui/themes/ThemeData.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

class MainTabs : public ::testing::Test {
public:
    // The colours are written as TColor values whose low byte is red, so 0x000080FF reads back as
    // QColor(0xFF, 0x80, 0x00) below. The copy of ThemeData is what TearDown puts back. The single
    // plain green picture lets a test find the picture by its colour.
    void SetUp() override {
        saved = ThemeData;
        ThemeData.ColorTabSelectedBack = TColor{0x000080FF};
        ThemeData.ColorTabSelectedFont = TColor{0x00FFFFFF};
        ThemeData.ColorTabNotSelectedBack = TColor{0x00F0E0D0};
        ThemeData.ColorTabNotSelectedFont = TColor{0x00000000};
        QPixmap picture(24, 24);
        picture.fill(Qt::green);
        pictures = {24, 24, {picture}};
    }
    void TearDown() override { ThemeData = saved; }
    QImage Draw(const QString& caption, int imageIndex, bool selected) {
        QImage image(120, 40, QImage::Format_RGB32);
        // Magenta marks any pixel that the tab drawing leaves untouched.
        image.fill(Qt::magenta);
        QPainter painter(&image);
        DrawMainTab(painter, QRect(0, 0, 120, 40), caption, pictures, imageIndex, selected, 16);
        return image;
    }
    // The first row that holds a pixel of the colour within the columns.
    static int TopOf(const QImage& image, QColor color, int fromX, int toX, bool equal) {
        // With equal false the result is the first row holding any pixel not of the colour, which
        // is how caption ink is found over a known back colour; -1 means no such row in the column
        // range.
        for (int y = 0; y < image.height(); ++y)
            for (int x = fromX; x < toX; ++x)
                if ((image.pixelColor(x, y) == color) == equal) return y;
        return -1;
    }
    TThemeData saved;
    TImageList pictures;
};

// Heights 16 and 15 must give the same points, so an odd measured height does not move the caption
// or picture by a pixel.
TEST_F(MainTabs, CaptionAndPictureAreCentredByTheMeasuredHeight) {
    for (int h : {16, 15}) {
        const TMainTabLayout at = MainTabLayout(QRect(10, 100, 120, 40), h, 24);
        EXPECT_EQ(at.Caption, QPoint(42, 111)) << h;
        EXPECT_EQ(at.Picture, QPoint(12, 108)) << h;
    }
    // Lower than the caption: the caption starts above the tab, truncated toward zero.
    EXPECT_EQ(MainTabLayout(QRect(0, 0, 50, 13), 16, 24).Caption.y(), -2);
}

// Column 100, row 2 lies in the tab's back to the right of the caption. The picture is looked for
// in columns 2 to 25 and the caption's ink from column 32, right of the picture.
TEST_F(MainTabs, OnlyTheSelectedTabHasTheSelectedColours) {
    const QImage selected = Draw("Search", 0, true);
    const QImage other = Draw("Search", 0, false);
    EXPECT_EQ(selected.pixelColor(100, 2), QColor(0xFF, 0x80, 0x00));
    EXPECT_EQ(other.pixelColor(100, 2), QColor(0xD0, 0xE0, 0xF0));
    // The picture from row 8, the caption's ink not above row 11.
    EXPECT_EQ(TopOf(selected, Qt::green, 2, 26, true), 8);
    // The ink is bounded to rows 11 to 19 rather than one row, because its exact top depends on
    // the font's glyphs.
    const int ink = TopOf(other, QColor(0xD0, 0xE0, 0xF0), 32, 120, false);
    EXPECT_GE(ink, 11);
    EXPECT_LT(ink, 20);
}

// Index 3 is past a one-picture list, so no green may appear, yet the caption is still drawn no
// higher than row 11.
TEST_F(MainTabs, IndexPastTheListDrawsTheCaptionAlone) {
    const QImage image = Draw("About", 3, false);
    EXPECT_EQ(TopOf(image, Qt::green, 0, 120, true), -1);
    EXPECT_GE(TopOf(image, QColor(0xD0, 0xE0, 0xF0), 32, 120, false), 11);
}

// The colours are sampled two pixels inside each tab's top right corner, away from the caption.
// The ASSERT on the 40 pixel height stops the test first, because those sample points assume tabs
// of that shape. Only index 1, the current tab, takes the selected colour.
TEST_F(MainTabs, TabBarPaintsEachTabInItsColour) {
    TThemeTabWidget tabs;
    tabs.addTab(new QWidget, "One");
    tabs.addTab(new QWidget, "Two");
    tabs.addTab(new QWidget, "Three");
    tabs.resize(400, 200);
    tabs.setCurrentIndex(1);
    tabs.show();
    QTabBar* bar = tabs.tabBar();
    const QImage image = bar->grab().toImage();
    ASSERT_EQ(bar->tabRect(0).height(), 40);
    const auto back = [&](int i) {
        const QRect r = bar->tabRect(i);
        return image.pixelColor(r.right() - 2, r.top() + 2);
    };
    EXPECT_EQ(back(0), QColor(0xD0, 0xE0, 0xF0));
    EXPECT_EQ(back(1), QColor(0xFF, 0x80, 0x00));
    EXPECT_EQ(back(2), QColor(0xD0, 0xE0, 0xF0));
}

} // namespace
