#include "ui/themes/ThemeWidgets.h"

#include "ui/themes/ThemeData.h"

#include <QAbstractButton>
#include <QEvent>

TBackdrop::TBackdrop(QWidget* panel) : QLabel(panel) {
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    panel->installEventFilter(this);
    setGeometry(panel->rect());
    lower();
}

bool TBackdrop::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        lower();
    }
    return false;
}

TButtonImages::TButtonImages(QAbstractButton* button) : QObject(button), Button(button) {
    button->installEventFilter(this);
    button->setAttribute(Qt::WA_Hover);
}

void TButtonImages::SetImages(const TImageList* list) {
    Images = list;
    if (list) Button->setIconSize(QSize(list->Width, list->Height));
    Refresh();
}

int TButtonImages::ImageIndex() const {
    if (!Button->isEnabled()) return 0;
    if (Button->isDown()) return 3;
    return Button->underMouse() ? 1 : 2;
}

bool TButtonImages::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::EnabledChange:
        case QEvent::HoverEnter:
        case QEvent::HoverLeave:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            // After the button has taken the event, so that its down state is current.
            QMetaObject::invokeMethod(this, [this] { Refresh(); }, Qt::QueuedConnection);
            break;
        default: break;
    }
    return false;
}

void TButtonImages::Refresh() {
    const int i = ImageIndex();
    QIcon icon;
    if (Images && i < Images->Count()) {
        // The theme draws the disabled look itself: no greying on top.
        icon.addPixmap(Images->Images[i], QIcon::Normal);
        icon.addPixmap(Images->Images[i], QIcon::Disabled);
    }
    Button->setIcon(icon);
}

void SetBackColor(QWidget* control, const TColor& color) {
    QPalette palette = control->palette();
    palette.setColor(control->backgroundRole(), color.toQColor());
    control->setPalette(palette);
    control->setAutoFillBackground(true);
}

void SetFontColor(QWidget* control, const TColor& color) {
    QPalette palette = control->palette();
    palette.setColor(control->foregroundRole(), color.toQColor());
    control->setPalette(palette);
}
