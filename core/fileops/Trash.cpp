#include "core/fileops/Trash.h"

#include "core/FileLock.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "platform/Folders.h"
#include "platform/ScopeExit.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kNameTries = 100;
constexpr int kCountedTries = 10;               // "stem.2.ext" .. "stem.10.ext", then random suffixes
constexpr int kMaxTrashName = NAME_MAX - 10;    // room for ".trashinfo"
constexpr int kMaxExtension = 32;               // a longer tail after the last dot is part of the stem
constexpr qsizetype kMaxRecordRead = 64 * 1024; // a record read back by the journal's clean-up
constexpr const char kJournalName[] = "trash-journal";

constexpr const char* kIsLink = "the trash folder is a symbolic link";
constexpr const char* kNotFolder = "the trash folder is not a folder";
constexpr const char* kNotOwned = "the trash folder is not owned by the user";
constexpr const char* kBadMode = "others may write the trash folder, or its mode is not 0700";
constexpr const char* kModeNotSet = "the volume cannot make the trash folder private";
constexpr const char* kNotOpened = "the trash folder cannot be opened";
constexpr const char* kFull = "the trash is full or not writable";
constexpr const char* kNoVolumeTrash = "no trash on this volume";
constexpr const char* kNoTopFolder = "the volume's top folder cannot be found";
constexpr const char* kOtherFileSystem = "the trash is on another file system";
constexpr const char* kNoNoReplace = "the volume cannot move without replacing";
constexpr const char* kTrashInside = "the trash is inside the entry";
constexpr const char* kNotMoved = "the entry could not be moved into the trash";
constexpr const char* kNoFreeName = "no free name in the trash";
constexpr const char* kJournalHeld = "another process holds the trash journal";
constexpr const char* kInTrashFolder = "the entry lies in a trash folder";

TFileOpStatus Refuse(const char* detail, int error = 0) {
    return {TFileOpResult::NoTrash, error, detail};
}

void Log(int line, const char* function, const QString& description, int level, const QByteArray& dump,
         int error) {
    LogEntry("Trash", line, function, description, level, QFile::decodeName(dump), error, false);
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// --- Names and records -----------------------------------------------------

bool IsUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

QByteArray PercentEncode(const QByteArray& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        if (IsUnreserved(c)) {
            out += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// The name that the attempt-th try gives the entry in the trash.
QByteArray TrashName(const QByteArray& name, int attempt) {
    QByteArray suffix;
    if (attempt > kCountedTries) {
        thread_local std::mt19937_64 random{std::random_device{}()};
        suffix = "." + QByteArray::number(static_cast<qulonglong>(random()), 16);
    } else if (attempt > 1) {
        suffix = "." + QByteArray::number(attempt);
    }
    const qsizetype dot = name.lastIndexOf('.');
    const bool hasExtension = dot > 0 && name.size() - dot <= kMaxExtension;
    const QByteArray extension = hasExtension ? name.mid(dot) : QByteArray();
    QByteArray stem = hasExtension ? name.left(dot) : name;
    const qsizetype room = kMaxTrashName - extension.size() - suffix.size();
    if (stem.size() > room) {
        qsizetype cut = room;
        if (name.isValidUtf8())
            while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
                --cut;
        stem.truncate(cut);
    }
    return stem + suffix + extension;
}

QByteArray Record(const QByteArray& pathValue) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + pathValue + "\nDeletionDate=" + date + "\n";
}

// --- Trash folders -----------------------------------------------------------

// A trash folder made by this call: removed again at its end while it is still
// that folder and empty, so that a refusal leaves none behind.
struct TMadeFolder {
    TFd Parent;
    QByteArray Name;
    struct stat Made {};
};

void RemoveMadeFolders(std::vector<TMadeFolder>& made) {
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
        struct stat st {};
        if (::fstatat(folder->Parent.Get(), folder->Name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == folder->Made.st_dev && st.st_ino == folder->Made.st_ino)
            ::unlinkat(folder->Parent.Get(), folder->Name.constData(), AT_REMOVEDIR); // only while empty
    }
    made.clear();
}

// The body of OpenTrashFolder: a folder it makes is noted in madeHere.
TFileOpStatus OpenTrashFolderAs(int parent, const char* name, bool create, const char* notMade, TFd& out,
                                bool home, std::vector<TMadeFolder>& madeHere) {
    bool made = false;
    for (int attempt = 0; attempt < 3 && out.Get() < 0; ++attempt) {
        out.Reset(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (out.Get() >= 0) break;
        const int error = errno;
        if (error == ENOENT && create) {
            if (::mkdirat(parent, name, 0700) == 0)
                made = true;
            else if (errno != EEXIST)
                return Refuse(notMade, errno);
            continue;
        }
        struct stat st {};
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return Refuse(kIsLink);
            if (!S_ISDIR(st.st_mode)) return Refuse(kNotFolder, ENOTDIR);
        }
        return Refuse(kNotOpened, error);
    }
    if (out.Get() < 0) return Refuse(kNotOpened, ENOENT);
    struct stat st {};
    if (::fstat(out.Get(), &st) != 0) return Refuse(kNotOpened, errno);
    if (!S_ISDIR(st.st_mode)) return Refuse(kNotFolder, ENOTDIR);
    if (st.st_uid != ::geteuid()) return Refuse(kNotOwned);
    if (made) madeHere.push_back({TFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0)), name, st});
    // A umask may have narrowed the mode of a folder just made; an older home trash lets others read it.
    const bool narrow = made || (home && (st.st_mode & 0022) == 0);
    if (narrow && (st.st_mode & 0777) != 0700) {
        if (::fchmod(out.Get(), (st.st_mode & 07000) | 0700) != 0)
            return Refuse(made ? kModeNotSet : kBadMode, errno);
        st.st_mode = (st.st_mode & ~0777) | 0700;
    }
    if ((st.st_mode & 0777) != 0700) return Refuse(kBadMode);
    return {};
}

// Opens the folder name in parent as a trash folder into out: made 0700 when it
// is missing and create is set (a refusal to make it is refused with
// notMade), else accepted only as a real folder of the user with mode 0700.
// In the home trash, which lies in the user's own data folder, a folder of the
// user that others may read or search but not write (an older trash of mode
// 0755) is made 0700 through its descriptor before use. A folder made here is
// added to made when given, else removed again at once on a refusal; one whose
// mode cannot be set (a volume of fixed modes: FAT, exFAT) is refused as such.
TFileOpStatus OpenTrashFolder(int parent, const char* name, bool create, const char* notMade, TFd& out,
                              bool home = false, std::vector<TMadeFolder>* made = nullptr) {
    std::vector<TMadeFolder> madeHere;
    const TFileOpStatus opened = OpenTrashFolderAs(parent, name, create, notMade, out, home, madeHere);
    if (!opened.Ok()) {
        out.Reset();
        RemoveMadeFolders(madeHere);
    } else if (made && !madeHere.empty()) {
        made->push_back(std::move(madeHere.front()));
    }
    return opened;
}

struct TTrashPlace {
    QByteArray Path; // the trash folder
    TFd Trash, Files, Info;
    std::vector<TMadeFolder> Made; // the volume's trash folders made by this call, outermost first
};

// Opens files/ and info/ of the trash folder open in place.
TFileOpStatus OpenTrashParts(TTrashPlace& place, bool create, bool home = false) {
    std::vector<TMadeFolder>* made = home ? nullptr : &place.Made;
    const TFileOpStatus files =
        OpenTrashFolder(place.Trash.Get(), "files", create, kFull, place.Files, home, made);
    if (!files.Ok()) return files;
    return OpenTrashFolder(place.Trash.Get(), "info", create, kFull, place.Info, home, made);
}

struct TFolderId {
    dev_t Dev = 0;
    ino_t Ino = 0;
    std::uint64_t MountId = 0;
    bool HasMountId = false;
};

bool FolderId(int fd, TFolderId& id) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) != 0)
        return false;
    id.Dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.Ino = sx.stx_ino;
    id.HasMountId = (sx.stx_mask & STATX_MNT_ID) != 0;
    id.MountId = sx.stx_mnt_id;
    return true;
}

// The top folder of the volume holding the folder open as dirFd (whose real
// path is folder): top receives it open, path its path.
TFileOpStatus FindTopFolder(int dirFd, const QByteArray& folder, TFd& top, QByteArray& path) {
    top.Reset(::openat(dirFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    TFolderId here;
    if (top.Get() < 0 || !FolderId(top.Get(), here)) return Refuse(kNoTopFolder, errno);
    path = folder;
    for (;;) {
        TFd parent(::openat(top.Get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        TFolderId up;
        if (parent.Get() < 0 || !FolderId(parent.Get(), up)) return Refuse(kNoTopFolder, errno);
        const bool sameMount = !here.HasMountId || !up.HasMountId || here.MountId == up.MountId;
        if (up.Dev != here.Dev || !sameMount || (up.Ino == here.Ino)) return {};
        // The path loses one component for each step up; a path too short is not the folder's.
        if (path == "/") return Refuse(kNoTopFolder, EINVAL);
        path = PathFolder(path);
        top = std::move(parent);
        here = up;
    }
}

// The device and mount of the home trash, or of its nearest existing folder.
bool HomeTrashId(const QByteArray& homeTrash, TFolderId& id) {
    for (QByteArray p = homeTrash;; p = PathFolder(p)) {
        // The trash itself is not followed: a link there is refused when it is opened.
        const TFd fd(::open(p.constData(), O_PATH | O_CLOEXEC | (p == homeTrash ? O_NOFOLLOW : 0)));
        if (fd.Get() >= 0) return FolderId(fd.Get(), id);
        if (p == "/") return false;
    }
}

// The home trash takes an entry that a rename can move there: on its device
// and, where statx tells mounts apart, through the same mount (not a bind
// mount of the same file system elsewhere).
bool InHomeTrashMount(const QByteArray& homeTrash, int dirFd, const struct stat& entry) {
    TFolderId home, here;
    if (!HomeTrashId(homeTrash, home) || home.Dev != entry.st_dev) return false;
    if (!FolderId(dirFd, here)) return true;
    return !home.HasMountId || !here.HasMountId || home.MountId == here.MountId;
}

TFileOpStatus OpenHomeTrash(const QByteArray& dataHome, TTrashPlace& place) {
    int error = 0;
    if (!MakeFolders(dataHome, 0700, &error)) return Refuse(kFull, error);
    const TFd data(::open(dataHome.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (data.Get() < 0) return Refuse(kNotOpened, errno);
    place.Path = dataHome + "/Trash";
    const TFileOpStatus trash = OpenTrashFolder(data.Get(), "Trash", true, kFull, place.Trash, true);
    return trash.Ok() ? OpenTrashParts(place, true, true) : trash;
}

// $topdir/.Trash/$uid when $topdir/.Trash is a real folder with the sticky bit
// and that folder is ours or can be made; else $topdir/.Trash-$uid.
TFileOpStatus OpenVolumeTrash(int top, const QByteArray& topDir, TTrashPlace& place) {
    const QByteArray uid = QByteArray::number(static_cast<qulonglong>(::geteuid()));
    const QByteArray base = topDir == "/" ? QByteArray() : topDir;
    const TFd shared(::openat(top, ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (shared.Get() >= 0 && ::fstat(shared.Get(), &st) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & S_ISVTX)) {
        bool missing = false;
        {
            struct stat own {};
            missing =
                ::fstatat(shared.Get(), uid.constData(), &own, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        }
        const TFileOpStatus opened = OpenTrashFolder(shared.Get(), uid.constData(), true, kNoVolumeTrash,
                                                     place.Trash, false, &place.Made);
        if (opened.Ok()) {
            place.Path = base + "/.Trash/" + uid;
            return OpenTrashParts(place, true);
        }
        // A folder of ours that cannot be made there is looked for beside it; one
        // that is there and fails the checks refuses.
        if (!missing) return opened;
        place.Trash.Reset();
    }
    const QByteArray own = ".Trash-" + uid;
    place.Path = base + "/" + own;
    const TFileOpStatus opened =
        OpenTrashFolder(top, own.constData(), true, kNoVolumeTrash, place.Trash, false, &place.Made);
    return opened.Ok() ? OpenTrashParts(place, true) : opened;
}

// --- The journal ---------------------------------------------------------------

// The journal, opened for each call: an flock is held by its open file, so
// each call's own descriptor serialises the threads of this process too.
int OpenJournal(QByteArray& path) {
    const QByteArray folder = QFile::encodeName(GetDataFolder());
    path = folder + "/" + kJournalName;
    constexpr int kFlags = O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.constData(), kFlags, 0600);
    int error = errno;
    if (fd < 0 && error == ENOENT) {
        if (MakeFolders(folder, 0700, &error)) {
            fd = ::open(path.constData(), kFlags, 0600);
            error = errno;
        }
    }
    if (fd >= 0) return fd;
    // Logged once for each place, not for each file of a command.
    static std::mutex logged;
    static QByteArray loggedPath;
    const std::lock_guard<std::mutex> guard(logged);
    if (path != loggedPath)
        Log(5, "TJournalSession", "Trash journal not opened: records of a killed process may stay", llWarning,
            path, error);
    loggedPath = path;
    return -1;
}

// Removes the record named by a journal line when its entry never reached files/.
void CleanUpAfter(const QByteArray& line) {
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() != 3) {
        Log(1, "CleanUpAfter", "Trash journal line not understood", llWarning, line, 0);
        return;
    }
    TTrashPlace place;
    place.Path = QByteArray::fromPercentEncoding(fields[0]);
    const QByteArray trashName = QByteArray::fromPercentEncoding(fields[1]);
    const QByteArray pathValue = fields[2];
    if (!place.Path.startsWith('/') || !IsValidFileNameBytes(trashName)) {
        Log(9, "CleanUpAfter", "Trash journal line names no trash entry", llWarning, line, 0);
        return;
    }
    const QByteArray parent = PathFolder(place.Path);
    const QByteArray last = place.Path.mid(parent == "/" ? 1 : parent.size() + 1);
    // The home trash is taken as the trash itself takes it (an older one of mode 0755 is made 0700).
    const QByteArray dataHome = QFile::encodeName(GetUserDataHome());
    const bool home = !dataHome.isEmpty() && place.Path == dataHome + "/Trash";
    const TFd parentFd(::open(parent.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    TFileOpStatus opened = parentFd.Get() < 0 ? Refuse(kNotOpened, errno)
                                              : OpenTrashFolder(parentFd.Get(), last.constData(), false,
                                                                kNotOpened, place.Trash, home);
    if (opened.Ok()) opened = OpenTrashParts(place, false, home);
    if (!opened.Ok()) {
        Log(2, "CleanUpAfter", "Trash of an unfinished record not opened: " + FileOpReason(opened), llWarning,
            place.Path, opened.Error);
        return;
    }
    struct stat st {};
    if (::fstatat(place.Files.Get(), trashName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return; // complete
    const QByteArray infoName = trashName + ".trashinfo";
    QByteArray record;
    {
        const TFd info(::openat(place.Info.Get(), infoName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (info.Get() < 0) return; // never made
        QFile file;
        if (!file.open(info.Get(), QIODevice::ReadOnly)) return;
        record = file.read(kMaxRecordRead);
    }
    if (!record.contains("\nPath=" + pathValue + "\n")) return; // another record took the name
    if (::unlinkat(place.Info.Get(), infoName.constData(), 0) == 0)
        Log(3, "CleanUpAfter", "Record of an entry never moved into the trash removed", llInfo,
            place.Path + "/info/" + infoName, 0);
    else
        Log(4, "CleanUpAfter", "Record of an entry never moved into the trash not removed", llWarning,
            place.Path + "/info/" + infoName, errno);
}

// One call's hold on the journal: taken with the journal locked (and a killed
// process's record cleaned up), emptied and unlocked when it goes. The lock is
// waited for within kFileLockBoundMs and the thread's cancel flag; not
// obtained, the call is refused (Refusal).
class TJournalSession {
public:
    TJournalSession() : Fd(OpenJournal(JournalPath)) {
        if (Fd.Get() < 0) return;
        Lock = std::make_unique<TFileLockGuard>(Fd.Get());
        switch (Lock->Result()) {
        case TFileLockResult::Locked:
            break;
        case TFileLockResult::TimedOut:
            Refused = {TFileOpResult::Busy, Lock->Error(), kJournalHeld};
            return;
        case TFileLockResult::Cancelled:
            Refused = {TFileOpResult::Cancelled, 0};
            return;
        case TFileLockResult::Failed:
            Log(6, "TJournalSession", "Trash journal not locked", llWarning, JournalPath, Lock->Error());
            return;
        }
        struct stat st {};
        if (::fstat(Fd.Get(), &st) != 0 || st.st_size == 0) return;
        QByteArray left(static_cast<qsizetype>(std::min<off_t>(st.st_size, kMaxRecordRead)),
                        Qt::Uninitialized);
        const ssize_t n = ::pread(Fd.Get(), left.data(), static_cast<size_t>(left.size()), 0);
        left.truncate(n < 0 ? 0 : n);
        for (const QByteArray& line : left.split('\n'))
            if (!line.isEmpty()) CleanUpAfter(line);
        Clear();
    }
    ~TJournalSession() {
        if (Locked()) Clear();
    }
    TJournalSession(const TJournalSession&) = delete;
    TJournalSession& operator=(const TJournalSession&) = delete;

    // Done, or why the call may not go on.
    const TFileOpStatus& Refusal() const { return Refused; }

    // Names the record about to be made, in place of any named before.
    void Note(const QByteArray& trashFolder, const QByteArray& trashName, const QByteArray& pathValue) {
        if (!Locked()) return;
        Clear();
        const QByteArray line =
            PercentEncode(trashFolder) + ' ' + PercentEncode(trashName) + ' ' + pathValue + '\n';
        if (!WriteAll(Fd.Get(), line.constData(), static_cast<size_t>(line.size())))
            Log(7, "Note", "Trash journal not written", llWarning, JournalPath, errno);
    }

private:
    bool Locked() const { return Lock && Lock->Locked(); }
    void Clear() {
        if (::ftruncate(Fd.Get(), 0) != 0)
            Log(8, "Clear", "Trash journal not emptied", llWarning, JournalPath, errno);
    }

    QByteArray JournalPath;
    TFd Fd;                               // closed after the lock is let go
    std::unique_ptr<TFileLockGuard> Lock; // null without a journal
    TFileOpStatus Refused;
};

// True when the folder open as fd is the entry or lies inside it.
bool IsWithin(int fd, const struct stat& entry) {
    TFd here(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (here.Get() < 0 || ::fstat(here.Get(), &st) != 0) return false;
    for (int depth = 0; depth < PATH_MAX / 2; ++depth) {
        if (st.st_dev == entry.st_dev && st.st_ino == entry.st_ino) return true;
        TFd parent(::openat(here.Get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat up {};
        if (parent.Get() < 0 || ::fstat(parent.Get(), &up) != 0) return false;
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) return false; // the root
        here = std::move(parent);
        st = up;
    }
    return false;
}

// The entry's result once the rename into files/ of place failed with error.
TFileOpStatus MoveFailure(int dirFd, const QByteArray& name, const struct stat& entry,
                          const TTrashPlace& place, int error) {
    struct stat st {};
    if (error == ENOENT && ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT)
        return {TFileOpResult::Vanished, ENOENT};
    if (error == EXDEV) return Refuse(kOtherFileSystem, error);
    if (error == EINVAL)
        return Refuse(IsWithin(place.Files.Get(), entry) ? kTrashInside : kNoNoReplace, error);
    if (error == ENOSPC || error == EDQUOT || error == EROFS) return Refuse(kFull, error);
    return Refuse(kNotMoved, error);
}

// True when the entry is the one listed: its device and inode and, but for a
// folder, its size (not a link's) and modification time, and its change time
// unless it was just renamed (a rename sets it).
bool AsListed(const TFileIdentity& listed, const struct stat& st, bool renamed) {
    if (listed.Device != static_cast<std::uint64_t>(st.st_dev) ||
        listed.Inode != static_cast<std::uint64_t>(st.st_ino))
        return false;
    if (S_ISDIR(st.st_mode)) return true;
    if (!renamed) return Matches(listed, st);
    return (S_ISLNK(st.st_mode) || listed.Size == static_cast<std::uint64_t>(st.st_size)) &&
           listed.WriteTime == FileTimeFromTimespec(st.st_mtim);
}

// The entry about to be renamed, checked again with the journal held: still
// the listed one, then the caller's own last check.
TFileOpStatus CheckBeforeMove(int dirFd, const QByteArray& name, const std::optional<TFileIdentity>& listed,
                              const std::function<TFileOpStatus()>& lastCheck) {
    if (listed) {
        struct stat st {};
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return {errno == ENOENT ? TFileOpResult::Vanished : TFileOpResult::Failed, errno};
        if (!AsListed(*listed, st, false)) return {TFileOpResult::Changed};
    }
    return lastCheck ? lastCheck() : TFileOpStatus{};
}

// --- Entries already in a trash -------------------------------------------------

using TInodeId = std::pair<dev_t, ino_t>;

// Adds the folder name of parent, when it is a real folder, and its files/ and info/ to trashes.
void AddTrashFolder(int parent, const char* name, std::vector<TInodeId>& trashes) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    trashes.emplace_back(st.st_dev, st.st_ino);
    const TFd trash(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const char* part : {"files", "info"})
        if (trash.Get() >= 0 && ::fstatat(trash.Get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            trashes.emplace_back(st.st_dev, st.st_ino);
}

// NoTrash when the entry name of the folder open as dirFd, or that folder or
// one above it, is one of the runner's trash folders (or its files/ or info/):
// the home trash, or $topdir/.Trash/$uid or $topdir/.Trash-$uid of each volume
// met on the way up to "/". Compared by device and inode, never by path text:
// trashed again, an entry would move within the trash and leave a record
// naming a file that is gone.
TFileOpStatus RefuseInTrashFolder(int dirFd, const QByteArray& name) {
    std::vector<TInodeId> trashes, chain;
    const QByteArray dataHome = QFile::encodeName(GetUserDataHome());
    if (!dataHome.isEmpty()) {
        const TFd data(::open(dataHome.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (data.Get() >= 0) AddTrashFolder(data.Get(), "Trash", trashes);
    }
    struct stat entry {};
    if (::fstatat(dirFd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) == 0)
        chain.emplace_back(entry.st_dev, entry.st_ino);
    const QByteArray uid = QByteArray::number(static_cast<qulonglong>(::geteuid()));
    const QByteArray ownTrash = ".Trash-" + uid;
    TFd here(::openat(dirFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    TFolderId id;
    bool known = here.Get() >= 0 && FolderId(here.Get(), id);
    for (int depth = 0; known && depth < PATH_MAX / 2; ++depth) {
        chain.emplace_back(id.Dev, id.Ino);
        TFd parent(::openat(here.Get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        TFolderId up;
        known = parent.Get() >= 0 && FolderId(parent.Get(), up);
        const bool root = known && up.Dev == id.Dev && up.Ino == id.Ino;
        const bool sameMount = !id.HasMountId || !up.HasMountId || id.MountId == up.MountId;
        if (!known || root || up.Dev != id.Dev || !sameMount) { // here is a volume's top folder
            AddTrashFolder(here.Get(), ownTrash.constData(), trashes);
            const TFd shared(::openat(here.Get(), ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (shared.Get() >= 0) AddTrashFolder(shared.Get(), uid.constData(), trashes);
        }
        if (root) break;
        here = std::move(parent);
        id = up;
    }
    for (const TInodeId& inode : chain)
        if (std::find(trashes.begin(), trashes.end(), inode) != trashes.end()) return Refuse(kInTrashFolder);
    return {};
}

// Where a refused entry that could not go back under its name is now. A refusal
// with a reason of its own keeps it and tells where after it (refused); one
// without (another entry had taken the listed one's place) is told by swapped.
TFileOpStatus LeftAfter(const TFileOpStatus& refusal, const char* swapped, const char* refused,
                        const QByteArray& where, int error) {
    if (!refusal.Detail) return RefusedAt(refusal.Result, error, swapped, where);
    TFileOpStatus status =
        RefusedAt(refusal.Result, refusal.Error ? refusal.Error : error, refusal.Detail, where);
    status.WhereDetail = refused;
    return status;
}

} // namespace

TFileOpStatus TrashAt(int dirFd, const QByteArray& folder, const QByteArray& name,
                      const std::optional<TFileIdentity>& listed,
                      const std::function<TFileOpStatus()>& lastCheck, const TLandedCheck& landedCheck) {
    if (!IsValidFileNameBytes(name)) return {TFileOpResult::BadName};
    if (!folder.startsWith('/')) return {TFileOpResult::Failed, EINVAL};
    if (const TFileOpStatus inTrash = RefuseInTrashFolder(dirFd, name); !inTrash.Ok()) return inTrash;
    TJournalSession journal;
    if (!journal.Refusal().Ok()) return journal.Refusal();
    struct stat entry {};
    if (::fstatat(dirFd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return {errno == ENOENT ? TFileOpResult::Vanished : TFileOpResult::Failed, errno};

    const QByteArray dataHome = QFile::encodeName(GetUserDataHome());
    const QByteArray original = folder == "/" ? "/" + name : folder + "/" + name;
    TTrashPlace place;
    // The volume's trash folders made here go again unless they hold what was trashed (or its record).
    const TScopeExit removeMade([&place] { RemoveMadeFolders(place.Made); });
    QByteArray pathValue;
    // Without a data home there is no home trash: never "/Trash".
    if (!dataHome.isEmpty() && InHomeTrashMount(dataHome + "/Trash", dirFd, entry)) {
        const TFileOpStatus opened = OpenHomeTrash(dataHome, place);
        if (!opened.Ok()) return opened;
        pathValue = PercentEncode(original);
    } else {
        TFd top;
        QByteArray topDir;
        TFileOpStatus opened = FindTopFolder(dirFd, folder, top, topDir);
        if (opened.Ok()) opened = OpenVolumeTrash(top.Get(), topDir, place);
        if (!opened.Ok()) return opened;
        pathValue = PercentEncode(original.mid(topDir == "/" ? 1 : topDir.size() + 1));
    }
    const QByteArray record = Record(pathValue);

    for (int attempt = 1; attempt <= kNameTries; ++attempt) {
        const QByteArray trashName = TrashName(name, attempt);
        const QByteArray infoName = trashName + ".trashinfo";
        journal.Note(place.Path, trashName, pathValue);
        FileOpStepReached(fsTrashJournalled);
        TFd info(::openat(place.Info.Get(), infoName.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (info.Get() < 0) {
            if (errno == EEXIST) continue;
            return Refuse(kFull, errno);
        }
        bool keepRecord = false;
        const TScopeExit removeRecord([&] {
            if (!keepRecord) ::unlinkat(place.Info.Get(), infoName.constData(), 0);
        });
        if (!WriteAll(info.Get(), record.constData(), static_cast<size_t>(record.size())))
            return Refuse(kFull, errno);
        if (::close(info.Disown()) != 0) return Refuse(kFull, errno);
        FileOpStepReached(fsTrashInfoWritten);
        const TFileOpStatus checked = CheckBeforeMove(dirFd, name, listed, lastCheck);
        if (!checked.Ok()) return checked;
        FileOpStepReached(fsTrashChecked);
        if (::renameat2(dirFd, name.constData(), place.Files.Get(), trashName.constData(),
                        RENAME_NOREPLACE) == 0) {
            FileOpStepReached(fsTrashLanded);
            // Checked where it landed, in files/ that no one else may write, then by the caller there.
            struct stat landed {};
            const bool seen =
                ::fstatat(place.Files.Get(), trashName.constData(), &landed, AT_SYMLINK_NOFOLLOW) == 0;
            const bool swapped =
                (listed || landedCheck) && (!seen || (listed && !AsListed(*listed, landed, true)));
            const TFileOpStatus kept = swapped       ? TFileOpStatus{TFileOpResult::Changed}
                                       : landedCheck ? landedCheck(place.Files.Get(), trashName, landed)
                                                     : TFileOpStatus{};
            if (!kept.Ok()) {
                // Back under its name, or beside it where its owner finds it; its record goes.
                const TPutBackResult back = PutBackNoReplace(place.Files.Get(), trashName, dirFd, name);
                if (back.How == TPutBack::UnderName) return kept;
                if (back.How == TPutBack::Beside) {
                    const QByteArray beside = PlaceUnder(folder, back.Name);
                    Log(11, "TrashAt",
                        "An entry refused where it landed is back beside its name: its name is taken",
                        llWarning, beside, 0);
                    return LeftAfter(kept, kPutBeside, kRefusedBeside, beside, 0);
                }
                keepRecord = true; // restorable from the trash
                Log(10, "TrashAt",
                    swapped ? "An entry that is not the listed one stays in the trash: its name is taken"
                            : "An entry refused where it landed stays in the trash: its name is taken",
                    llWarning, place.Path + "/files/" + trashName, back.Error);
                return LeftAfter(kept, kStaysAt, kRefusedStays, place.Path + "/files/" + trashName,
                                 back.Error);
            }
            keepRecord = true;
            FileOpStepReached(fsTrashMoved);
            return {};
        }
        if (errno != EEXIST) return MoveFailure(dirFd, name, entry, place, errno);
    }
    return Refuse(kNoFreeName, EEXIST);
}
