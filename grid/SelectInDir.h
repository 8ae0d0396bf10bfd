// TfSelectInDir: the modal dialog that asks the grid's folder commands for a
// folder, whether its sub-folders count and whether the files are added to
// the current selection.
//
// It opens with "and its sub-folders" ticked and "Add to current selection"
// not, and writes the caller's three variables only when Select is pressed
// (modal result 6); Cancel or the close box give 2 and write nothing. The path
// is a PathText (bytes that are no UTF-8 kept as lone surrogates), so a folder
// is found by its own bytes. Select stays disabled while the path is empty,
// relative or names no folder; whether it names one is asked off the window's
// thread (OffWindow.h) once the typing pauses, so that a path on a mount that
// stopped answering never holds the window: Select is enabled once the look
// at the text still shown says it is a folder (a look still waiting on a dead
// mount holds no later one). The "..." button opens the
// folder picker (PickFolder, replaceable for tests).
// It lives in grid/, beside the commands that use it. GUI thread only.
#pragma once

#include "grid/OffWindow.h"
#include "grid/ScanPageHost.h"
#include "platform/Messages.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace nsScan {

class TfSelectInDir : public QDialog, public TMessageTarget {
    Q_OBJECT
public:
    static constexpr int kModalSelect = 6;
    static constexpr int kModalCancel = 2;

    TfSelectInDir(QWidget* owner, const QString& prompt, bool& addToSelection, bool& includeSubDirs,
                  QString& path, const TGridTheme& theme);

    void bSelectClick();
    void bSelectDirClick();
    void reject() override;
    void Dispatch(TMessage& message) override;

    // (parent, caption, start folder) -> the picked folder, or "" when cancelled.
    std::function<QString(QWidget*, const QString&, const QString&)> PickFolder;

    QFrame* pTop;
    QLabel* lePathLabel;
    QLineEdit* lePath;
    QPushButton* bSelectDir;
    QCheckBox* cbIncludeSubDirs;
    QCheckBox* cbAddToCurrentSelection;
    QPushButton* bSelect;
    QPushButton* bCancel;

private:
    void UpdateSelectEnabled();
    void LookAtFolder(const QString& text);

    bool& AddToSelection;
    bool& IncludeSubDirs;
    QString& Path;
    QTimer* LookTimer; // the pause in typing before a look
    TOffWindowCall FolderLook;
};

} // namespace nsScan
