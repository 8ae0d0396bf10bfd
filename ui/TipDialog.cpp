/*
 * Builds a modeless advice window of fixed layout: a top panel with an icon and the text, an
 * optional picture across the panel's lower edge, an OK button, and two boxes shown only when
 * their targets were given. The constructor shows the window at once or through a one-shot timer.
 * Each show lays the text out and grows the window to fit (FormShow). Any way of closing runs
 * FormClose once to apply the boxes, and then the window deletes itself.
 */
#include "ui/TipDialog.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "platform/Folders.h"
#include "ui/DialogStyle.h"
#include "ui/themes/ThemePictures.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

UnicodeString TfTip::PicturesFolder;

namespace {

constexpr int kCaption = 105;
constexpr int kHideThisTip = 11906;
constexpr int kHideAllHints = 11908;
constexpr int kOk = 123;
constexpr int kPictureSize = 120;
constexpr int kTextRightMargin = 15;
constexpr int kTextBottomMargin = 20;

UnicodeString picturesFolder() {
    return TfTip::PicturesFolder.isEmpty() ? GetExecutableFolder() + "/Pictures" : TfTip::PicturesFolder;
}

// A picture of the forms; a missing or damaged file is one Warning and no picture.
QPixmap formPicture(const UnicodeString& relative, int line) {
    const UnicodeString path = picturesFolder() + "/" + relative;
    const QImage image = ReadThemeImage(path, "png");
    if (image.isNull() && Logs)
        Logs->Log("Tip", line, "TfTip", "Picture missing", llWarning, path, -1, false);
    return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

} // namespace

TfTip::TfTip(QWidget* owner, const UnicodeString& tipText, std::int32_t* tipCounter, QCheckBox* hintCheckBox,
             int iconIndex, int delayMs)
    : QDialog(owner), TipText(tipText), TipCounter(tipCounter), HintCheckBox(hintCheckBox) {
    setObjectName("fTip");
    // Closing by any path frees the window.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false); // above its owner only, as a dialog of it: not above other programs
    QFont font("DejaVu Sans");
    font.setPixelSize(11);
    setFont(font);
    resize(612, 159);

    pTop = new QWidget(this);
    pTop->setObjectName("pTop");
    pTop->setGeometry(0, 0, width(), 98);
    imIconTip = new QLabel(pTop);
    imIconTip->setObjectName("imIconTip");
    imIconTip->setGeometry(5, 5, 47, 47);
    imIconTip->setPixmap(formPicture("IconTip.png", 101));
    lInfo = new QLabel(pTop);
    lInfo->setObjectName("lInfo");
    lInfo->setWordWrap(true);
    lInfo->setTextFormat(Qt::PlainText);
    lInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont infoFont("Liberation Sans");
    infoFont.setPixelSize(12);
    lInfo->setFont(infoFont);
    lInfo->move(20, 37);
    // imTipUp is a child of pTop and is clipped by it; imTipDown is the dialog's child stacked
    // under pTop, so it shows only below the panel. Together they draw one picture across the
    // panel's edge.
    imTipUp = new QLabel(pTop);
    imTipUp->setObjectName("imTipUp");
    imTipUp->setGeometry(480, 8, kPictureSize, kPictureSize);
    imTipUp->hide();
    imTipDown = new QLabel(this);
    imTipDown->setObjectName("imTipDown");
    imTipDown->setGeometry(480, 7, kPictureSize, kPictureSize);
    imTipDown->hide();
    imTipDown->stackUnder(pTop);
    bOk = new QPushButton(this);
    bOk->setObjectName("bOk");
    bOk->setGeometry(16, 112, 97, 33);
    bOk->setDefault(true);
    cbDoNotShowThisTipAgain = new QCheckBox(this);
    cbDoNotShowThisTipAgain->setObjectName("cbDoNotShowThisTipAgain");
    cbDoNotShowThisTipAgain->setGeometry(127, 110, 367, 17);
    cbShowDoNotShowAnyHintAgain = new QCheckBox(this);
    cbShowDoNotShowAnyHintAgain->setObjectName("cbShowDoNotShowAnyHintAgain");
    cbShowDoNotShowAnyHintAgain->setGeometry(127, 131, 367, 17);
    tShow = new QTimer(this);
    tShow->setObjectName("tShow");
    tShow->setSingleShot(true);
    // With a delay, the window stays hidden until this timer fires; the timer is the dialog's
    // child, so it goes with the dialog.
    connect(tShow, &QTimer::timeout, this, [this] { show(); });
    connect(bOk, &QPushButton::clicked, this, [this] { close(); });

    ApplyDialogColours(this, pTop);
    // A picture that cannot be read leaves both labels hidden, and FormShow then gives the text
    // the full width.
    if (iconIndex != -1) {
        const QPixmap picture = formPicture("Tips/" + QString::number(iconIndex) + ".png", 100);
        if (!picture.isNull()) {
            imTipUp->setPixmap(picture);
            imTipDown->setPixmap(picture);
            imTipUp->show();
            imTipDown->show();
        }
    }
    cbDoNotShowThisTipAgain->setVisible(TipCounter != nullptr);
    cbShowDoNotShowAnyHintAgain->setVisible(HintCheckBox != nullptr);
    setWindowTitle(GetText(kCaption));
    cbDoNotShowThisTipAgain->setText(GetText(kHideThisTip));
    cbShowDoNotShowAnyHintAgain->setText(GetText(kHideAllHints));
    bOk->setText(GetText(kOk));
    if (delayMs != 0)
        tShow->start(delayMs);
    else
        show();
}

void TfTip::showEvent(QShowEvent* event) {
    FormShow();
    QDialog::showEvent(event);
}

void TfTip::FormShow() {
    // For example, with the picture at x 480 and the text at x 20, the text gets 480 - 15 - 20 =
    // 445 pixels; without the picture it gets 612 - 15 - 20 = 577.
    const int right = imTipUp->isHidden() ? width() : imTipUp->x();
    const int textWidth = right - kTextRightMargin - lInfo->x();
    // The language's line ends are "\r\n"; a label breaks on "\n" alone.
    lInfo->setText(QString(TipText).replace("\r\n", "\n"));
    lInfo->resize(textWidth, lInfo->heightForWidth(textWidth));
    // For example, text 55 pixels high at y 37 in the 98-pixel panel leaves a gap of 6, so d is
    // 14, and the panel, the button, both boxes and the window all move down or grow by 14. A
    // later show finds the gap at 20 and changes nothing.
    const int gap = pTop->height() - lInfo->y() - lInfo->height();
    if (gap < kTextBottomMargin) {
        const int d = kTextBottomMargin - gap;
        pTop->resize(pTop->width(), pTop->height() + d);
        bOk->move(bOk->x(), bOk->y() + d);
        // The two boxes keep their distance to the lower edge.
        for (QWidget* w : {static_cast<QWidget*>(cbDoNotShowThisTipAgain),
                           static_cast<QWidget*>(cbShowDoNotShowAnyHintAgain)})
            w->move(w->x(), w->y() + d);
        resize(width(), height() + d);
    }
    // Both copies of the picture are centred on the window's height, so in the 159-pixel window
    // they span 19 to 139, across the panel's edge at 98.
    const int top = (height() - imTipDown->height()) / 2;
    imTipDown->move(imTipDown->x(), top);
    imTipUp->move(imTipUp->x(), top);
}

void TfTip::FormClose() {
    // done and closeEvent can both run for one closing; Closed keeps the boxes from being applied
    // twice.
    if (Closed) return;
    Closed = true;
    if (TipCounter && cbDoNotShowThisTipAgain->isChecked()) *TipCounter = -1;
    // Only a request to hide them all changes the hint box; its own handler then runs.
    if (HintCheckBox && cbShowDoNotShowAnyHintAgain->isChecked()) HintCheckBox->setChecked(false);
}

void TfTip::closeEvent(QCloseEvent* event) {
    FormClose();
    QDialog::closeEvent(event);
}

void TfTip::done(int result) {
    FormClose();
    QDialog::done(result);
}
