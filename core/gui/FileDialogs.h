// The file and folder dialogs of the program, with the language table's words.
//
// One small dialog of our own serves both: a folder to look in, its folders (and,
// for a save dialog, its files of the chosen type), a name field and the two
// buttons. A dialog of the desktop would show the desktop's words, whatever
// language the user chose here; Qt's own widget dialog looks at the disk on the
// window's thread (every key typed in its name field, its model's folders), so a
// mount whose server stopped answering froze the window. Here every look at the
// disk (a folder's listing, whether a typed name is a folder, whether the chosen
// name holds an entry) runs on a worker with a bound (TBoundedReads): the window waits for
// a listing only a moment, a folder that answers later fills the list then, and
// one that never answers leaves the list empty, logged once; Cancel goes at once
// and drops what comes after. Hidden entries are not shown. A new folder is made
// on such a worker as well (mkdirat, the default mode): never over a name that
// exists, shown and selected once it is made. One made only after the dialog
// closed (and not chosen) is removed again while it is still the folder made,
// ours, unchanged and empty. A save asks before replacing any
// entry at its name, looked at as it is: a symbolic link is named as a link,
// since the file takes the link's place and never its target's.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QCompleter;
class QDialogButtonBox;
class QLineEdit;
class QListView;
class QPushButton;
class QStandardItemModel;
class QStringListModel;
class QToolButton;

// The small input that asks for the name of a new folder. Its Create button only
// calls OnCreate, which closes it or not: a name refused leaves it open to mend.
class TNewFolderInput : public QDialog {
public:
    explicit TNewFolderInput(QWidget* parent);
    QString Name() const;
    // Selects the name, to mend it.
    void SelectName();
    // Shows the input with name in it, selected.
    void Ask(const QString& name);

    std::function<void()> OnCreate;

private:
    QLineEdit* NameEdit;
};

class TFileChooser : public QDialog {
public:
    enum class TMode { Folder, SaveFile };

    // caption titles the dialog; start: the folder shown first (the last folder a dialog was
    // confirmed in, else the working folder, when empty or when it does not list).
    TFileChooser(QWidget* parent, TMode mode, const QString& caption, const QString& start);
    ~TFileChooser() override;

    // A save dialog's types as QFileDialog takes them ("CSV (*.csv)"), and the suffix added to a name
    // given without one.
    void SetNameFilter(const QString& filter, const QString& suffix);
    // The chosen folder or file once the dialog was confirmed.
    QString Chosen() const { return ChosenPath; }
    // The folder shown.
    QString Folder() const { return CurrentFolder; }
    // The names listed, folders first.
    QStringList ListedNames() const;

    void accept() override;
    void done(int result) override;

    // What the workers read (defined where they are made).
    struct TListing;
    struct TLook;
    struct TMade;
    struct TMaking;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetFolder(const QString& folder, QStringList fallbacks = {});
    void Fill(const std::shared_ptr<const TListing>& listing);
    void AddResolved(const std::shared_ptr<const TListing>& resolved);
    void ShowEntries();
    void LookAtName();
    void Looked(const QString& path, const std::shared_ptr<const TLook>& look);
    void Confirm(const QString& path, const std::shared_ptr<const TLook>& look);
    void UpdateAcceptWord();
    QString PathOf(const QString& text) const;
    bool ListedFolder(const QString& name) const;
    void EntryActivated(int row);
    void EntryCurrent(int row);
    void AskNewFolder();
    void MakeNewFolder();
    void Made(const QString& madeIn, const QString& name, const std::shared_ptr<const TMade>& made,
              bool inputWaits);
    bool Listed(const QString& name) const;
    void DropMaking(const QString& chosen);

    TMode Mode;
    QString CurrentFolder;
    QString Suffix;
    QStringList Patterns; // wildcards of the chosen type; files shown when one matches
    QString ChosenPath;
    std::uint64_t Generation = 0; // of the folder shown: a listing of an earlier one is dropped
    // What the folder holds, as listed: name and whether a folder.
    std::vector<std::pair<QString, bool>> Entries;
    // The last look at a typed name: its path and whether it is a folder.
    QString LookedPath;
    bool LookedFolder = false;
    bool ConfirmPending = false; // the accept button waits for its look
    bool Closed = false;         // an answer that comes after is dropped
    QString ConfirmPath;
    // The folders made in the folder shown: a listing read before they were made still shows them.
    QStringList MadeHere;
    // The new folders asked: one made after the dialog closed without showing it goes again.
    std::vector<std::shared_ptr<TMaking>> Making;

    QComboBox* LookIn;
    QToolButton* ToParent;
    QToolButton* NewFolderButton;
    TNewFolderInput* NewFolderInput = nullptr;
    QListView* List;
    QStandardItemModel* Model;
    QLineEdit* NameEdit;
    QComboBox* Types;
    QDialogButtonBox* Buttons;
    QPushButton* AcceptButton;
    QCompleter* Completer;
    QStringListModel* CompleterNames;
    class QTimer* LookTimer;
};

// A folder chooser, made but not shown: only folders, the accept button "Select",
// the one type "Folders".
std::unique_ptr<TFileChooser> MakeFolderChooser(QWidget* parent, const QString& caption,
                                                const QString& start);
// The chosen folder, or "" when the user cancelled.
QString ChooseFolder(QWidget* parent, const QString& caption, const QString& start = {});

// A save dialog for a new file, made but not shown: filter as QFileDialog takes
// it, suffix added to a name given without one.
std::unique_ptr<TFileChooser> MakeSaveFileDialog(QWidget* parent, const QString& caption,
                                                 const QString& filter, const QString& suffix);
// The chosen file, or "" when the user cancelled.
QString ChooseSaveFile(QWidget* parent, const QString& caption, const QString& filter, const QString& suffix);

// The dialogs' looks at the disk still waiting on their workers.
int RunningChooserReads();
