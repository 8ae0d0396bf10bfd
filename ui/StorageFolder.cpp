#include "ui/StorageFolder.h"

#include "core/FileLock.h"
#include "core/Lang.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/MovedList.h"
#include "core/fileops/ReasonTexts.h"
#include "core/fileops/Trash.h"
#include "platform/Folders.h"
#include "platform/Thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

QString Canonical(const QString& path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(path) : c;
}

constexpr char kSource[] = "StorageFolder";
constexpr int kLineNotReached = 60;
constexpr int kLineNotTrashed = 62;
constexpr int kLineRestNotTried = 64;

// Why a listed file stays, beside the user texts of core/TextIds.h.
constexpr const char* kNotMovedFile = "not the file that was moved there";
constexpr const char* kNotListedWhich =
    "the list does not say which file was moved there, and others may write the storage folder";
constexpr const char* kNotTriedTrashBusy = "not tried: the trash stayed busy for a file before";
constexpr const char* kFolderGone = "its folder is not where the list says";
constexpr const char* kFolderThroughLink = "a symbolic link or a file stands on the way to its folder";
constexpr const char* kFolderNotSearchable = "its folder may not be searched";
constexpr const char* kFolderNotOpened = "its folder cannot be opened";
constexpr const char* kNamesNothing = "it names nothing inside the storage folder";

// The owner's write right on the file itself (a link counts as writable: it goes, not its target).
bool OwnerMayWrite(const struct stat& st) {
    return S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0;
}

QByteArray RealPathOf(const QByteArray& path) {
    char real[PATH_MAX];
    return ::realpath(path.constData(), real) ? QByteArray(real) : QByteArray();
}

// The folder at relative (clean components) beneath the folder rootFd, as
// O_PATH, never leaving it and following no link: ELOOP or EXDEV when a link
// or ".." is on the way.
int OpenBeneath(int rootFd, const QByteArray& relative) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootFd, relative.constData(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // No openat2: one component at a time, each opened with O_NOFOLLOW, so that no link is followed.
    TFd dir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    for (const QByteArray& part : relative.split('/')) {
        if (dir.Get() < 0) return -1;
        if (!IsValidFileNameBytes(part)) {
            errno = EXDEV;
            return -1;
        }
        TFd next(::openat(dir.Get(), part.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.Get() < 0) {
            // A link fails as "not a folder": told apart, as openat2 tells it, for the log.
            const int error = errno;
            struct stat st {};
            const bool link = error == ENOTDIR &&
                              ::fstatat(dir.Get(), part.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(st.st_mode);
            errno = link ? ELOOP : error;
            return -1;
        }
        dir = std::move(next);
    }
    return dir.Disown();
}

// True when the folder open as dirFd and each folder above it up to the
// storage folder root are the runner's and no one else may write them (mode
// bits, which bound any ACL through the mask): no one else can have renamed
// or put anything there.
bool OnlyRunnerWrites(int dirFd, const struct stat& root) {
    TFd here(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (here.Get() < 0 || ::fstat(here.Get(), &st) != 0) return false;
    for (int depth = 0; depth < PATH_MAX / 2; ++depth) {
        if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) return true;
        TFd parent(::openat(here.Get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat up {};
        if (parent.Get() < 0 || ::fstat(parent.Get(), &up) != 0) return false;
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) return false; // the top: not below the root
        here = std::move(parent);
        st = up;
    }
    return false;
}

// Counts a listed file under its reason: the user text, or the status when text is 0.
void CountRefusal(std::vector<TEmptyRefusal>& refusals, int text, const TFileOpStatus& status,
                  int files = 1) {
    for (TEmptyRefusal& refusal : refusals)
        if (refusal.Text == text && (text != 0 || (refusal.Status.Result == status.Result &&
                                                   refusal.Status.Detail == status.Detail))) {
            refusal.Files += files;
            return;
        }
    refusals.push_back({text, status, files});
}

// Why the folder of a listed entry cannot be reached, from the errno of its open or of the entry's lstat.
TFileOpStatus UnreachedFolder(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return {TFileOpResult::Vanished, error, kFolderGone};
    case ELOOP:
    case EXDEV:
        return {TFileOpResult::Changed, error, kFolderThroughLink};
    case EACCES:
    case EPERM:
        return {TFileOpResult::Failed, error, kFolderNotSearchable};
    default:
        return {TFileOpResult::Failed, error, kFolderNotOpened};
    }
}

} // namespace

int RefusedStorageFolder(const UnicodeString& folder) {
    return RefusedStorageFolder(folder, QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                                     : QString());
}

int RefusedStorageFolder(const UnicodeString& folder, const QString& programFolder) {
    if (folder.trimmed().isEmpty()) return TextId::kTrashEmptyPath;
    if (QDir::isRelativePath(folder)) return TextId::kTrashRelativePath;
    const QString c = Canonical(folder);
    if (c == "/") return TextId::kTrashRootFolder;
    if (QFileInfo(c).absolutePath() == "/") return TextId::kTrashUnderRoot;
    const QString home = GetUserHomeFolder();
    if (!home.isEmpty() && c == Canonical(home)) return TextId::kTrashHomeFolder;
    const QString data = GetDataFolder();
    if (!data.isEmpty() && c == Canonical(data)) return TextId::kTrashDataFolder;
    if (!programFolder.isEmpty() && c == Canonical(programFolder)) return TextId::kTrashProgramFolder;
    return 0;
}

TEmptyResult EmptyStorageFolder(const UnicodeString& folder, bool ignoreReadOnly,
                                const std::atomic<bool>* cancel) {
    TEmptyResult result;
    const TFileLockCancelScope cancelScope(cancel);
    // The folder the user named, links and all, resolved once; then no path text again.
    const QByteArray realRoot = RealPathOf(QFile::encodeName(QDir::cleanPath(folder)));
    const TFd root(realRoot.isEmpty() ? -1 : OpenRealPath(realRoot, O_PATH | O_DIRECTORY));
    struct stat rootStat {};
    if (root.Get() < 0 || ::fstat(root.Get(), &rootStat) != 0) return result;
    result.FolderFound = true;
    // Whether only the runner may write a folder and the folders above it up to the root, by folder.
    std::map<std::pair<dev_t, ino_t>, bool> known;
    const auto runnersOnly = [&](int dirFd) {
        struct stat dir {};
        if (::fstat(dirFd, &dir) != 0) return false;
        const auto key = std::make_pair(dir.st_dev, dir.st_ino);
        auto found = known.find(key);
        if (found == known.end()) found = known.emplace(key, OnlyRunnerWrites(dirFd, rootStat)).first;
        return found->second;
    };
    bool trashBusy = false;
    // A listed file that stays is tried and counted under its reason, and stays listed.
    const auto stays = [&](int text, const TFileOpStatus& status) {
        ++result.Tried;
        CountRefusal(result.Refusals, text, status);
        return true;
    };
    int namesNothing = 0;
    const auto keep = [&](const TMovedFile& listed) {
        if (cancel && cancel->load()) return stays(0, {TFileOpResult::Cancelled});
        if (trashBusy) // the trash's bound was spent once: the rest stay at once
            return stays(TextId::kTrashJournalBusy, {TFileOpResult::Busy, 0, kNotTriedTrashBusy});
        const QByteArray& relative = listed.Path;
        const QByteArray below = PathFolder(relative);
        TPlacedEntry entry;
        entry.Name = PathName(relative);
        entry.Folder = below == "." ? realRoot : realRoot + "/" + below;
        entry.Dir.Reset(below == "." ? ::fcntl(root.Get(), F_DUPFD_CLOEXEC, 0)
                                     : OpenBeneath(root.Get(), below));
        const bool folderOpened = entry.Dir.Get() >= 0;
        if (!folderOpened ||
            ::fstatat(entry.Dir.Get(), entry.Name.constData(), &entry.Stat, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (folderOpened && error == ENOENT) { // gone already
                CountRefusal(result.Dropped, 0, {TFileOpResult::Vanished});
                return false;
            }
            // Renamed away, replaced by a link or a file, not searchable: its file may be there still.
            const TFileOpStatus status = UnreachedFolder(error);
            LogEntry(kSource, kLineNotReached, "EmptyStorageFolder",
                     "The folder of a listed file cannot be reached: the file stays listed", llWarning,
                     QFile::decodeName(realRoot + "/" + relative) + " : " + FileOpReason(status), error,
                     false);
            return stays(ReasonTextId(status.Detail), status);
        }
        if (S_ISDIR(entry.Stat.st_mode))
            return stays(TextId::kTrashNotMovedFile, {TFileOpResult::NotRegular, 0, kNotMovedFile});
        ++result.Tried;
        int text = 0;
        TFileOpStatus status;
        if (listed.Known && MovedIdentityOf(entry.Stat) != listed.Identity) {
            text = TextId::kTrashNotMovedFile;
            status = {TFileOpResult::Changed, 0, kNotMovedFile};
        } else if (!listed.Known && !runnersOnly(entry.Dir.Get())) {
            // An entry of a list written before identities: its path is trusted only where no one else
            // could have changed what it names.
            text = TextId::kTrashNotListedWhich;
            status = {TFileOpResult::Changed, 0, kNotListedWhich};
        }
        if (status.Ok()) status = CheckWritable(entry, ignoreReadOnly);
        if (status.Ok() && !ignoreReadOnly && !OwnerMayWrite(entry.Stat)) status = {TFileOpResult::ReadOnly};
        FileOpStepReached(fsEntryChecked);
        if (status.Ok()) {
            // Again just before the act, through the same folder: still the file checked.
            struct stat now {};
            if (::fstatat(entry.Dir.Get(), entry.Name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
                status = {errno == ENOENT ? TFileOpResult::Vanished : TFileOpResult::Failed, errno};
            } else if (MovedIdentityOf(now) != MovedIdentityOf(entry.Stat)) {
                text = TextId::kTrashNotMovedFile;
                status = {TFileOpResult::Changed, 0, kNotMovedFile};
            }
        }
        // The trash checks it once more with its journal held, and where it lands.
        if (status.Ok()) {
            status = TrashAt(entry.Dir.Get(), entry.Folder, entry.Name, IdentityOf(entry.Stat));
            if (status.Result == TFileOpResult::Changed && !status.Detail) text = TextId::kTrashNotMovedFile;
        }
        if (status.Ok()) {
            ++result.Trashed;
            return false;
        }
        if (status.Result == TFileOpResult::Busy) {
            trashBusy = true;
            text = TextId::kTrashJournalBusy;
        }
        CountRefusal(result.Refusals, text, status);
        LogEntry(kSource, kLineNotTrashed, "EmptyStorageFolder", "A listed file stays in the storage folder",
                 llWarning, QFile::decodeName(entry.Path()) + " : " + FileOpReason(status), status.Error,
                 false);
        if (trashBusy)
            LogEntry(kSource, kLineRestNotTried, "EmptyStorageFolder",
                     "The trash stayed busy: the listed files not tried yet stay", llWarning,
                     QFile::decodeName(realRoot), -1, false);
        return true; // and stays listed
    };
    const TMovedListStatus swept = SweepMovedFiles(root.Get(), realRoot, keep, &namesNothing);
    result.ListFailed = !swept.Ok();
    if (result.ListFailed) result.ListStatus = swept;
    if (namesNothing > 0)
        CountRefusal(result.Dropped, ReasonTextId(kNamesNothing), {TFileOpResult::BadName, 0, kNamesNothing},
                     namesNothing);
    return result;
}

UnicodeString EmptyRefusalsText(const TEmptyResult& result) {
    QStringList lines;
    for (const auto& [refusals, text] : {std::pair{&result.Refusals, TextId::kTrashFilesStayed},
                                         std::pair{&result.Dropped, TextId::kTrashDropped}})
        for (const TEmptyRefusal& refusal : *refusals)
            lines << GetTextFmt2(text, QString::number(refusal.Files),
                                 refusal.Text != 0 ? GetText(refusal.Text)
                                                   : UserFileOpReason(refusal.Status));
    return lines.join(QStringLiteral("\r\n"));
}

TStorageEmptyRun::TStorageEmptyRun(UnicodeString folder, bool ignoreReadOnly, QObject* parent)
    : QObject(parent), State(std::make_shared<TState>()) {
    State->Folder = std::move(folder);
    State->IgnoreReadOnly = ignoreReadOnly;
}

TStorageEmptyRun::~TStorageEmptyRun() {
    Cancel();
    if (!Worker.joinable()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEmptyRunEndWaitMs);
    while (!State->Finished.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (State->Finished.load())
        Worker.join();
    else
        Worker.detach();
}

void TStorageEmptyRun::Start() {
    Worker = std::thread([state = State] {
        if (!RunThreadBody("TStorageEmptyRun", [&state] {
                state->Result = EmptyStorageFolder(state->Folder, state->IgnoreReadOnly, &state->CancelFlag);
            })) {
            state->Result.ListFailed = true;
            state->Result.ListStatus = {TMovedListResult::Failed, 0, "the work ended by an error"};
        }
        state->Finished.store(true);
    });
}
