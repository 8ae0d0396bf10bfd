// Small widgets that show theme pictures: a panel's background picture and a
// push button that takes its look from an image list by its state.
#pragma once

#include "core/gui/Canvas.h"

#include <QLabel>

class QAbstractButton;
struct TColor;

// A background picture drawn from the top-left corner; where the label is taller
// (a maximised window), its last row goes on to the bottom, so that the
// background never stops short of it.
class TPictureLabel : public QLabel {
    Q_OBJECT
public:
    explicit TPictureLabel(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A picture behind the other children of its panel, as large as the panel.
class TBackdrop : public TPictureLabel {
    Q_OBJECT
public:
    explicit TBackdrop(QWidget* panel);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Paints picture 0 disabled, 1 under the mouse, 2 normally, 3 while pressed, with
// the button's caption on it; an index past the list leaves the button as the
// style draws it. The list must outlive the button or be unset.
class TButtonImages : public QObject {
    Q_OBJECT
public:
    explicit TButtonImages(QAbstractButton* button);
    void SetImages(const TImageList* list);
    // The index of the picture for the button's state now.
    int ImageIndex() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractButton* Button;
    const TImageList* Images = nullptr;
};

// A panel's own colour and its font's colour, through its palette.
void SetBackColor(QWidget* control, const TColor& color);
void SetFontColor(QWidget* control, const TColor& color);
