// The small dialogs' two colours from the current theme: the top panel and the strip below it.
#pragma once

#include "ui/themes/ThemeData.h"

#include <QPalette>
#include <QWidget>

inline void ApplyDialogColours(QWidget* form, QWidget* top) {
    auto paint = [](QWidget* w, const QColor& c) {
        QPalette p = w->palette();
        p.setColor(QPalette::Window, c);
        w->setPalette(p);
        w->setAutoFillBackground(true);
    };
    paint(form, ThemeData.ColorMsgBoxBottomBack.toQColor());
    paint(top, ThemeData.ColorMsgBoxTopBack.toQColor());
}
