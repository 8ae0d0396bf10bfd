/*
 * Draws theme pictures on widgets. TPictureLabel paints its pixmap from the top-left and stretches
 * the last row down to fill extra height. TBackdrop watches its panel's resizes so that it stays
 * panel-sized and behind its siblings. TButtonImages takes over a button's painting, choosing a
 * picture by the button's state and drawing the caption on it. The two colour helpers write one
 * palette role each.
 */
#include "ui/themes/ThemeWidgets.h"

#include "ui/themes/ThemeData.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPainter>

TPictureLabel::TPictureLabel(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void TPictureLabel::paintEvent(QPaintEvent* event) {
    const QPixmap picture = pixmap();
    // With no pixmap the label paints as a plain QLabel, text included.
    if (picture.isNull()) return QLabel::paintEvent(event);
    QPainter painter(this);
    // Uses the logical size, so a 200x100 pixmap at device ratio 2 counts as 100x50 here.
    const QSize size = picture.deviceIndependentSize().toSize();
    painter.drawPixmap(0, 0, picture);
    // Example: label 80 tall, picture 50 tall; the source row at picture.height()-1 is stretched
    // over y 50 to 80.
    if (height() > size.height())
        painter.drawPixmap(QRect(0, size.height(), size.width(), height() - size.height()), picture,
                           QRect(0, picture.height() - 1, picture.width(), 1));
}

TBackdrop::TBackdrop(QWidget* panel) : TPictureLabel(panel) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    panel->installEventFilter(this);
    setGeometry(panel->rect());
    // Lowering after each geometry change keeps it under the panel's other children.
    lower();
}

bool TBackdrop::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        lower();
    }
    // Returning false lets the panel handle its resize as usual.
    return false;
}

TButtonImages::TButtonImages(QAbstractButton* button) : QObject(button), Button(button) {
    button->installEventFilter(this);
    // Needed so HoverEnter and HoverLeave arrive and pictures 1 and 2 can switch.
    button->setAttribute(Qt::WA_Hover);
}

void TButtonImages::SetImages(const TImageList* list) {
    Images = list;
    if (list) Button->setMinimumHeight(list->Height);
    Button->update();
}

int TButtonImages::ImageIndex() const {
    if (!Button->isEnabled()) return 0;
    // Disabled takes precedence over pressed, and pressed over hover.
    if (Button->isDown()) return 3;
    return Button->underMouse() ? 1 : 2;
}

bool TButtonImages::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) Button->update();
    if (event->type() != QEvent::Paint) return false;
    const int i = ImageIndex();
    // Returning false here lets the style paint the button.
    if (!Images || i >= Images->Count()) return false;
    QPainter painter(Button);
    const QPixmap& picture = Images->Images[i];
    const QRect area = Button->rect();
    painter.drawPixmap(area.center() - QPoint(picture.width() / 2, picture.height() / 2), picture);
    QFont font = Button->font();
    font.setBold(true);
    font.setPixelSize(20);
    painter.setFont(font);
    painter.setPen(Button->isEnabled() ? QColor(Qt::white) : QColor(0x80, 0x80, 0x80));
    const int shift = i == 3 ? 1 : 0;
    painter.drawText(area.translated(shift, shift), Qt::AlignCenter, Button->text());
    // Returning true stops the default painting over the picture.
    return true;
}

void SetBackColor(QWidget* control, const TColor& color) {
    QPalette palette = control->palette();
    palette.setColor(control->backgroundRole(), color.toQColor());
    control->setPalette(palette);
    // Without auto fill the background role is not painted.
    control->setAutoFillBackground(true);
}

void SetFontColor(QWidget* control, const TColor& color) {
    QPalette palette = control->palette();
    palette.setColor(control->foregroundRole(), color.toQColor());
    control->setPalette(palette);
}
