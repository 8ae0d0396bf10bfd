// TfTip: a small advice window, modeless and above its owner window only, that
// frees itself when closed.
//
// It shows a text and, when asked, the tip's picture straddling the lower edge
// of its top panel. "Hide the tooltips" writes -1 into the tip's counter so the
// tip never shows again; "Hide all tooltips and advice" unticks the window's
// hint box. Leaving that box unticked changes nothing: a hint box the user
// unticked while the tip was open stays unticked. The window belongs to the
// main window, so it never outlives the hint box it points to. GUI thread only.
#pragma once

#include "platform/Types.h"

#include <QDialog>
#include <QPointer>

#include <cstdint>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

class TfTip : public QDialog {
    Q_OBJECT
public:
    // iconIndex -1: no picture. delayMs 0: shown at once; else that many milliseconds later.
    TfTip(QWidget* owner, const UnicodeString& tipText, std::int32_t* tipCounter, QCheckBox* hintCheckBox,
          int iconIndex, int delayMs);

    // Lays the text out and grows the panel so that 20 pixels stay below it.
    void FormShow();
    // Applies the two boxes; runs once, however the window is closed.
    void FormClose();

    // The folder of the forms' pictures; empty for "Pictures" beside the program. Tests point it elsewhere.
    static UnicodeString PicturesFolder;

    UnicodeString TipText;
    std::int32_t* TipCounter;
    QPointer<QCheckBox> HintCheckBox;

    QWidget* pTop;
    QLabel* imIconTip;
    QLabel* lInfo;
    QLabel* imTipUp;
    QLabel* imTipDown;
    QPushButton* bOk;
    QCheckBox* cbDoNotShowThisTipAgain;
    QCheckBox* cbShowDoNotShowAnyHintAgain;
    QTimer* tShow;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Escape and the close box end here as the OK button does.
    void done(int result) override;

private:
    bool Closed = false;
};
