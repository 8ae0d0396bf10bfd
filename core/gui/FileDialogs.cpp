/*
 * A folder chooser and a save-file dialog whose every file system call runs on a worker of one
 * shared TBoundedReads, so that a folder on a volume that does not answer holds back only its own
 * read. Each read waits a short bound; an answer within it is used at once, and a later one comes
 * back through a callback that checks Generation, ConfirmPending or Closed before it is used.
 * Listing takes two steps: SetFolder lists names, then Fill resolves links and entries of unknown
 * type. Accepting takes the path accept, a look on a worker, Looked, Confirm and finally
 * QDialog::accept. Each new folder is tracked in a TMaking shared with its worker, so that one
 * made for a dialog that closed without showing or choosing it is removed again by exactly one
 * side.
 */
#include "core/gui/FileDialogs.h"

#include "core/BoundedReads.h"
#include "core/Lang.h"
#include "core/LibGen.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"

#include <QCollator>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each of these is passed as the line argument of one LogEntry call in this file.
constexpr int kLineSilentFolder = 4610;
constexpr int kLineNoThread = 4611;
constexpr int kLineSilentMake = 4612;
constexpr int kLineNotMade = 4613;
constexpr int kLineUndone = 4614;
constexpr int kLineKept = 4615;
// How long the window waits for a listing or a look: an ordinary local folder answers well within it.
constexpr int kWaitMs = 100;
// How long a listing has to answer before its folder is logged as one whose volume does not.
constexpr int kAnswerMs = 1000;
// The pause after a key in the name field before its name is looked at.
constexpr int kLookPauseMs = 150;
// Item data that marks a list row as a folder; EntryActivated and EntryCurrent read it back.
constexpr int kFolderRole = Qt::UserRole + 1;

// The folder the last confirmed dialog showed: where a dialog without a folder of its own starts.
QString& LastFolder() {
    // A function-local static, made on first use; only Confirm writes it, and the constructor
    // reads it as the second choice of where to start.
    static QString folder;
    return folder;
}

// Never freed: a worker held by a mount may answer while the program ends.
TBoundedReads& Reads() {
    // Key.mid(1) drops the one-letter kind prefix each caller puts on its key ("l", "r", "m" or
    // "s"), so the log shows only the path.
    static TBoundedReads* reads = new TBoundedReads(
        "FileDialogs", kAnswerMs, [](const TBoundedReads::TJob& job, const std::system_error& e) {
            LogEntry("FileDialogs", kLineNoThread, "ReadFolder", "Cannot start a thread.", llError,
                     job.Key.mid(1) + " " + QString::fromLocal8Bit(e.what()), e.code().value(), false);
        });
    return *reads;
}

TBoundedReads::TClock::time_point WaitEnd(int ms) {
    return TBoundedReads::TClock::now() + std::chrono::milliseconds(ms);
}

void SetLabel(QLabel* label, int id) {
    label->setText(GetText(id));
}

// Also matches "." and "..", so a listing never holds them.
bool Hidden(const char* name) {
    return name[0] == '.';
}

} // namespace

// A folder's entries as its listing gives them; links and entries of unknown type
// are looked at in a second read, so that a link into a mount that does not answer
// holds back only itself.
struct TFileChooser::TListing {
    // The errno of the open or fdopendir that failed; 0 when the folder was read.
    int Error = 0;
    std::vector<std::pair<QString, bool>> Entries; // name, whether a folder
    // Raw names kept as bytes, so that Resolve can pass them back to fstatat unchanged.
    std::vector<QByteArray> Unresolved;
};

// A new folder asked of a worker. Made after the dialog closed without showing it, it is
// removed again while it is still the empty folder made; under Lock.
struct TFileChooser::TMaking {
    // Guards Dropped, Made, Shown and Stat, which the worker and the GUI thread both read and
    // write.
    std::mutex Lock;
    QString FolderPath;
    bool Dropped = false; // the dialog closed before it showed the folder
    bool Made = false;
    bool Shown = false;
    struct stat Stat {}; // the folder as made
};

// What making a folder gave: 0 or the errno.
struct TFileChooser::TMade {
    int Error = 0;
    // The shared record, carried back so that Made can mark it Shown; RemoveMadeAt leaves it null.
    std::shared_ptr<TFileChooser::TMaking> Making;
};

// What a look at one path found.
struct TFileChooser::TLook {
    bool Exists = false;       // any entry, a dangling link included
    bool Link = false;         // the entry is a symbolic link
    bool Folder = false;       // links followed
    bool ParentFolder = false; // the folder that would hold it is one
};

namespace {

// The reads, on workers.
struct TChooserDisk {
    // On success fdopendir owns fd and closedir closes it; fd is closed by hand only when
    // fdopendir fails.
    static std::shared_ptr<void> List(const QByteArray& folder) {
        auto out = std::make_shared<TFileChooser::TListing>();
        const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            out->Error = errno;
            return out;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            out->Error = errno;
            ::close(fd);
            return out;
        }
        while (const dirent* e = ::readdir(dir)) {
            if (Hidden(e->d_name)) continue;
            // Some file systems report DT_UNKNOWN for everything; those names then all wait for
            // Resolve's fstatat.
            switch (e->d_type) {
            case DT_DIR:
                out->Entries.emplace_back(QFile::decodeName(e->d_name), true);
                break;
            case DT_REG:
                out->Entries.emplace_back(QFile::decodeName(e->d_name), false);
                break;
            case DT_LNK:
            case DT_UNKNOWN:
                out->Unresolved.emplace_back(e->d_name);
                break;
            default:
                break; // devices, pipes and sockets are nobody's choice here
            }
        }
        ::closedir(dir);
        return out;
    }
    // fstatat with flags 0 follows links, so a link to a folder is listed as a folder; a dangling
    // link, or a link to a device or pipe, adds nothing.
    static std::shared_ptr<void> Resolve(const QByteArray& folder, const std::vector<QByteArray>& names) {
        auto out = std::make_shared<TFileChooser::TListing>();
        const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            out->Error = errno;
            return out;
        }
        for (const QByteArray& name : names) {
            struct stat st {};
            if (::fstatat(fd, name.constData(), &st, 0) != 0) continue; // a broken link
            if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
                out->Entries.emplace_back(QFile::decodeName(name), S_ISDIR(st.st_mode));
        }
        ::close(fd);
        return out;
    }
    // Never over what exists: mkdirat fails on any entry of that name, a dangling link included.
    static std::shared_ptr<void> MakeFolder(const QByteArray& folder, const QByteArray& name,
                                            const std::shared_ptr<TFileChooser::TMaking>& making) {
        auto out = std::make_shared<TFileChooser::TMade>();
        out->Making = making;
        // O_PATH needs no read right on the folder: the descriptor only anchors mkdirat and
        // fstatat, so both work on the folder that was opened, whatever happens to its path
        // meanwhile.
        const int fd = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            out->Error = errno;
            return out;
        }
        if (::mkdirat(fd, name.constData(), 0777) != 0) { // the umask takes its part
            out->Error = errno;
            ::close(fd);
            return out;
        }
        struct stat st {};
        // The stat taken here, without following links, is the identity that RemoveMade later
        // checks against; Made stays false when nothing or something other than a folder is found.
        const bool seen =
            ::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        // Whichever side takes the lock second does the removal. If the worker is first, Made is
        // set, and DropMaking later removes the folder through RemoveMadeAt. If DropMaking is
        // first, Dropped is set and Made is still false, so the worker removes it here. Neither
        // side removes a folder that was not seen.
        bool dropped = false;
        {
            const std::lock_guard<std::mutex> guard(making->Lock);
            dropped = making->Dropped;
            making->Made = seen;
            making->Stat = st;
        }
        if (dropped && seen) RemoveMade(fd, name, st, making->FolderPath);
        ::close(fd);
        return out;
    }
    // The folder made goes again only while it is that folder, ours, and unchanged since (nothing was put
    // in it or taken out); rmdir then removes it only while it is empty.
    static void RemoveMade(int parent, const QByteArray& name, const struct stat& made, const QString& path) {
        struct stat now {};
        if (::fstatat(parent, name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
        // ctime changes whenever the inode does (an entry added or removed, a mode change), so a
        // folder that was used in any way no longer counts as the same.
        const bool same = S_ISDIR(now.st_mode) && now.st_dev == made.st_dev && now.st_ino == made.st_ino &&
                          now.st_uid == ::geteuid() && now.st_mtim.tv_sec == made.st_mtim.tv_sec &&
                          now.st_mtim.tv_nsec == made.st_mtim.tv_nsec &&
                          now.st_ctim.tv_sec == made.st_ctim.tv_sec &&
                          now.st_ctim.tv_nsec == made.st_ctim.tv_nsec;
        // AT_REMOVEDIR also fails unless the folder is empty.
        if (same && ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0) {
            LogEntry("FileDialogs", kLineUndone, "MakeFolder",
                     "The folder made after the dialog closed is removed again.", llInfo, path, -1, false);
            return;
        }
        // errno belongs to the failed unlinkat only when same held; otherwise the log gets -1 in
        // place of a code.
        const int error = same ? errno : 0;
        LogEntry("FileDialogs", kLineKept, "MakeFolder", "The folder made after the dialog closed is kept.",
                 llWarning, path, error != 0 ? error : -1, false);
    }
    // DropMaking's worker entry: it reopens the parent by path, because the descriptor MakeFolder
    // used is already closed.
    static std::shared_ptr<void> RemoveMadeAt(const QByteArray& folder, const QByteArray& name,
                                              const struct stat& made, const QString& path) {
        auto out = std::make_shared<TFileChooser::TMade>();
        const int fd = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            out->Error = errno;
            return out;
        }
        RemoveMade(fd, name, made, path);
        ::close(fd);
        return out;
    }
    // The entry at the name as it is, a link not followed; whether it is a folder to open, links followed.
    static std::shared_ptr<void> Look(const QByteArray& path) {
        auto out = std::make_shared<TFileChooser::TLook>();
        struct stat st {};
        if (::lstat(path.constData(), &st) == 0) {
            out->Exists = true;
            out->Link = S_ISLNK(st.st_mode);
            // The second stat follows the link; it overwrites st, which is not read again before
            // the parent check.
            out->Folder = S_ISDIR(st.st_mode) ||
                          (out->Link && ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode));
        } else if (errno != ENOENT) {
            out->Exists = true; // something is there that cannot be looked at: not a new file
        }
        const qsizetype slash = path.lastIndexOf('/');
        const QByteArray parent = slash <= 0 ? QByteArray("/") : path.left(slash);
        out->ParentFolder = ::stat(parent.constData(), &st) == 0 && S_ISDIR(st.st_mode);
        return out;
    }
};

// Logs once that the volume of path does not answer.
std::function<void()> TellSilent(int line, const char* function, const char* text, const QString& path) {
    // The lambda holds its own copy of path; it logs with ETIMEDOUT as the code.
    return [=] {
        LogEntry("FileDialogs", line, function, text, llWarning, path + " (the volume does not answer)",
                 ETIMEDOUT, false);
    };
}

// One read of key, answered now if it comes before the wait ends, else given to late while context lives;
// silent tells once that it is past its bound.
template <class T>
std::shared_ptr<const T>
ReadOffWindow(const QString& key, std::function<std::shared_ptr<void>()> work, int waitMs, QObject* context,
              std::function<void(const std::shared_ptr<const T>&)> late, std::function<void()> silent = {}) {
    // A single-job read. The returned pointer is null when no answer came before the wait ended,
    // and callers then rely on late alone.
    TBoundedReads::TJob job;
    job.Key = key;
    job.Work = [work = std::move(work)] { return TBoundedReads::TAnswer(work()); };
    // The answer given in place of work's: for a type with an Error field it carries EIO, while a
    // TLook comes back all false.
    job.Failed = [] {
        auto failed = std::make_shared<T>();
        if constexpr (requires { failed->Error; }) failed->Error = EIO;
        return TBoundedReads::TAnswer(std::move(failed));
    };
    job.Silent = std::move(silent);
    TBoundedReads::TLate tell = [late](size_t, const TBoundedReads::TAnswer& answer) {
        // The casts assume work returned a shared_ptr to a T, which each caller's lambda does.
        late(std::static_pointer_cast<const T>(answer));
    };
    const auto result = Reads().Read({job}, WaitEnd(waitMs), context, tell).front();
    return std::static_pointer_cast<const T>(result.Answer);
}

// The wildcards of a filter as QFileDialog takes it: "CSV (*.csv)", "HTML (*.html *.htm)".
QStringList PatternsOf(const QString& filter) {
    // "HTML (*.html *.htm)" gives "*.html *.htm", then ["*.html", "*.htm"]; a filter without a
    // closing parenthesis after an opening one is split whole on spaces.
    const qsizetype open = filter.lastIndexOf('('), close = filter.lastIndexOf(')');
    const QString inside = open >= 0 && close > open ? filter.mid(open + 1, close - open - 1) : filter;
    return inside.split(' ', Qt::SkipEmptyParts);
}

} // namespace

// A small name prompt used by TFileChooser; Create does not close it by itself, and OnCreate
// decides whether it closes.
TNewFolderInput::TNewFolderInput(QWidget* parent) : QDialog(parent) {
    setObjectName("newFolderInput");
    setWindowTitle(GetText(TextId::kDialogNewFolder));
    auto* label = new QLabel(GetText(TextId::kDialogNewFolderName), this);
    label->setObjectName("newFolderLabel");
    NameEdit = new QLineEdit(this);
    NameEdit->setObjectName("newFolderName");
    NameEdit->setMinimumWidth(300);
    label->setBuddy(NameEdit);
    auto* buttons = new QDialogButtonBox(this);
    auto* create = buttons->addButton(GetText(TextId::kDialogCreate), QDialogButtonBox::AcceptRole);
    create->setObjectName("newFolderCreate");
    create->setDefault(true);
    buttons->addButton(GetText(TextId::kButtonCancel), QDialogButtonBox::RejectRole);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(NameEdit);
    layout->addWidget(buttons);
    // Only OnCreate runs here, so a name that is refused leaves the prompt open.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (OnCreate) OnCreate();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QString TNewFolderInput::Name() const {
    return NameEdit->text();
}

void TNewFolderInput::SelectName() {
    NameEdit->setFocus();
    NameEdit->selectAll();
}

// open() shows the prompt window-modal without blocking; SelectName comes after it so that the
// focus lands in the shown field.
void TNewFolderInput::Ask(const QString& name) {
    NameEdit->setText(name);
    open();
    SelectName();
}

// Builds the widgets, wires their signals, then starts listing the first usable folder.
TFileChooser::TFileChooser(QWidget* parent, TMode mode, const QString& caption, const QString& start)
    : QDialog(parent), Mode(mode) {
    setWindowTitle(caption);
    auto* lookInLabel = new QLabel(this);
    lookInLabel->setObjectName("lookInLabel");
    SetLabel(lookInLabel, TextId::kDialogLookIn);
    LookIn = new QComboBox(this);
    LookIn->setObjectName("lookInCombo");
    LookIn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    ToParent = new QToolButton(this);
    ToParent->setObjectName("toParentButton");
    ToParent->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
    ToParent->setAutoRaise(true);
    NewFolderButton = new QToolButton(this);
    NewFolderButton->setObjectName("newFolderButton");
    NewFolderButton->setIcon(style()->standardIcon(QStyle::SP_FileDialogNewFolder));
    NewFolderButton->setText(GetText(TextId::kDialogNewFolder));
    NewFolderButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    NewFolderButton->setAutoRaise(true);
    List = new QListView(this);
    List->setObjectName("listView");
    List->setEditTriggers(QAbstractItemView::NoEditTriggers);
    List->setUniformItemSizes(true);
    Model = new QStandardItemModel(this);
    List->setModel(Model);
    // Lets eventFilter turn Return and Enter in the list into EntryActivated.
    List->installEventFilter(this);
    auto* nameLabel = new QLabel(this);
    nameLabel->setObjectName("fileNameLabel");
    SetLabel(nameLabel, mode == TMode::Folder ? TextId::kDialogFolder : TextId::kDialogFileName);
    NameEdit = new QLineEdit(this);
    NameEdit->setObjectName("fileNameEdit");
    nameLabel->setBuddy(NameEdit);
    auto* typeLabel = new QLabel(this);
    typeLabel->setObjectName("fileTypeLabel");
    SetLabel(typeLabel, TextId::kDialogFileType);
    Types = new QComboBox(this);
    Types->setObjectName("fileTypeCombo");
    // A folder chooser has no filter, only this one line.
    if (mode == TMode::Folder) Types->addItem(GetText(TextId::kDialogFolders));
    Buttons = new QDialogButtonBox(Qt::Vertical, this);
    Buttons->setObjectName("buttonBox");
    AcceptButton =
        Buttons->addButton(GetText(mode == TMode::Folder ? TextId::kSelectButton : TextId::kDialogSave),
                           QDialogButtonBox::AcceptRole);
    AcceptButton->setDefault(true);
    Buttons->addButton(GetText(TextId::kButtonCancel), QDialogButtonBox::RejectRole);
    CompleterNames = new QStringListModel(this);
    Completer = new QCompleter(CompleterNames, this);
    Completer->setCaseSensitivity(Qt::CaseSensitive);
    NameEdit->setCompleter(Completer);
    LookTimer = new QTimer(this);
    LookTimer->setSingleShot(true);
    // Every edit restarts the single-shot timer, so LookAtName runs once typing pauses for
    // kLookPauseMs.
    LookTimer->setInterval(kLookPauseMs);

    auto* grid = new QGridLayout(this);
    auto* lookInRow = new QHBoxLayout;
    lookInRow->addWidget(LookIn, 1);
    lookInRow->addWidget(ToParent);
    lookInRow->addWidget(NewFolderButton);
    grid->addWidget(lookInLabel, 0, 0);
    grid->addLayout(lookInRow, 0, 1, 1, 2);
    grid->addWidget(List, 1, 0, 1, 3);
    grid->addWidget(nameLabel, 2, 0);
    grid->addWidget(NameEdit, 2, 1);
    grid->addWidget(typeLabel, 3, 0);
    grid->addWidget(Types, 3, 1);
    grid->addWidget(Buttons, 2, 2, 2, 1);
    resize(620, 420);

    connect(Buttons, &QDialogButtonBox::accepted, this, &TFileChooser::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &TFileChooser::reject);
    // The parent of "/a" is "/", and the parent of "/a/b" is "/a".
    connect(ToParent, &QToolButton::clicked, this, [this] {
        const qsizetype slash = CurrentFolder.lastIndexOf('/');
        SetFolder(slash <= 0 ? QStringLiteral("/") : CurrentFolder.left(slash));
    });
    connect(NewFolderButton, &QToolButton::clicked, this, &TFileChooser::AskNewFolder);
    connect(LookIn, &QComboBox::activated, this,
            [this](int index) { SetFolder(LookIn->itemData(index).toString()); });
    connect(List, &QListView::doubleClicked, this,
            [this](const QModelIndex& index) { EntryActivated(index.row()); });
    connect(List->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& index) { EntryCurrent(index.row()); });
    connect(NameEdit, &QLineEdit::textChanged, this, [this] {
        LookTimer->start();
        UpdateAcceptWord();
    });
    connect(LookTimer, &QTimer::timeout, this, [this] { LookAtName(); });

    // Where the dialog starts: the folder asked for, else where the last confirmed one was, else the working
    // folder, the first that lists.
    QStringList starts;
    // Empty entries are skipped and duplicates are compared after cleanPath, so the same folder is
    // never tried twice.
    for (const QString& folder : {start, LastFolder(), QDir::currentPath()})
        if (!folder.isEmpty() && !starts.contains(QDir::cleanPath(folder))) starts << QDir::cleanPath(folder);
    const QString first = starts.takeFirst();
    // The others become fallbacks, tried in order when a listing fails.
    SetFolder(first, starts);
    UpdateAcceptWord();
}

TFileChooser::~TFileChooser() {
    // After done this finds Making already empty; otherwise every new folder not yet shown is
    // dropped.
    DropMaking({});
}

// The new folders not shown yet and not chosen are not wanted: each made already goes again on a worker,
// each still waiting goes once made.
void TFileChooser::DropMaking(const QString& chosen) {
    // A folder is kept when it is the chosen path or holds it: with "/a/new" made, choosing
    // "/a/new/x" keeps it, while the trailing "/" stops "/a/newer" from matching.
    for (const std::shared_ptr<TMaking>& making : Making) {
        if (!chosen.isEmpty() &&
            (chosen == making->FolderPath || chosen.startsWith(making->FolderPath + "/")))
            continue;
        struct stat made {};
        {
            const std::lock_guard<std::mutex> guard(making->Lock);
            // A folder already dropped, or one the dialog has shown, is left as it is; one not
            // made yet is only marked, and MakeFolder removes it once it is made.
            if (making->Dropped || making->Shown) continue;
            making->Dropped = true;
            if (!making->Made) continue;
            made = making->Stat;
        }
        const qsizetype slash = making->FolderPath.lastIndexOf('/');
        const QByteArray folder =
            QFile::encodeName(slash <= 0 ? QString("/") : making->FolderPath.left(slash));
        const QByteArray name = QFile::encodeName(making->FolderPath.mid(slash + 1));
        const QString path = making->FolderPath;
        // Waits 0 ms with no context and no late callback: the removal runs on its own and the
        // dialog does not wait for it.
        ReadOffWindow<TMade>(
            "r" + path,
            [folder, name, made, path] { return TChooserDisk::RemoveMadeAt(folder, name, made, path); }, 0,
            nullptr, {});
    }
    Making.clear();
}

// Replaces the one filter line; wildcardToRegularExpression gives a pattern matched against the
// whole name, so "*.csv" does not match "a.csv.bak".
void TFileChooser::SetNameFilter(const QString& filter, const QString& suffix) {
    Types->clear();
    Types->addItem(filter);
    Patterns.clear();
    for (const QString& wildcard : PatternsOf(filter))
        Patterns << QRegularExpression::wildcardToRegularExpression(wildcard);
    Suffix = suffix;
    ShowEntries();
}

QStringList TFileChooser::ListedNames() const {
    QStringList names;
    for (int row = 0; row < Model->rowCount(); ++row)
        names << Model->item(row)->text();
    return names;
}

// Shows folder and asks its listing; a folder that does not list gives way to the first of fallbacks.
void TFileChooser::SetFolder(const QString& folder, QStringList fallbacks) {
    // A relative folder is resolved against the current one. Raising Generation makes answers for
    // the folder shown before it be dropped.
    CurrentFolder = QDir::cleanPath(folder.startsWith('/') ? folder : PathOf(folder));
    const std::uint64_t generation = ++Generation;
    Entries.clear();
    // Emptied at once, so the list never shows the old folder's names while the new listing is
    // pending.
    MadeHere.clear();
    ShowEntries();
    {
        // Items hold their path as data, and the activated handler reads it back. Example:
        // "/home/u/docs" gives "/home/u/docs", "/home/u", "/home", "/", and then the home folder
        // when it is not already among them.
        const QSignalBlocker quiet(LookIn);
        LookIn->clear();
        const QIcon icon = style()->standardIcon(QStyle::SP_DirIcon);
        for (QString up = CurrentFolder;;) {
            LookIn->addItem(icon, up, up);
            if (up == "/") break;
            const qsizetype slash = up.lastIndexOf('/');
            up = slash <= 0 ? QStringLiteral("/") : up.left(slash);
        }
        const QString home = QDir::homePath();
        if (LookIn->findData(home) < 0) LookIn->addItem(icon, home, home);
        LookIn->setCurrentIndex(0);
    }
    ToParent->setEnabled(CurrentFolder != "/");
    const QByteArray path = QFile::encodeName(CurrentFolder);
    const auto listed = [this, generation, fallbacks](const std::shared_ptr<const TListing>& listing) {
        // A stale answer is dropped. A failed listing with no fallbacks left still reaches Fill,
        // which shows it as an empty folder.
        if (generation != Generation) return;
        if (listing->Error != 0 && !fallbacks.isEmpty()) {
            QStringList rest = fallbacks;
            const QString next = rest.takeFirst(); // before rest is copied as an argument
            SetFolder(next, rest);
            return;
        }
        Fill(listing);
    };
    // An answer within kWaitMs is used now; a later one arrives through listed.
    if (const auto listing = ReadOffWindow<TListing>(
            "l" + CurrentFolder, [path] { return TChooserDisk::List(path); }, kWaitMs, this, listed,
            TellSilent(kLineSilentFolder, "ListFolder", "Cannot list the folder.", CurrentFolder)))
        listed(listing);
}

// Names in MadeHere are folders made in this folder whose listing may predate them; they are added
// so that they do not vanish on a re-list.
void TFileChooser::Fill(const std::shared_ptr<const TListing>& listing) {
    Entries = listing->Entries;
    for (const QString& name : MadeHere)
        if (!Listed(name)) Entries.emplace_back(name, true);
    ShowEntries();
    if (listing->Unresolved.empty()) return;
    const std::uint64_t generation = Generation;
    const QByteArray path = QFile::encodeName(CurrentFolder);
    const auto resolved = [this, generation](const std::shared_ptr<const TListing>& more) {
        if (generation == Generation) AddResolved(more);
    };
    // A wait of 0 ms usually leaves the answer to resolved, which checks that the folder has not
    // changed since.
    if (const auto more = ReadOffWindow<TListing>(
            "r" + CurrentFolder,
            [path, names = listing->Unresolved] { return TChooserDisk::Resolve(path, names); }, 0, this,
            resolved))
        resolved(more);
}

// Names the listing already holds are not added twice.
void TFileChooser::AddResolved(const std::shared_ptr<const TListing>& resolved) {
    for (const auto& entry : resolved->Entries)
        if (std::none_of(Entries.begin(), Entries.end(),
                         [&](const auto& e) { return e.first == entry.first; }))
            Entries.push_back(entry);
    ShowEntries();
}

// Folders first, then the files of the chosen type; by name as people read numbers.
void TFileChooser::ShowEntries() {
    // Folders before files, each kind in numeric, case-insensitive order, so "file2" comes before
    // "file10".
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(Entries.begin(), Entries.end(), [&](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second;
        return collator.compare(a.first, b.first) < 0;
    });
    // The current row is remembered by name and set again after the model is rebuilt.
    const QString current =
        List->currentIndex().isValid() ? List->currentIndex().data().toString() : QString();
    Model->clear();
    const QIcon folderIcon = style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon fileIcon = style()->standardIcon(QStyle::SP_FileIcon);
    QStringList names;
    for (const auto& [name, folder] : Entries) {
        // Folders are always shown; files are dropped in a folder chooser and, in a save dialog,
        // when they match none of the patterns.
        if (!folder) {
            if (Mode == TMode::Folder) continue;
            if (!Patterns.isEmpty() && std::none_of(Patterns.begin(), Patterns.end(), [&](const QString& p) {
                    return QRegularExpression(p).match(name).hasMatch();
                }))
                continue;
        }
        auto* item = new QStandardItem(folder ? folderIcon : fileIcon, name);
        item->setData(folder, kFolderRole);
        item->setEditable(false);
        Model->appendRow(item);
        names << name;
    }
    // The completer offers only the names shown.
    CompleterNames->setStringList(names);
    if (!current.isEmpty())
        if (const auto found = Model->findItems(current); !found.isEmpty()) {
            // Signals are blocked so that EntryCurrent does not overwrite what the user is typing.
            const QSignalBlocker quiet(List->selectionModel());
            List->setCurrentIndex(found.first()->index());
        }
}

// "~/x" becomes the home folder plus "/x"; with CurrentFolder "/h", "a/../b" becomes "/h/b".
QString TFileChooser::PathOf(const QString& text) const {
    if (text.startsWith('/')) return QDir::cleanPath(text);
    if (text == "~" || text.startsWith("~/")) return QDir::cleanPath(QDir::homePath() + text.mid(1));
    return QDir::cleanPath(CurrentFolder + "/" + text);
}

bool TFileChooser::Listed(const QString& name) const {
    return std::any_of(Entries.begin(), Entries.end(), [&](const auto& e) { return e.first == name; });
}

bool TFileChooser::ListedFolder(const QString& name) const {
    return std::any_of(Entries.begin(), Entries.end(),
                       [&](const auto& e) { return e.second && e.first == name; });
}

// Whether the typed name is a folder, for the accept button's word.
void TFileChooser::LookAtName() {
    const QString text = NameEdit->text();
    // Only a save dialog asks; names already listed as folders need no look.
    if (Mode != TMode::SaveFile || text.isEmpty() || ListedFolder(text)) return;
    const QString path = PathOf(text);
    const QByteArray bytes = QFile::encodeName(path);
    const auto looked = [this, path](const std::shared_ptr<const TLook>& look) { Looked(path, look); };
    // A wait of 0 ms, so the answer normally comes through looked.
    if (const auto look = ReadOffWindow<TLook>(
            "s" + path, [bytes] { return TChooserDisk::Look(bytes); }, 0, this, looked))
        Looked(path, look);
}

void TFileChooser::Looked(const QString& path, const std::shared_ptr<const TLook>& look) {
    // An answer for text that has since changed does not set the accept word, but it can still
    // finish a pending confirm.
    if (path == PathOf(NameEdit->text())) {
        LookedPath = path;
        LookedFolder = look->Folder;
        UpdateAcceptWord();
    }
    if (ConfirmPending && path == ConfirmPath) Confirm(path, look);
}

// A save dialog's accept button opens a folder while the name field names one.
void TFileChooser::UpdateAcceptWord() {
    // A folder chooser's button always reads Select and stays enabled.
    const QString text = NameEdit->text();
    if (Mode == TMode::Folder) return;
    AcceptButton->setEnabled(!text.isEmpty());
    // LookedFolder counts only while LookedPath still matches the text.
    const bool folder =
        !text.isEmpty() && (ListedFolder(text) || (LookedFolder && LookedPath == PathOf(text)));
    AcceptButton->setText(GetText(folder ? TextId::kFilesOpen : TextId::kDialogSave));
}

// A double click or Return: a folder opens and clears the name field, while a file is taken as the
// name and accepted.
void TFileChooser::EntryActivated(int row) {
    if (row < 0 || row >= Model->rowCount()) return;
    const QString name = Model->item(row)->text();
    if (Model->item(row)->data(kFolderRole).toBool()) {
        SetFolder(PathOf(name));
        NameEdit->clear();
        return;
    }
    NameEdit->setText(name);
    accept();
}

void TFileChooser::EntryCurrent(int row) {
    if (row < 0 || row >= Model->rowCount()) return;
    const bool folder = Model->item(row)->data(kFolderRole).toBool();
    // A folder chooser copies folder names into the field, and a save dialog copies file names.
    if (folder == (Mode == TMode::Folder)) NameEdit->setText(Model->item(row)->text());
}

// The name is looked at on a worker first: the dialog closes once it answers, or stays
// open, answering, while it does not.
void TFileChooser::accept() {
    // An empty name saves nothing; in a folder chooser it picks the folder shown.
    QString text = NameEdit->text();
    if (text.isEmpty()) {
        if (Mode == TMode::SaveFile) return;
        text = CurrentFolder;
    }
    // A listed folder is opened without a look.
    if (Mode == TMode::SaveFile && ListedFolder(text)) {
        SetFolder(PathOf(text));
        NameEdit->clear();
        return;
    }
    const QString path = PathOf(text);
    // A later accept replaces ConfirmPath, so the look answer of the earlier one is ignored.
    ConfirmPending = true;
    ConfirmPath = path;
    const QByteArray bytes = QFile::encodeName(path);
    const auto looked = [this, path](const std::shared_ptr<const TLook>& look) { Looked(path, look); };
    if (const auto look = ReadOffWindow<TLook>(
            "s" + path, [bytes] { return TChooserDisk::Look(bytes); }, kWaitMs, this, looked))
        Looked(path, look);
}

void TFileChooser::Confirm(const QString& path, const std::shared_ptr<const TLook>& look) {
    ConfirmPending = false;
    // Closed is set by done, so a look that answers after the dialog closed does nothing.
    if (Closed) return;
    if (Mode == TMode::Folder) {
        // A name that is not a folder is selected for retyping.
        if (!look->Folder) {
            NameEdit->selectAll();
            return;
        }
        ChosenPath = path;
    } else {
        if (look->Folder) {
            SetFolder(path);
            NameEdit->clear();
            return;
        }
        const QString name = path.mid(path.lastIndexOf('/') + 1);
        // Example: "report" with suffix "csv" becomes "report.csv", and accept runs again, with a
        // new look at the new path.
        if (!Suffix.isEmpty() && !name.contains('.')) {
            NameEdit->setText(NameEdit->text() + "." + Suffix);
            accept();
            return;
        }
        // A file cannot be made where its parent is not a folder, so the name is selected again.
        if (!look->ParentFolder) {
            NameEdit->selectAll();
            return;
        }
        // Any entry is asked about; the file takes the place of a link, never its target's.
        if (look->Exists &&
            LangMessageBox(
                GetTextFmt1(look->Link ? TextId::kDialogReplaceLink : TextId::kDialogReplace, path),
                MB_ICONQUESTION, MB_YESNO) != IDYES)
            return;
        ChosenPath = path;
    }
    LastFolder() = CurrentFolder;
    // Goes through done, which sets Closed and drops the new folders not chosen.
    QDialog::accept();
}

// The prompt is made once and reused; Ask clears its name each time.
void TFileChooser::AskNewFolder() {
    if (!NewFolderInput) {
        NewFolderInput = new TNewFolderInput(this);
        NewFolderInput->OnCreate = [this] { MakeNewFolder(); };
    }
    NewFolderInput->Ask({});
}

// The input stays open while the name is refused, and while the window waits for the folder a moment;
// a folder made later is shown then, or its failure told.
void TFileChooser::MakeNewFolder() {
    const QString name = NewFolderInput->Name();
    const QByteArray nameBytes = QFile::encodeName(name);
    // Both checks run on the GUI thread before any worker is asked.
    if (!IsValidFileNameBytes(nameBytes)) {
        LangMessageBox(GetTextFmt1(TextId::kInvalidFileName, name), MB_ICONERROR, MB_OK);
        NewFolderInput->SelectName();
        return;
    }
    if (Listed(name)) {
        LangMessageBox(GetTextFmt1(TextId::kDialogExists, name), MB_ICONERROR, MB_OK);
        NewFolderInput->SelectName();
        return;
    }
    const QString madeIn = CurrentFolder;
    // Joining to "/" gives "/x", not "//x".
    const QString path = madeIn == "/" ? "/" + name : madeIn + "/" + name;
    const QByteArray folderBytes = QFile::encodeName(madeIn);
    const auto made = [this, madeIn, name](const std::shared_ptr<const TMade>& answer) {
        Made(madeIn, name, answer, false);
    };
    auto making = std::make_shared<TMaking>();
    making->FolderPath = path;
    // Recorded before the job starts, so that a close while it runs still finds it in DropMaking.
    Making.push_back(making);
    if (const auto answer = ReadOffWindow<TMade>(
            "m" + path,
            [folderBytes, nameBytes, making] {
                return TChooserDisk::MakeFolder(folderBytes, nameBytes, making);
            },
            kWaitMs, this, made,
            TellSilent(kLineSilentMake, "MakeFolder", "Cannot make the folder.", path))) {
        // Answered within kWaitMs, with the prompt still open. Otherwise the prompt is hidden, and
        // made reports later with inputWaits false.
        Made(madeIn, name, answer, true);
        return;
    }
    NewFolderInput->hide();
}

// inputWaits: the input is still open for this name. A name refused is asked again, to mend it.
void TFileChooser::Made(const QString& madeIn, const QString& name, const std::shared_ptr<const TMade>& made,
                        bool inputWaits) {
    // Once closed, DropMaking has already decided whether the folder stays.
    if (Closed) return;
    if (const int error = made->Error; error != 0) {
        const QString path = madeIn == "/" ? "/" + name : madeIn + "/" + name;
        // Only these errors reopen the prompt for a late answer, with the name given, so that it
        // can be mended.
        const bool nameRefused = error == EEXIST || error == ENAMETOOLONG || error == EINVAL;
        if (error == EEXIST) {
            LangMessageBox(GetTextFmt1(TextId::kDialogExists, name), MB_ICONERROR, MB_OK);
        } else {
            LogEntry("FileDialogs", kLineNotMade, "MakeFolder", "Cannot make the folder.", llWarning, path,
                     error, false);
            LangMessageBox(GetTextFmt2(TextId::kDialogNotMade, path, SysErrorText(error, 0)), MB_ICONERROR,
                           MB_OK);
        }
        if (inputWaits)
            NewFolderInput->SelectName();
        else if (nameRefused && !Closed && !NewFolderInput->isVisible())
            NewFolderInput->Ask(name);
        return;
    }
    if (made->Making) {
        const std::lock_guard<std::mutex> guard(made->Making->Lock);
        // Shown tells DropMaking to leave the folder, even when the dialog has moved to another
        // folder meanwhile.
        made->Making->Shown = true;
    }
    if (inputWaits) NewFolderInput->accept();
    // A folder made elsewhere is not added to the list now shown.
    if (madeIn != CurrentFolder) return;
    MadeHere << name;
    if (!Listed(name)) Entries.emplace_back(name, true);
    ShowEntries();
    if (const auto found = Model->findItems(name); !found.isEmpty()) {
        List->setCurrentIndex(found.first()->index());
        List->scrollTo(found.first()->index());
    }
}

// Closed is set first, so that answers arriving from here on are ignored; an accepted dialog keeps
// the folder it chose.
void TFileChooser::done(int result) {
    Closed = true;
    ConfirmPending = false;
    DropMaking(result == QDialog::Accepted ? ChosenPath : QString());
    QDialog::done(result);
}

bool TFileChooser::eventFilter(QObject* watched, QEvent* event) {
    if (watched == List && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Consumed here, so Return opens or accepts the current entry instead of pressing the
        // default button.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            EntryActivated(List->currentIndex().row());
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

std::unique_ptr<TFileChooser> MakeFolderChooser(QWidget* parent, const QString& caption,
                                                const QString& start) {
    return std::make_unique<TFileChooser>(parent, TFileChooser::TMode::Folder, caption, start);
}

QString ChooseFolder(QWidget* parent, const QString& caption, const QString& start) {
    const auto dialog = MakeFolderChooser(parent, caption, start);
    // Modal; an empty string when the dialog is cancelled.
    return dialog->exec() == QDialog::Accepted ? dialog->Chosen() : QString();
}

std::unique_ptr<TFileChooser> MakeSaveFileDialog(QWidget* parent, const QString& caption,
                                                 const QString& filter, const QString& suffix) {
    // An empty start, so the dialog opens at the last confirmed folder, or else at the working
    // folder.
    auto dialog = std::make_unique<TFileChooser>(parent, TFileChooser::TMode::SaveFile, caption, QString());
    dialog->SetNameFilter(filter, suffix);
    return dialog;
}

QString ChooseSaveFile(QWidget* parent, const QString& caption, const QString& filter,
                       const QString& suffix) {
    const auto dialog = MakeSaveFileDialog(parent, caption, filter, suffix);
    return dialog->exec() == QDialog::Accepted ? dialog->Chosen() : QString();
}

int RunningChooserReads() {
    // The count the shared reader reports, across every chooser in the program.
    return Reads().Running();
}
