#include "grid/RenameDialogs.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/ReasonTexts.h"
#include "grid/FileCommandRun.h"
#include "scan/model/ScanItem.h"

#include <QCheckBox>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStyle>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace nsScan {

namespace {
void ApplyDialogColours(QWidget* form, QWidget* top, const TGridTheme& theme) {
    for (auto [w, c] :
         {std::pair{form, theme.ColorMsgBoxBottomBack}, std::pair{top, theme.ColorMsgBoxTopBack}}) {
        QPalette p = w->palette();
        p.setColor(QPalette::Window, c);
        w->setPalette(p);
        w->setAutoFillBackground(true);
    }
}

constexpr int kRenameCaption = 11550;
constexpr int kFileNameLabel = 11552;
constexpr int kRenameButton = 11554;
constexpr int kCancelButton = 11556;
constexpr int kRenameFailedText = 11560;
constexpr int kLineNotPutBack = 1;
constexpr int kLineNotRenamed = 2;
constexpr unsigned WM_RENAMED = WM_USER + 1;

void LogRename(int line, const QString& description, const QByteArray& path, int error) {
    LogEntry("Rename", line, "RenameItemFile", description, llWarning, PathText(path), error, false);
}
// Why rename(2) failed with error, as the window says it: the usual errors by
// a reason of the language table, any other by the system's text.
TFileOpStatus RenameFailure(int error) {
    switch (error) {
    case EEXIST:
    case ENOTEMPTY:
        return {TFileOpResult::Taken};
    case ENOENT:
        return {TFileOpResult::Vanished};
    case EACCES:
    case EPERM:
        return {TFileOpResult::Failed, 0, "the folder does not allow the rename"};
    case EROFS:
        return {TFileOpResult::Failed, 0, "the volume is read-only"};
    case ENOSPC:
    case EDQUOT:
        return {TFileOpResult::Failed, 0, "the volume is full"};
    case ENAMETOOLONG:
        return {TFileOpResult::Failed, 0, "the name is too long"};
    case EINVAL:
        return {TFileOpResult::Failed, 0, "the volume cannot move without replacing"};
    default:
        return {TFileOpResult::Failed, error};
    }
}
} // namespace

bool IsValidFileName(const UnicodeString& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains(QChar(0));
}

TRenameOutcome RenameListedFile(const QByteArray& path, const TFileIdentity& identity,
                                const UnicodeString& name, bool ignoreReadOnly) {
    TRenameOutcome outcome;
    if (!IsValidFileName(name)) {
        outcome.Reason = GetText(TextId::kReasonInvalidName);
        outcome.Result = rrBadName;
        return outcome;
    }
    const QByteArray nameBytes = QFile::encodeName(name);
    // The file the item lists (as the scan saw it, or as Corvina's own steps left it), under the grid's
    // rules, in its folder opened once: the rename and the look after it go through that folder.
    TPlacedEntry entry;
    TFileOpStatus status = PlaceFile(path, identity, entry);
    if (status.Ok()) status = CheckWritable(entry, ignoreReadOnly);
    if (!status.Ok()) {
        outcome.Reason = UserFileOpReason(status);
        outcome.Result = status.Result == TFileOpResult::Vanished ? rrFailed : rrRefused;
        return outcome;
    }
    FileOpStepReached(fsRenameChecked);
    if (::renameat2(entry.Dir.Get(), entry.Name.constData(), entry.Dir.Get(), nameBytes.constData(),
                    RENAME_NOREPLACE) != 0) {
        const int error = errno;
        LogRename(kLineNotRenamed, "File not renamed", entry.Folder + "/" + entry.Name, error);
        outcome.Reason = UserFileOpReason(RenameFailure(error));
        outcome.Result = error == EEXIST ? rrExists : rrFailed;
        return outcome;
    }
    struct stat after {};
    if (::fstatat(entry.Dir.Get(), nameBytes.constData(), &after, AT_SYMLINK_NOFOLLOW) != 0) {
        outcome.Reason = UserFileOpReason({TFileOpResult::Vanished, errno});
        return outcome;
    }
    if (after.st_dev != entry.Stat.st_dev || after.st_ino != entry.Stat.st_ino) {
        // Another file took the name between the check and the rename: it goes back where it was.
        if (::renameat2(entry.Dir.Get(), nameBytes.constData(), entry.Dir.Get(), entry.Name.constData(),
                        RENAME_NOREPLACE) != 0)
            LogRename(kLineNotPutBack, "Renamed file not put back", entry.Folder + "/" + nameBytes, errno);
        outcome.Reason = UserFileOpReason({TFileOpResult::Changed});
        outcome.Result = rrRefused;
        return outcome;
    }
    // rename(2) gave the file a new change time: the item takes it while the contents are the ones it
    // lists, so that later commands know it again. A file written meanwhile stays changed.
    outcome.TakeIdentity = after.st_size == entry.Stat.st_size &&
                           after.st_mtim.tv_sec == entry.Stat.st_mtim.tv_sec &&
                           after.st_mtim.tv_nsec == entry.Stat.st_mtim.tv_nsec;
    if (outcome.TakeIdentity) {
        outcome.Identity = EntryIdentity(after);
        outcome.Identity.BirthTime = identity.BirthTime; // the same inode
    }
    outcome.NameBytes = nameBytes;
    outcome.Name = name;
    outcome.Result = rrRenamed;
    return outcome;
}

void ApplyRename(TItemFile& file, const TRenameOutcome& outcome) {
    if (outcome.Result != rrRenamed) return;
    if (outcome.TakeIdentity) SetItemIdentity(file, outcome.Identity);
    SetItemFileName(file, outcome.NameBytes, outcome.Name);
}

TRenameResult RenameItemFile(TItemFile& file, const UnicodeString& name, bool ignoreReadOnly,
                             UnicodeString* reason) {
    const TRenameOutcome outcome =
        RenameListedFile(GetFilePath(file), ItemIdentity(file), name, ignoreReadOnly);
    ApplyRename(file, outcome);
    if (reason && outcome.Result != rrRenamed) *reason = outcome.Reason;
    return outcome.Result;
}

TfRename1Item::TfRename1Item(QWidget* owner, const TGridTheme& theme) : QDialog(owner) {
    setObjectName("fRename1Item");
    setWindowTitle(GetText(kRenameCaption));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
    pTop = new QWidget(this);
    pTop->setObjectName("pTop");
    lFilename = new QLabel(GetText(kFileNameLabel), pTop);
    lFilename->setObjectName("lFilename");
    lFilename->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    eFilename = new QLineEdit(pTop);
    eFilename->setObjectName("eFilename");
    eFilename->setMinimumWidth(394);
    lFilename->setBuddy(eFilename);
    bRename = new QPushButton(GetText(kRenameButton), this);
    bRename->setObjectName("bRename");
    bRename->setDefault(true);
    bCancel = new QPushButton(GetText(kCancelButton), this);
    bCancel->setObjectName("bCancel");

    auto* top = new QHBoxLayout(pTop);
    top->setContentsMargins(24, 20, 16, 20);
    top->addWidget(lFilename);
    top->addWidget(eFilename, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(bRename);
    buttons->addStretch();
    buttons->addWidget(bCancel);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->addWidget(pTop);
    layout->addLayout(buttons);
    ApplyDialogColours(this, pTop, theme);

    connect(bRename, &QPushButton::clicked, this, &TfRename1Item::bRenameClick);
    connect(bCancel, &QPushButton::clicked, this, [this] {
        RenameCall.Abandon();
        Busy = false;
        done(kCancelled);
    });
}

void TfRename1Item::bRenameClick() {
    if (Busy) return;
    const QString name = eFilename->text();
    if (!IsValidFileName(name)) {
        LangMessageBox(GetTextFmt1(TextId::kInvalidFileName, name), MB_ICONERROR, MB_OK);
        return;
    }
    if (!ScanItem) return;
    Busy = true;
    bRename->setEnabled(false);
    eFilename->setEnabled(false);
    const QByteArray path = GetFilePath(*ScanItem);
    const TFileIdentity identity = ItemIdentity(*ScanItem);
    const bool ignoreReadOnly = IgnoreReadOnly;
    RenameCall = RunOffWindow<TRenameOutcome>("TfRename1Item", Handle(), WM_RENAMED, 0, [=] {
        return std::make_unique<TRenameOutcome>(RenameListedFile(path, identity, name, ignoreReadOnly));
    });
}

void TfRename1Item::Dispatch(TMessage& message) {
    if (message.Msg != WM_RENAMED) return;
    std::shared_ptr<TRenameOutcome> outcome(reinterpret_cast<TRenameOutcome*>(message.LParam));
    if (ScanItem) ApplyRename(*ScanItem, *outcome);
    // From the event loop, not inside the dispatch: a box runs a loop of its own.
    QMetaObject::invokeMethod(
        this, [this, outcome] { Renamed(*outcome); }, Qt::QueuedConnection);
}

void TfRename1Item::Renamed(const TRenameOutcome& outcome) {
    Busy = false;
    if (outcome.Result == rrRenamed) {
        done(kRenamed);
        return;
    }
    LangMessageBox(GetText(kRenameFailedText) + "\n" + outcome.Reason, MB_ICONERROR, MB_OK,
                   GetText(TextId::kCaptionError));
    done(kRenameFailed);
}

TfYesNoRepeat::TfYesNoRepeat(QWidget* owner, const TGridTheme& theme) : QDialog(owner) {
    setObjectName("fYesNoRepeat");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    pTop = new QWidget(this);
    pTop->setObjectName("pTop");
    iWarning = new QLabel(pTop);
    iWarning->setObjectName("iWarning");
    iWarning->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(47, 47));
    lMsg = new QLabel(pTop);
    lMsg->setObjectName("lMsg");
    lMsg->setWordWrap(true);
    lMsg->setMinimumSize(426, 61);
    lFileName = new QLabel(pTop);
    lFileName->setObjectName("lFileName");
    leFileName = new QLineEdit(pTop);
    leFileName->setObjectName("leFileName");
    leFileName->setReadOnly(true);
    leFileName->setFocusPolicy(Qt::NoFocus);
    lFileName->setBuddy(leFileName);
    bYes = new QPushButton(this);
    bYes->setObjectName("bYes");
    bNo = new QPushButton(this);
    bNo->setObjectName("bNo");
    bAbort = new QPushButton(this);
    bAbort->setObjectName("bAbort");
    for (QPushButton* b : {bYes, bNo, bAbort})
        b->setAutoDefault(false);
    cbNoMoreQuestion = new QCheckBox(this);
    cbNoMoreQuestion->setObjectName("cbNoMoreQuestion");
    setWindowTitle(GetText(TextId::kCaptionQuestion));
    lFileName->setText(GetText(kFileNameLabel));
    bYes->setText(GetText(TextId::kButtonYes));
    bNo->setText(GetText(TextId::kButtonNo));
    bAbort->setText(GetText(TextId::kButtonStop));
    cbNoMoreQuestion->setText(GetText(TextId::kDoNotAskAgain));

    auto* grid = new QGridLayout(pTop);
    grid->addWidget(iWarning, 0, 0, Qt::AlignTop);
    grid->addWidget(lMsg, 0, 1);
    grid->addWidget(lFileName, 1, 0, 1, 2);
    grid->addWidget(leFileName, 2, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 0, 16, 0);
    buttons->addWidget(bYes);
    buttons->addWidget(bNo);
    buttons->addStretch();
    buttons->addWidget(bAbort);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->addWidget(pTop);
    layout->addLayout(buttons);
    auto* check = new QHBoxLayout;
    check->setContentsMargins(16, 0, 16, 0);
    check->addWidget(cbNoMoreQuestion);
    layout->addLayout(check);
    ApplyDialogColours(this, pTop, theme);
    setTabOrder(bYes, bNo);
    setTabOrder(bNo, bAbort);
    setTabOrder(bAbort, cbNoMoreQuestion);

    connect(bYes, &QPushButton::clicked, this, &TfYesNoRepeat::bYesClick);
    connect(bNo, &QPushButton::clicked, this, &TfYesNoRepeat::bNoClick);
    connect(bAbort, &QPushButton::clicked, this, [this] { Answer(kAbort); });
}

void TfYesNoRepeat::Answer(int result) {
    if (NoMoreQuestion) *NoMoreQuestion = cbNoMoreQuestion->isChecked();
    done(result);
}

void TfYesNoRepeat::bYesClick() {
    Answer(kYes);
}

void TfYesNoRepeat::bNoClick() {
    Answer(kNo);
}

} // namespace nsScan
