/*
 * Builds and shows modal Qt message boxes from Windows-style flags. MakeQtMessageBox maps the
 * flags' icon and button bits to Qt icons and standard buttons, relabels those buttons from the
 * language table, and returns the box unshown. QtMessageBox picks a parent with BoxParent, runs
 * the box modally and turns the clicked button back into an ID code.
 */
#include "ui/MessageBoxQt.h"

#include "core/Lang.h"
#include "core/TextIds.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

std::unique_ptr<QMessageBox> MakeQtMessageBox(const UnicodeString& text, const UnicodeString& caption,
                                              unsigned flags, QWidget* parent) {
    auto made = std::make_unique<QMessageBox>(parent);
    QMessageBox& box = *made;
    box.setText(text);
    box.setWindowTitle(caption);
    // The icon comes from the bits under mask 0xF0; a value matching no case leaves the box
    // without an icon.
    switch (flags & 0xF0) {
    case MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    QMessageBox::StandardButtons buttons;
    // The low four bits choose the buttons; any other value, 0 included, gives OK alone.
    switch (flags & 0xF) {
    case MB_OKCANCEL:
        buttons = QMessageBox::Ok | QMessageBox::Cancel;
        break;
    case MB_YESNOCANCEL:
        buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        break;
    case MB_YESNO:
        buttons = QMessageBox::Yes | QMessageBox::No;
        break;
    default:
        buttons = QMessageBox::Ok;
        break;
    }
    box.setStandardButtons(buttons);
    // Buttons absent from the box are skipped because button() returns null for them; a button
    // whose table word is empty keeps Qt's own label.
    for (const auto& [button, id] : {std::pair{QMessageBox::Yes, TextId::kButtonYes},
                                     {QMessageBox::No, TextId::kButtonNo},
                                     {QMessageBox::Ok, TextId::kButtonOk},
                                     {QMessageBox::Cancel, TextId::kButtonCancel}})
        if (QAbstractButton* b = box.button(button))
            if (const QString word = GetText(id); !word.isEmpty()) b->setText(word);
    // The second entry of box.buttons() becomes the default; with a single button the flag has no
    // effect.
    if (flags & MB_DEFBUTTON2) {
        const auto list = box.buttons();
        if (list.size() > 1) box.setDefaultButton(qobject_cast<QPushButton*>(list.at(1)));
    }
    return made;
}

namespace {

// The active window; the main window when none is active or the active one has just closed (a
// dialog whose outcome the box tells).
QWidget* BoxParent() {
    if (QWidget* active = QApplication::activeWindow(); active && active->isVisible()) return active;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(top) && top->isVisible()) return top;
    // With no visible main window the box is made without a parent.
    return nullptr;
}

} // namespace

int QtMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned flags) {
    const std::unique_ptr<QMessageBox> box = MakeQtMessageBox(text, caption, flags, BoxParent());
    switch (box->exec()) {
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    case QMessageBox::Cancel:
        return IDCANCEL;
    // Ok and any other result are reported as IDOK.
    default:
        return IDOK;
    }
}
