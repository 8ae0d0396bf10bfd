// Two small dialogs of the result grid's file commands, coloured by the grid's theme.
//
// TfRename1Item renames one file in its own folder (renameat2 with
// RENAME_NOREPLACE through the folder's descriptor, so an existing name fails)
// and then gives its scan item the new name, and the change time the rename
// left while the contents are the ones the item lists. Only the file the item
// lists is renamed, under the grid's rules: found again through its folder's
// real path as the scan saw it or as Corvina's own steps left it (device,
// inode, size and times), and one the runner may write and owns (or either,
// with "Ignore read-only attribute"); a file that took the name between that
// check and the rename is put back where it was and the rename refused. A name that is empty, ".", "..", or
// holds "/" or NUL is refused with a message naming it and the dialog stays open; a failed or refused rename
// shows text 11560 with the reason in the user's language (the usual errors of rename(2) by reasons of the
// language table, logged with their errno) and closes with its own result.
// The dialog renames off the window's thread (OffWindow.h): a folder on a
// mount that stopped answering never holds the window. While the rename is
// under way Rename and the name are disabled; the item takes the new name when
// the answer comes, on the window's thread. Cancel (or Escape) still closes the
// dialog: a rename that ends after that, like one whose dialog went with its
// grid, is dropped, so the item keeps the name the scan listed, and later
// commands find that file gone and refuse it.
//
// TfYesNoRepeat asks about one file: Yes, No or Abort (worded "Stop"), and "Do
// not ask again", whose tick goes to the caller's flag whichever button closes
// it; its words come from the language table.
#pragma once

#include "core/fileops/FileOps.h"
#include "grid/OffWindow.h"
#include "grid/ScanPageHost.h"
#include "platform/Messages.h"
#include "platform/Types.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace nsScan {

struct TItemFile;

// rrRefused: not the file the item lists, or one the grid's rules keep.
enum TRenameResult : int { rrRenamed = 0, rrBadName = 1, rrExists = 2, rrFailed = 3, rrRefused = 4 };

// What a rename did, and what the item takes from it.
struct TRenameOutcome {
    TRenameResult Result = rrFailed;
    UnicodeString Reason;
    QByteArray NameBytes;
    UnicodeString Name;
    bool TakeIdentity = false; // the contents are the ones listed: the item takes the identity left
    TFileIdentity Identity;
};

// Renames the file listed at path with that identity to name in its folder. Any thread.
TRenameOutcome RenameListedFile(const QByteArray& path, const TFileIdentity& identity,
                                const UnicodeString& name, bool ignoreReadOnly);
// The item takes the new name once renamed (GUI thread).
void ApplyRename(TItemFile& file, const TRenameOutcome& outcome);
// Renames the item's file to name in its folder; on success the item takes the name.
// ignoreReadOnly: the grid's "Ignore read-only attribute".
TRenameResult RenameItemFile(TItemFile& file, const UnicodeString& name, bool ignoreReadOnly,
                             UnicodeString* reason = nullptr);
// True for a name a file may take in a folder.
bool IsValidFileName(const UnicodeString& name);

class TfRename1Item : public QDialog, public TMessageTarget {
    Q_OBJECT
public:
    // The results: Rename closes with 1 after a rename, with 3 after a failed one; Cancel gives 2.
    static constexpr int kRenamed = 1;
    static constexpr int kCancelled = 2;
    static constexpr int kRenameFailed = 3;

    TfRename1Item(QWidget* owner, const TGridTheme& theme);

    void bRenameClick();
    void Dispatch(TMessage& message) override;
    // True while the rename is under way on its worker.
    bool Renaming() const { return Busy; }

    // Set by the opener before the dialog is shown.
    TItemFile* ScanItem = nullptr;
    bool IgnoreReadOnly = false;

    QWidget* pTop;
    QLabel* lFilename;
    QLineEdit* eFilename;
    QPushButton* bRename;
    QPushButton* bCancel;

private:
    void Renamed(const TRenameOutcome& outcome);

    bool Busy = false;
    TOffWindowCall RenameCall;
};

class TfYesNoRepeat : public QDialog {
    Q_OBJECT
public:
    static constexpr int kYes = 6;
    static constexpr int kNo = 7;
    static constexpr int kAbort = 3;

    TfYesNoRepeat(QWidget* owner, const TGridTheme& theme);

    void bYesClick();
    void bNoClick();

    // The caller's "don't ask again" flag; may stay null.
    bool* NoMoreQuestion = nullptr;

    QWidget* pTop;
    QLabel* iWarning;
    QLabel* lMsg;
    QLabel* lFileName;
    QLineEdit* leFileName;
    QPushButton* bYes;
    QPushButton* bNo;
    QPushButton* bAbort;
    QCheckBox* cbNoMoreQuestion;

private:
    void Answer(int result);
};

} // namespace nsScan
