#include "core/gui/Controls.h"

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QMetaProperty>
#include <QPixmap>
#include <QWidget>

#include <cstring>

namespace {

// A picture property left empty is at its default.
bool IsEmptyPicture(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::QPixmap:
        return value.value<QPixmap>().isNull();
    case QMetaType::QIcon:
        return value.value<QIcon>().isNull();
    case QMetaType::QImage:
        return value.value<QImage>().isNull();
    default:
        return false;
    }
}

} // namespace

void LockRedraw(QWidget* control) {
    control->setUpdatesEnabled(false);
}

void UnlockRedraw(QWidget* control) {
    control->setUpdatesEnabled(true);
    control->update();
    for (QWidget* child : control->findChildren<QWidget*>())
        child->update();
}

QPoint GetControlFormPos(const QWidget* control) {
    QPoint pos;
    do {
        pos += control->pos();
        control = control->parentWidget();
    } while (control && !control->isWindow()); // a window's parent, if any, is only its owner
    return pos;
}

QPoint GetMousePosIn(const QWidget* control) {
    return control->mapFromGlobal(QCursor::pos());
}

QPoint GetMousePosInMainForm() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(window)) return window->mapFromGlobal(QCursor::pos());
    return QCursor::pos();
}

void CloneComponent(QObject* target, const QObject* source) {
    const QMetaObject* meta = source->metaObject();
    const auto* sourceWidget = qobject_cast<const QWidget*>(source);
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const char* name = property.name();
        if (!property.isStored() || !property.isWritable() || std::strcmp(name, "objectName") == 0 ||
            std::strcmp(name, "visible") == 0)
            continue;
        // Inherited from the parent unless set: not written, as a stream leaves defaults out.
        if (sourceWidget && std::strcmp(name, "font") == 0 && !sourceWidget->testAttribute(Qt::WA_SetFont))
            continue;
        if (sourceWidget && std::strcmp(name, "palette") == 0 &&
            !sourceWidget->testAttribute(Qt::WA_SetPalette))
            continue;
        const int targetIndex = target->metaObject()->indexOfProperty(name);
        if (targetIndex < 0 || !target->metaObject()->property(targetIndex).isWritable()) continue;
        const QVariant value = property.read(source);
        if (IsEmptyPicture(value)) continue; // writing it would clear a label's text
        target->setProperty(name, value);
    }
    // Only an explicit hide is carried over: showing a widget that has no parent yet would open a window.
    auto* targetWidget = qobject_cast<QWidget*>(target);
    if (sourceWidget && targetWidget && sourceWidget->testAttribute(Qt::WA_WState_ExplicitShowHide) &&
        sourceWidget->testAttribute(Qt::WA_WState_Hidden))
        targetWidget->hide();
}
