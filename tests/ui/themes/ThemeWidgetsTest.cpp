// The theme's background pictures in a panel taller than the picture (a
// maximised window): the picture starts at the top and its last row goes on to
// the bottom, so that the background never stops short.
#include "ui/themes/ThemeWidgets.h"

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

TEST(ThemeWidgets, ABackgroundPictureGoesOnToTheBottomOfATallerPanel) {
    // Red, its last row blue.
    QImage picture(20, 10, QImage::Format_RGB32);
    picture.fill(Qt::red);
    for (int x = 0; x < picture.width(); ++x)
        picture.setPixel(x, picture.height() - 1, qRgb(0, 0, 255));
    const struct {
        const char* name;
        std::function<QLabel*(QWidget* panel)> make;
    } cases[] = {
        {"a picture label", [](QWidget* panel) { return new TPictureLabel(panel); }},
        {"a panel's backdrop", [](QWidget* panel) { return new TBackdrop(panel); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget panel;
        panel.resize(20, 80);
        QLabel* label = c.make(&panel);
        label->setPixmap(QPixmap::fromImage(picture));
        label->setGeometry(panel.rect());
        const QImage shown = label->grab().toImage();
        ASSERT_EQ(shown.height(), 80);
        const auto colour = [&](int y) { return shown.pixelColor(5, y).name().toStdString(); };
        EXPECT_EQ(colour(0), "#ff0000") << "the picture starts at the top";
        EXPECT_EQ(colour(8), "#ff0000");
        for (const int y : {9, 40, 79})
            EXPECT_EQ(colour(y), "#0000ff") << y;
    }
}

} // namespace
