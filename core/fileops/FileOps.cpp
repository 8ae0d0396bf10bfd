#include "core/fileops/FileOps.h"

#include "core/Libspec.h"
#include "core/fileops/EntryMove.h"
#include "core/fileops/FileOpsInternal.h"
#include "core/fileops/LinkReplace.h"
#include "core/fileops/Trash.h"
#include "platform/MountLayers.h"

#include <QFile>
#include <QList>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace nsFileOps;

namespace {

std::atomic<TFileOpStepHook> StepHook{nullptr};
std::atomic<std::uint64_t> RenumberingDevice{0}; // TakeAsRenumbering

// The inode number the FUSE library gives a volume's root when the server gives none (FUSE_ROOT_ID).
constexpr std::uint64_t kFuseLibraryRoot = 1;
// statx's request for the mount's unique id (STATX_MNT_ID_UNIQUE), newer than Debian 12's headers.
constexpr unsigned kStatxUniqueMountId = 0x4000U;

// The real path's components opened one by one with O_NOFOLLOW, where openat2 is missing.
int OpenWalking(const QByteArray& realPath, int flags) {
    TFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) return -1;
    const QList<QByteArray> parts = realPath.split('/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray& part = parts[i];
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") {
            errno = ELOOP;
            return -1;
        }
        const bool last = i == parts.size() - 1;
        const int f =
            last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        dir.Reset(::openat(dir.Get(), part.constData(), f));
        if (dir.Get() < 0) return -1;
    }
    return dir.Disown();
}

// The mount of the folder open as dirFd, from the kernel's own record of it (no server is asked): its id
// in the mount table, which the kernel gives again once the mount is gone, and where the kernel tells
// it (6.8 and later) its unique id, which it never gives again while it runs (0: not told). False when
// it cannot be told or the entry st lies on another device than its folder (a mount on the entry).
bool MountOfEntry(int dirFd, const struct stat& st, std::uint64_t& mountId,
                  std::uint64_t* uniqueId = nullptr) {
    struct statx sx {};
    if (::statx(dirFd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0 ||
        makedev(sx.stx_dev_major, sx.stx_dev_minor) != static_cast<dev_t>(st.st_dev))
        return false;
    mountId = sx.stx_mnt_id;
    if (!uniqueId) return true;
    *uniqueId = 0;
    struct statx unique {};
    if (::statx(dirFd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kStatxUniqueMountId, &unique) == 0 &&
        (unique.stx_mask & kStatxUniqueMountId) != 0 &&
        makedev(unique.stx_dev_major, unique.stx_dev_minor) == static_cast<dev_t>(st.st_dev))
        *uniqueId = unique.stx_mnt_id;
    return true;
}

// FAT or exFAT by the mount's type, or a FUSE mount whose root has the number the FUSE library gives it.
bool MountRenumbers(std::uint64_t mountId, const struct stat& st) {
    const std::uint64_t taken = RenumberingDevice.load(std::memory_order_relaxed);
    if (taken != 0 && taken == static_cast<std::uint64_t>(st.st_dev)) return true;
    for (const TMountRecord& mount : ReadMountRecords()) {
        if (static_cast<std::uint64_t>(mount.Id) != mountId) continue;
        const std::string& type = mount.Type;
        if (type == "vfat" || type == "msdos" || type == "exfat") return true;
        const bool fuse = type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0 ||
                          type.rfind("fuseblk.", 0) == 0;
        if (!fuse) return false;
        struct statx root {};
        return ::statx(AT_FDCWD, mount.Point.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO,
                       &root) == 0 &&
               makedev(root.stx_dev_major, root.stx_dev_minor) == static_cast<dev_t>(st.st_dev) &&
               root.stx_ino == kFuseLibraryRoot;
    }
    return false;
}

// The entry placed has the birth time identity lists, if it lists one: read through its hold, or at its
// name when it is only looked at (the same entry as placed). Not when the volume gives none now.
bool BirthKept(const TFileIdentity& identity, const TPlacedEntry& placed) {
    if (identity.BirthTime == 0) return true;
    const bool held = placed.Pin.Get() >= 0;
    struct stat st {};
    TFileTime birthTime = 0;
    if (StatAtWithBirth(held ? placed.Pin.Get() : placed.Dir.Get(), held ? "" : placed.Name.constData(),
                        (held ? AT_EMPTY_PATH : 0) | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, st,
                        birthTime) != 0)
        return false;
    return st.st_dev == placed.Stat.st_dev && st.st_ino == placed.Stat.st_ino &&
           birthTime == identity.BirthTime;
}

} // namespace

namespace nsFileOps {

void SyncFolder(int dirFd) {
    const TFd dir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) ::fsync(dir.Get());
}

bool WriteAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

ssize_t ReadFull(int fd, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

QString PathForLog(const QByteArray& path) {
    return QFile::decodeName(path);
}

} // namespace nsFileOps

TFd::~TFd() {
    if (Fd >= 0) ::close(Fd);
}

TFd& TFd::operator=(TFd&& other) noexcept {
    if (this != &other) Reset(other.Disown());
    return *this;
}

void TFd::Reset(int fd) {
    if (Fd >= 0) ::close(Fd);
    Fd = fd;
}

void SetFileOpStepHook(TFileOpStepHook hook) {
    StepHook.store(hook);
}

void FileOpStepReached(TFileOpStep step) {
    if (TFileOpStepHook hook = StepHook.load()) hook(step);
}

const char* FileOpResultText(TFileOpResult result) {
    static const char* const kReasons[] = {
        "done",
        "the file no longer exists",
        "changed since the scan",
        "the file is read-only",
        "the same file as the kept file",
        "not a regular file",
        "the target name is taken",
        "the name cannot be used",
        "the trash refused the file",
        "the contents differ from the file in column 1",
        "the files are on different file systems",
        "the operation failed",
        "cancelled",
        "no kept copy of the group is left as the scan saw it",
        "a hard link would change the file's owner or permissions",
        "a folder of the target belongs to another user or others may write it",
        "another process holds a lock the command needs",
        "the file in column 1 is another user's, or others may write or move it",
    };
    return kReasons[static_cast<int>(result)];
}

QString FileOpReason(const TFileOpStatus& status) {
    QString reason = QString::fromLatin1(FileOpResultText(status.Result));
    if (status.Detail)
        reason += QStringLiteral(": ") +
                  QString::fromLatin1(status.Detail).replace(QLatin1String("%0%"), PathForLog(status.Where));
    if (status.WhereDetail)
        reason +=
            QStringLiteral("; ") +
            QString::fromLatin1(status.WhereDetail).replace(QLatin1String("%0%"), PathForLog(status.Where));
    if (status.Error != 0)
        reason += QStringLiteral(" (errno %1: %2)")
                      .arg(status.Error)
                      .arg(QString::fromLocal8Bit(std::strerror(status.Error)));
    return reason;
}

TFileIdentity IdentityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev),  static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), FileTimeFromTimespec(st.st_mtim),
            FileTimeFromTimespec(st.st_ctim),       static_cast<std::uint32_t>(st.st_mode & S_IFMT)};
}

bool Matches(const TFileIdentity& identity, const struct stat& st) {
    // A symbolic link is listed with size 0; its inode and change time pin it.
    return identity.Device == static_cast<std::uint64_t>(st.st_dev) &&
           identity.Inode == static_cast<std::uint64_t>(st.st_ino) &&
           (S_ISLNK(st.st_mode) || identity.Size == static_cast<std::uint64_t>(st.st_size)) &&
           identity.WriteTime == FileTimeFromTimespec(st.st_mtim) &&
           identity.ChangeTime == FileTimeFromTimespec(st.st_ctim);
}

bool IdentityKeptBy(const TFileIdentity& identity, const struct stat& st) {
    return identity.Type != 0 && identity.Type == static_cast<std::uint32_t>(st.st_mode & S_IFMT) &&
           identity.Device == static_cast<std::uint64_t>(st.st_dev) &&
           (S_ISLNK(st.st_mode) || identity.Size == static_cast<std::uint64_t>(st.st_size)) &&
           identity.WriteTime == FileTimeFromTimespec(st.st_mtim);
}

bool RenumbersInodes(int dirFd, const struct stat& st) {
    std::uint64_t mountId = 0;
    return MountOfEntry(dirFd, st, mountId) && MountRenumbers(mountId, st);
}

void TakeAsRenumbering(std::uint64_t device) {
    RenumberingDevice.store(device);
}

bool TRealFolders::Renumbers(int dirFd, const struct stat& st) {
    std::uint64_t mountId = 0, uniqueId = 0;
    if (!MountOfEntry(dirFd, st, mountId, &uniqueId)) return false;
    // An id the kernel gives again may name another volume mounted at the same place later in the
    // command: its answer is not kept.
    if (uniqueId == 0) return MountRenumbers(mountId, st);
    const QPair<quint64, quint64> key(uniqueId, static_cast<quint64>(st.st_dev));
    const auto known = Numbering.constFind(key);
    if (known != Numbering.constEnd()) return known.value();
    const bool renumbers = MountRenumbers(mountId, st);
    Numbering.insert(key, renumbers);
    return renumbers;
}

QByteArray TPlacedEntry::Path() const {
    return Folder == "/" ? "/" + Name : Folder + "/" + Name;
}

int OpenRealPath(const QByteArray& realPath, int flags) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, realPath.constData(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    return OpenWalking(realPath, flags);
}

bool TRealFolders::Resolve(const QByteArray& folder, QByteArray& real) {
    const auto known = Known.constFind(folder);
    if (known != Known.constEnd()) {
        real = known.value();
        return true;
    }
    char buffer[PATH_MAX];
    if (!::realpath(folder.constData(), buffer)) return false;
    real = buffer;
    if (Known.size() > 4096) Known.clear(); // a command over many folders keeps the recent ones
    Known.insert(folder, real);
    return true;
}

TFileOpStatus PlaceEntry(const QByteArray& path, TPlacedEntry& out, TRealFolders* folders, TPlacing placing) {
    const QByteArray name = PathName(path);
    if (!IsValidFileNameBytes(name) || !path.startsWith('/')) return Fail(TFileOpResult::BadName);
    TRealFolders once;
    if (!(folders ? folders : &once)->Resolve(PathFolder(path), out.Folder)) return FailErrno();
    out.Name = name;
    out.Dir.Reset(OpenRealPath(out.Folder, O_PATH | O_DIRECTORY));
    if (out.Dir.Get() < 0) {
        // The folder was swapped for a link (or removed) since its real path was read.
        return errno == ENOENT ? FailErrno() : Fail(TFileOpResult::Changed, errno);
    }
    if (placing == TPlacing::LookOnly) {
        out.Pin.Reset();
        if (::fstatat(out.Dir.Get(), name.constData(), &out.Stat, AT_SYMLINK_NOFOLLOW) != 0)
            return FailErrno();
        return {};
    }
    out.Pin.Reset(::openat(out.Dir.Get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (out.Pin.Get() < 0 || ::fstat(out.Pin.Get(), &out.Stat) != 0) return FailErrno();
    return {};
}

TFileOpStatus PlaceFile(const QByteArray& path, const TFileIdentity& identity, TPlacedEntry& out,
                        TRealFolders* folders, TPlacing placing) {
    const TFileOpStatus placed = PlaceEntry(path, out, folders, placing);
    if (!placed.Ok()) return placed;
    if (Matches(identity, out.Stat)) return {};
    // A number given anew: the entry at the listed path, compared by what its volume keeps. Under the
    // listed number the inode is the one the scan saw, and the whole comparison holds on every volume.
    if (static_cast<std::uint64_t>(out.Stat.st_ino) != identity.Inode && IdentityKeptBy(identity, out.Stat) &&
        (folders ? folders->Renumbers(out.Dir.Get(), out.Stat) : RenumbersInodes(out.Dir.Get(), out.Stat)) &&
        BirthKept(identity, out))
        return {};
    return Fail(TFileOpResult::Changed);
}

QByteArray DescriptorPath(int fd) {
    char path[PATH_MAX];
    const QByteArray self = "/proc/thread-self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(self.constData(), path, sizeof path);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof path) || path[0] != '/') return {};
    return QByteArray(path, n);
}

TFileOpStatus CheckWritable(const TPlacedEntry& entry, bool ignoreReadOnly) {
    const bool owned = entry.Stat.st_uid == ::geteuid();
    const bool writable =
        ::faccessat(entry.Dir.Get(), entry.Name.constData(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
    if (owned && writable) return {};
    if (ignoreReadOnly && (owned || writable)) return {};
    return Fail(TFileOpResult::ReadOnly, 0, owned ? nullptr : "it belongs to another user");
}

QByteArray PathFolder(const QByteArray& path) {
    const int slash = path.lastIndexOf('/');
    if (slash < 0) return ".";
    if (slash == 0) return "/";
    return path.left(slash);
}

QByteArray PathName(const QByteArray& path) {
    return path.mid(path.lastIndexOf('/') + 1);
}

bool IsValidFileNameBytes(const QByteArray& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

bool MakeFolders(const QByteArray& path, mode_t mode, int* error) {
    return MakeFolders(path, mode, error, nullptr);
}

bool MakeFolders(const QByteArray& path, mode_t mode, int* error, std::vector<TMadeFolder>* made) {
    struct stat st {};
    if (::stat(path.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        if (error) *error = ENOTDIR;
        return false;
    }
    const QByteArray parent = PathFolder(path);
    if (parent != path && !MakeFolders(parent, mode, error, made)) return false;
    if (::mkdir(path.constData(), mode) == 0) {
        if (made && ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)) made->push_back({path, st});
    } else if (errno != EEXIST) {
        if (error) *error = errno;
        return false;
    }
    if (::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (error) *error = ENOTDIR;
    return false;
}

int RemoveMadeFolders(const std::vector<TMadeFolder>& made) {
    int removed = 0;
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
        const TFd parent(::open(PathFolder(folder->Path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const QByteArray name = PathName(folder->Path);
        struct stat now {};
        if (parent.Get() < 0 || ::fstatat(parent.Get(), name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0)
            break;
        // The folder made, by its inode (its times changed with the folders made in it).
        const bool same = S_ISDIR(now.st_mode) && now.st_dev == folder->Stat.st_dev &&
                          now.st_ino == folder->Stat.st_ino && now.st_uid == ::geteuid();
        // rmdir takes it only while it is empty; a folder that stays keeps the ones above it.
        if (!same || ::unlinkat(parent.Get(), name.constData(), AT_REMOVEDIR) != 0) break;
        ++removed;
    }
    return removed;
}

QByteArray PlaceUnder(const QByteArray& root, const QByteArray& path) {
    QByteArray base = root;
    while (base.size() > 1 && base.endsWith('/'))
        base.chop(1);
    return path.startsWith('/') ? base + path : base + "/" + path;
}

namespace {

// The target's folder (made with 0700 where missing) and name, for the path-based calls.
TFileOpStatus OpenTargetOf(const QByteArray& to, TFd& dir) {
    char real[PATH_MAX];
    if (!::realpath(PathFolder(to).constData(), real)) return FailErrno();
    dir.Reset(OpenRealPath(real, O_PATH | O_DIRECTORY));
    if (dir.Get() < 0) return Fail(TFileOpResult::Failed, errno);
    return {};
}

} // namespace

namespace {

// Places from, opens to's folder, then moves or copies into to's name.
TFileOpStatus PathToPath(const QByteArray& from, const QByteArray& to, bool move) {
    TPlacedEntry entry;
    TFileOpStatus status = PlaceEntry(from, entry);
    if (!status.Ok()) return status;
    TFd dir;
    status = OpenTargetOf(to, dir);
    if (!status.Ok()) return status;
    return move ? MoveEntry(entry, dir.Get(), PathName(to)) : CopyEntry(entry, dir.Get(), PathName(to));
}

} // namespace

TFileOpStatus MoveNoReplace(const QByteArray& from, const QByteArray& to) {
    return PathToPath(from, to, true);
}

TFileOpStatus CopyNoReplace(const QByteArray& from, const QByteArray& to) {
    return PathToPath(from, to, false);
}

TFileOpStatus ReplaceWithLink(const QByteArray& master, const QByteArray& duplicate, bool hard) {
    TPlacedEntry m, d;
    TFileOpStatus status = PlaceEntry(master, m);
    if (!status.Ok()) return status;
    status = PlaceEntry(duplicate, d);
    if (!status.Ok()) return status;
    return ReplaceEntryWithLink(m, d, hard);
}

TFileOpStatus TrashFile(const QByteArray& path) {
    QByteArray trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith('/'))
        trimmed.chop(1);
    TPlacedEntry entry;
    const TFileOpStatus placed = PlaceEntry(trimmed, entry);
    if (!placed.Ok()) return placed;
    return TrashAt(entry.Dir.Get(), entry.Folder, entry.Name);
}
