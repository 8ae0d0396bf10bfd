#include "ui/StorageFolder.h"

#include "core/FileLock.h"
#include "core/FileOps.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/MovedList.h"
#include "core/TextIds.h"
#include "core/Trash.h"
#include "platform/Folders.h"
#include "platform/Thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

QString Canonical(const QString& path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(path) : c;
}

constexpr char kSource[] = "StorageFolder";
constexpr int kLineLeadsOut = 60;
constexpr int kLineNotTrashed = 62;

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
    // No openat2: one component at a time, none of them a link.
    TFd dir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    for (const QByteArray& part : relative.split('/')) {
        if (dir.Get() < 0) return -1;
        if (!IsValidFileNameBytes(part)) {
            errno = EXDEV;
            return -1;
        }
        struct stat st {};
        if (::fstatat(dir.Get(), part.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        dir.Reset(::openat(dir.Get(), part.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return dir.Disown();
}

} // namespace

int RefusedStorageFolder(const UnicodeString& folder) {
    if (folder.trimmed().isEmpty()) return TextId::kTrashEmptyPath;
    if (QDir::isRelativePath(folder)) return TextId::kTrashRelativePath;
    const QString c = Canonical(folder);
    if (c == "/") return TextId::kTrashRootFolder;
    if (QFileInfo(c).absolutePath() == "/") return TextId::kTrashUnderRoot;
    const QString home = GetUserHomeFolder();
    if (!home.isEmpty() && c == Canonical(home)) return TextId::kTrashHomeFolder;
    const QString data = GetDataFolder();
    if (!data.isEmpty() && c == Canonical(data)) return TextId::kTrashDataFolder;
    if (QCoreApplication::instance() && c == Canonical(QCoreApplication::applicationDirPath()))
        return TextId::kTrashProgramFolder;
    return 0;
}

TEmptyResult EmptyStorageFolder(const UnicodeString& folder, bool ignoreReadOnly,
                                const std::atomic<bool>* cancel) {
    TEmptyResult result;
    const TFileLockCancelScope cancelScope(cancel);
    // The folder the user named, links and all, resolved once; then no path text again.
    const QByteArray realRoot = RealPathOf(QFile::encodeName(QDir::cleanPath(folder)));
    const TFd root(realRoot.isEmpty() ? -1 : OpenRealPath(realRoot, O_PATH | O_DIRECTORY));
    if (root.Get() < 0) return result;
    result.FolderFound = true;
    const TMovedListStatus swept = SweepMovedFiles(root.Get(), realRoot, [&](const QByteArray& relative) {
        if (cancel && cancel->load()) return true;
        const QByteArray below = PathFolder(relative);
        TPlacedEntry entry;
        entry.Name = PathName(relative);
        entry.Folder = below == "." ? realRoot : realRoot + "/" + below;
        entry.Dir.Reset(below == "." ? ::fcntl(root.Get(), F_DUPFD_CLOEXEC, 0)
                                     : OpenBeneath(root.Get(), below));
        if (entry.Dir.Get() < 0 ||
            ::fstatat(entry.Dir.Get(), entry.Name.constData(), &entry.Stat, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return false; // gone already
            if (errno != ELOOP && errno != EXDEV) return true;
            if (Logs)
                Logs->Log(kSource, kLineLeadsOut, "EmptyStorageFolder",
                          "A listed file lies outside the storage folder", llWarning,
                          QFile::decodeName(realRoot + "/" + relative), -1, false);
            return false;
        }
        if (S_ISDIR(entry.Stat.st_mode)) return true;
        ++result.Tried;
        TFileOpStatus status = CheckWritable(entry, ignoreReadOnly);
        if (status.Ok() && !ignoreReadOnly && !OwnerMayWrite(entry.Stat)) status = {TFileOpResult::ReadOnly};
        FileOpStepReached(fsEntryChecked);
        if (status.Ok()) status = TrashAt(entry.Dir.Get(), entry.Folder, entry.Name);
        if (status.Ok()) {
            ++result.Trashed;
            return false;
        }
        if (Logs)
            Logs->Log(kSource, kLineNotTrashed, "EmptyStorageFolder",
                      "A listed file stays in the storage folder", llWarning,
                      QFile::decodeName(entry.Path()) + " : " + FileOpReason(status), status.Error, false);
        return true; // and stays listed
    });
    result.ListFailed = !swept.Ok();
    if (result.ListFailed) result.ListStatus = swept;
    return result;
}

TStorageEmptyRun::TStorageEmptyRun(UnicodeString folder, bool ignoreReadOnly, QObject* parent)
    : QObject(parent), Folder(std::move(folder)), IgnoreReadOnly(ignoreReadOnly) {}

TStorageEmptyRun::~TStorageEmptyRun() {
    Cancel();
    if (Worker.joinable()) Worker.join();
}

void TStorageEmptyRun::Start() {
    Worker = std::thread([this] {
        if (!RunThreadBody("TStorageEmptyRun",
                           [this] { FResult = EmptyStorageFolder(Folder, IgnoreReadOnly, &CancelFlag); })) {
            FResult.ListFailed = true;
            FResult.ListStatus = {TMovedListResult::Failed, 0, "the work ended by an error"};
        }
        Finished.store(true);
    });
}
