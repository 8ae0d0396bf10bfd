#include "core/gui/FileDialogs.h"

#include "core/Lang.h"
#include "core/TextIds.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>

namespace {

void SetLabel(QFileDialog& dialog, QFileDialog::DialogLabel label, int id) {
    const QString text = GetText(id);
    if (!text.isEmpty()) dialog.setLabelText(label, text);
}

// Qt's dialog turns a save dialog's accept button into its own "Open" while a folder is
// named, after every change of the name or of the current entry; these connections run
// after its own and give the button the table's word.
void KeepOpenWord(QFileDialog& dialog) {
    const QString save = dialog.labelText(QFileDialog::Accept);
    const QString open = GetText(TextId::kFilesOpen);
    auto* box = dialog.findChild<QDialogButtonBox*>();
    if (!box || open.isEmpty()) return;
    const auto fix = [box, save, open] {
        for (QAbstractButton* b : box->buttons())
            if (box->buttonRole(b) == QDialogButtonBox::AcceptRole && b->text() != save) b->setText(open);
    };
    for (auto* edit : dialog.findChildren<QLineEdit*>())
        QObject::connect(edit, &QLineEdit::textChanged, &dialog, fix);
    for (auto* view : dialog.findChildren<QAbstractItemView*>())
        if (view->selectionModel())
            QObject::connect(view->selectionModel(), &QItemSelectionModel::currentChanged, &dialog, fix);
}

std::unique_ptr<QFileDialog> MakeDialog(QWidget* parent, const QString& caption, const QString& start) {
    auto dialog = std::make_unique<QFileDialog>(parent, caption, start);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    return dialog;
}

// Last, once the modes are set: a change of mode makes the buttons again with Qt's words.
void SetWords(QFileDialog& dialog, int fileNameId, int acceptId) {
    SetLabel(dialog, QFileDialog::LookIn, TextId::kDialogLookIn);
    SetLabel(dialog, QFileDialog::FileName, fileNameId);
    SetLabel(dialog, QFileDialog::FileType, TextId::kDialogFileType);
    SetLabel(dialog, QFileDialog::Accept, acceptId);
    SetLabel(dialog, QFileDialog::Reject, TextId::kButtonCancel);
}

QString Chosen(QFileDialog& dialog) {
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
               ? dialog.selectedFiles().first()
               : QString();
}

} // namespace

std::unique_ptr<QFileDialog> MakeFolderChooser(QWidget* parent, const QString& caption,
                                               const QString& start) {
    auto dialog = MakeDialog(parent, caption, start);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    SetWords(*dialog, TextId::kDialogFolder, TextId::kSelectButton);
    // The one type Qt's dialog offers (its own "Directories"), found by the name it gives the list.
    if (auto* types = dialog->findChild<QComboBox*>("fileTypeCombo"); types && types->count() == 1)
        types->setItemText(0, GetText(TextId::kDialogFolders));
    return dialog;
}

QString ChooseFolder(QWidget* parent, const QString& caption, const QString& start) {
    return Chosen(*MakeFolderChooser(parent, caption, start));
}

std::unique_ptr<QFileDialog> MakeSaveFileDialog(QWidget* parent, const QString& caption,
                                                const QString& filter, const QString& suffix) {
    auto dialog = MakeDialog(parent, caption, QString());
    dialog->setNameFilter(filter);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(suffix);
    SetWords(*dialog, TextId::kDialogFileName, TextId::kDialogSave);
    KeepOpenWord(*dialog);
    return dialog;
}

QString ChooseSaveFile(QWidget* parent, const QString& caption, const QString& filter,
                       const QString& suffix) {
    return Chosen(*MakeSaveFileDialog(parent, caption, filter, suffix));
}
