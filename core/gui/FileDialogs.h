// The file and folder dialogs of the program, with the language table's words.
//
// Every one is Qt's own dialog (QFileDialog::DontUseNativeDialog): a dialog of
// the desktop (the GTK or KDE portal one) would show the desktop's words,
// whatever language the user chose here. Its buttons and labels take the
// table's texts; Qt's dialog names its accept button again while a save dialog
// points at a folder ("Open"), and that word is taken from the table too.
#pragma once

#include <QString>

#include <memory>

class QFileDialog;
class QWidget;

// Each dialog is titled caption: without one Qt's dialog titles itself in English.

// A folder chooser, made but not shown: only folders, the accept button "Select",
// the one type "Folders".
std::unique_ptr<QFileDialog> MakeFolderChooser(QWidget* parent, const QString& caption, const QString& start);
// The chosen folder, or "" when the user cancelled.
QString ChooseFolder(QWidget* parent, const QString& caption, const QString& start = {});

// A save dialog for a new file, made but not shown: filter as QFileDialog takes
// it, suffix added to a name given without one.
std::unique_ptr<QFileDialog> MakeSaveFileDialog(QWidget* parent, const QString& caption,
                                                const QString& filter, const QString& suffix);
// The chosen file, or "" when the user cancelled.
QString ChooseSaveFile(QWidget* parent, const QString& caption, const QString& filter, const QString& suffix);
