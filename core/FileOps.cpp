#include "core/FileOps.h"

#include "core/FileLock.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/Trash.h"
#include "platform/ScopeExit.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/openat2.h>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kSource[] = "FileOps";
constexpr int kLineOwnerNotKept = 101;
constexpr int kLineAttributeLost = 102;
constexpr int kLineMadeNotNoted = 103;
constexpr int kLineLeftFolderRemoved = 104;
constexpr int kLineSourceNotPutBack = 105;
constexpr int kLineTemporaryNotNoted = 106;
constexpr int kLineLeftTemporaryRemoved = 107;

constexpr const char* kLogSourceNotPutBack =
    "A file that took a moved file's place stays in a hidden folder beside it: its name is taken";
constexpr const char* kNoPrivateFolder = "no private folder could be made beside the source";
constexpr const char* kSourceNotPutBack =
    "another file took the source's place and could not be put back: it stays in a hidden folder beside it";

constexpr const char* kAccessListUnread = "an access list cannot be read";
constexpr const char* kMasterChanged = "the file in column 1 changed while it was linked";
constexpr const char* kTargetOwner = "its owner is not the duplicate's";
constexpr const char* kTargetWritable = "its permissions let others write it";
constexpr const char* kTargetFolderOwner = "a folder on its path is another user's";
constexpr const char* kTargetFolderOpen = "a folder on its path lets others rename or remove it";

std::atomic<TFileOpStepHook> StepHook{nullptr};

void Step(TFileOpStep step) {
    if (TFileOpStepHook hook = StepHook.load()) hook(step);
}

TFileOpStatus Fail(TFileOpResult result, int error = 0, const char* detail = nullptr) {
    return {result, error, detail};
}
TFileOpStatus FailErrno() {
    return {errno == ENOENT ? TFileOpResult::Vanished : TFileOpResult::Failed, errno, nullptr};
}

bool SameIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file in the same version: nothing was written to it, nor its inode changed.
bool SameVersion(const struct stat& a, const struct stat& b) {
    return SameIdentity(a, b) && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
           SameTime(a.st_ctim, b.st_ctim);
}

// The same version with the same links, owner and mode.
bool SameState(const struct stat& a, const struct stat& b) {
    return SameVersion(a, b) && a.st_nlink == b.st_nlink && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid;
}

// A name in a folder that no file has now: ".corvina-<tag>-<random hex>".
QByteArray TemporaryName(const char* tag) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return QByteArray(".corvina-") + tag + "-" + QByteArray::number(static_cast<qulonglong>(random()), 16);
}

// Renames within one folder pair into a name that stays free: renameat2 with
// RENAME_NOREPLACE, or a link and the old name's removal where the volume lacks
// the flag (both names stand in between: nothing is lost).
int RenameNoReplace(int fromDir, const QByteArray& from, int toDir, const QByteArray& to) {
    if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::linkat(fromDir, from.constData(), toDir, to.constData(), 0) != 0) return -1;
    if (::unlinkat(fromDir, from.constData(), 0) != 0) return -1;
    return 0;
}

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

// Reads up to size bytes; fewer only at the end of the file. -1 on error.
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

constexpr size_t kBufferSize = 256 * 1024;

// A buffer for a file of this size, not cleared: small files take small buffers.
struct TBuffer {
    explicit TBuffer(off_t fileSize)
        : Size(std::clamp<size_t>(static_cast<size_t>(std::max<off_t>(fileSize, 0)) + 1, 1, kBufferSize)),
          Data(new char[Size]) {}
    char* data() { return Data.get(); }
    size_t size() const { return Size; }
    size_t Size;
    std::unique_ptr<char[]> Data;
};

QString PathForLog(const QByteArray& path) {
    return QFile::decodeName(path);
}

// A hidden temporary name beside the user's files, noted in its command's
// record from just after it is made until it has its final name or is gone.
class TTemporaryNote {
public:
    // Removes first what killed commands left; sweep null: the call stands for a command of its own.
    explicit TTemporaryNote(TLeftoverSweep* sweep) : Sweep(sweep ? sweep : &Own.emplace()) {
        Sweep->BeforeTemporary();
    }
    ~TTemporaryNote() {
        if (Noted) Sweep->TemporaryDone();
    }
    TTemporaryNote(const TTemporaryNote&) = delete;
    TTemporaryNote& operator=(const TTemporaryNote&) = delete;
    void Made(int dirFd, const QByteArray& name, bool otherName) {
        Sweep->NoteTemporary(dirFd, name, otherName);
        Noted = true;
    }

private:
    std::optional<TLeftoverSweep> Own;
    TLeftoverSweep* Sweep;
    bool Noted = false;
};

// Copies the extended attributes of in to out. A user attribute that the target
// cannot hold is logged and left; any other refusal fails the copy.
TFileOpStatus CopyAttributes(int in, int out, const QByteArray& path) {
    ssize_t size = ::flistxattr(in, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? TFileOpStatus{} : Fail(TFileOpResult::Failed, errno);
    std::vector<char> names(static_cast<size_t>(size) + 1);
    size = ::flistxattr(in, names.data(), names.size());
    if (size < 0) return Fail(TFileOpResult::Failed, errno);
    std::vector<char> value;
    for (const char* name = names.data(); name < names.data() + size; name += std::strlen(name) + 1) {
        ssize_t length = ::fgetxattr(in, name, nullptr, 0);
        if (length < 0) return Fail(TFileOpResult::Failed, errno, "an extended attribute could not be read");
        value.resize(static_cast<size_t>(length) + 1);
        length = ::fgetxattr(in, name, value.data(), value.size());
        if (length < 0) return Fail(TFileOpResult::Failed, errno, "an extended attribute could not be read");
        if (::fsetxattr(out, name, value.data(), static_cast<size_t>(length), 0) == 0) continue;
        const int error = errno;
        if (std::strncmp(name, "user.", 5) == 0 && (error == ENOTSUP || error == EOPNOTSUPP)) {
            if (Logs)
                Logs->Log(kSource, kLineAttributeLost, "CopyAttributes",
                          QStringLiteral("The target cannot hold the extended attribute %1: it is not kept")
                              .arg(QString::fromLatin1(name)),
                          llWarning, PathForLog(path), error, false);
            continue;
        }
        return Fail(TFileOpResult::Failed, error, "an extended attribute could not be kept");
    }
    return {};
}

// Gives out the source's owner (where the runner may), attributes, mode and times, then syncs it.
TFileOpStatus KeepMetadata(int in, int out, const struct stat& source, const QByteArray& path) {
    struct stat now {};
    if (::fstat(out, &now) != 0) return Fail(TFileOpResult::Failed, errno);
    if ((now.st_uid != source.st_uid || now.st_gid != source.st_gid) &&
        ::fchown(out, source.st_uid, source.st_gid) != 0 && Logs)
        Logs->Log(kSource, kLineOwnerNotKept, "KeepMetadata",
                  QStringLiteral("The owner %1:%2 cannot be given to the copy")
                      .arg(source.st_uid)
                      .arg(source.st_gid),
                  llWarning, PathForLog(path), errno, false);
    const TFileOpStatus attributes = CopyAttributes(in, out, path);
    if (!attributes.Ok()) return attributes;
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::fchmod(out, source.st_mode & 07777) != 0 || ::futimens(out, times) != 0 || ::fsync(out) != 0)
        return Fail(TFileOpResult::Failed, errno);
    struct stat written {};
    if (::fstat(out, &written) != 0) return Fail(TFileOpResult::Failed, errno);
    if (written.st_size != source.st_size) return Fail(TFileOpResult::Failed, EIO);
    return {};
}

// Stops with Cancelled at the next chunk once the thread's command is cancelled.
TFileOpStatus CopyData(int in, int out, off_t size) {
    TBuffer buffer(size);
    for (;;) {
        if (CancelRequested()) return Fail(TFileOpResult::Cancelled);
        const ssize_t n = ReadFull(in, buffer.data(), buffer.size());
        if (n < 0) return Fail(TFileOpResult::Failed, errno);
        if (n == 0) return {};
        if (!WriteAll(out, buffer.data(), n)) return Fail(TFileOpResult::Failed, errno);
    }
}

// Links the unnamed file out into toDir as toName; EEXIST when the name is taken.
int LinkUnnamed(int out, int toDir, const QByteArray& toName) {
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(out);
    if (::linkat(AT_FDCWD, self.constData(), toDir, toName.constData(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    return ::linkat(out, "", toDir, toName.constData(), AT_EMPTY_PATH); // no /proc
}

// Copies the regular file open as in (of lstat source) to the free name toName,
// complete and synced before it has a name.
TFileOpStatus CopyRegular(int in, const struct stat& source, int toDir, const QByteArray& toName,
                          const QByteArray& path, TLeftoverSweep* sweep) {
    TFd out(::openat(toDir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (out.Get() >= 0) {
        TFileOpStatus done = CopyData(in, out.Get(), source.st_size);
        if (!done.Ok()) return done;
        Step(fsCopyWritten);
        done = KeepMetadata(in, out.Get(), source, path);
        if (!done.Ok()) return done;
        Step(fsCopySynced);
        if (LinkUnnamed(out.Get(), toDir, toName) != 0)
            return Fail(errno == EEXIST ? TFileOpResult::Taken : TFileOpResult::Failed, errno);
        SyncFolder(toDir);
        return {};
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(TFileOpResult::Failed, errno);
    // The volume has no unnamed files: a hidden name, removed by the next command if we are killed.
    TTemporaryNote note(sweep);
    QByteArray tmp;
    for (int attempt = 0; attempt < 16 && out.Get() < 0; ++attempt) {
        tmp = TemporaryName("copy");
        out.Reset(
            ::openat(toDir, tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (out.Get() < 0 && errno != EEXIST) return Fail(TFileOpResult::Failed, errno);
    }
    if (out.Get() < 0) return Fail(TFileOpResult::Failed, EEXIST);
    note.Made(toDir, tmp, false);
    bool keep = false;
    const TScopeExit removeTmp([&] {
        if (!keep) ::unlinkat(toDir, tmp.constData(), 0);
    });
    TFileOpStatus done = CopyData(in, out.Get(), source.st_size);
    if (!done.Ok()) return done;
    Step(fsCopyWritten);
    done = KeepMetadata(in, out.Get(), source, path);
    if (!done.Ok()) return done;
    if (::close(out.Disown()) != 0) return Fail(TFileOpResult::Failed, errno);
    Step(fsCopySynced);
    if (RenameNoReplace(toDir, tmp, toDir, toName) != 0)
        return Fail(errno == EEXIST ? TFileOpResult::Taken : TFileOpResult::Failed, errno);
    keep = true;
    SyncFolder(toDir);
    return {};
}

// A symbolic link made again with the same target, owner and times.
TFileOpStatus CopyLink(const TPlacedEntry& from, int toDir, const QByteArray& toName, TLeftoverSweep* sweep) {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(from.Dir.Get(), from.Name.constData(), target.data(), target.size() - 1);
    if (n < 0) return FailErrno();
    target[static_cast<size_t>(n)] = 0;
    TTemporaryNote note(sweep);
    QByteArray tmp;
    bool made = false;
    for (int attempt = 0; attempt < 16 && !made; ++attempt) {
        tmp = TemporaryName("copy");
        made = ::symlinkat(target.data(), toDir, tmp.constData()) == 0;
        if (!made && errno != EEXIST) return Fail(TFileOpResult::Failed, errno);
    }
    if (!made) return Fail(TFileOpResult::Failed, EEXIST);
    note.Made(toDir, tmp, false);
    ::fchownat(toDir, tmp.constData(), from.Stat.st_uid, from.Stat.st_gid, AT_SYMLINK_NOFOLLOW);
    const struct timespec times[2] = {from.Stat.st_atim, from.Stat.st_mtim};
    ::utimensat(toDir, tmp.constData(), times, AT_SYMLINK_NOFOLLOW);
    Step(fsCopySynced);
    if (RenameNoReplace(toDir, tmp, toDir, toName) != 0) {
        const int error = errno;
        ::unlinkat(toDir, tmp.constData(), 0);
        return Fail(error == EEXIST ? TFileOpResult::Taken : TFileOpResult::Failed, error);
    }
    SyncFolder(toDir);
    return {};
}

// Removes the source of a move, found by name as the version copied (source),
// where no one else can swap it: renamed into a folder of the runner's made
// beside it (0700), checked there (not its change time, which the rename
// sets) and unlinked there. Another file is put back under its name, and the
// copy at toName goes (Changed).
TFileOpStatus RemoveMovedSource(const TPlacedEntry& from, const struct stat& source, int toDir,
                                const QByteArray& toName) {
    const int dir = from.Dir.Get();
    const auto removeCopy = [&] { ::unlinkat(toDir, toName.constData(), 0); };
    QByteArray hidden;
    bool made = false;
    for (int attempt = 0; attempt < 16 && !made; ++attempt) {
        hidden = TemporaryName("gone");
        made = ::mkdirat(dir, hidden.constData(), 0700) == 0;
        if (!made && errno != EEXIST) break;
    }
    if (!made) {
        const int error = errno;
        removeCopy();
        return Fail(TFileOpResult::Failed, error, kNoPrivateFolder);
    }
    const TFd place(::openat(dir, hidden.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat own {};
    if (place.Get() < 0 || ::fstat(place.Get(), &own) != 0 || !S_ISDIR(own.st_mode) ||
        own.st_uid != ::geteuid() || (own.st_mode & 077) != 0) {
        removeCopy(); // another folder took the name: it is not ours to remove
        return Fail(TFileOpResult::Failed, EPERM, kNoPrivateFolder);
    }
    bool keepFolder = false;
    const TScopeExit removeFolder([&] {
        struct stat there {};
        if (!keepFolder && ::fstatat(dir, hidden.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameIdentity(there, own))
            ::unlinkat(dir, hidden.constData(), AT_REMOVEDIR); // only while empty
    });
    if (::renameat(dir, from.Name.constData(), place.Get(), from.Name.constData()) != 0) return FailErrno();
    struct stat moved {};
    if (::fstatat(place.Get(), from.Name.constData(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameIdentity(moved, source) && moved.st_size == source.st_size &&
        SameTime(moved.st_mtim, source.st_mtim)) {
        if (::unlinkat(place.Get(), from.Name.constData(), 0) != 0) {
            const int error = errno;
            RenameNoReplace(place.Get(), from.Name, dir, from.Name);
            return Fail(TFileOpResult::Failed, error);
        }
        Step(fsSourceRemoved);
        return {};
    }
    if (RenameNoReplace(place.Get(), from.Name, dir, from.Name) != 0) {
        const int error = errno;
        keepFolder = true;
        if (Logs)
            Logs->Log(kSource, kLineSourceNotPutBack, "RemoveMovedSource", kLogSourceNotPutBack, llWarning,
                      PathForLog(from.Folder + "/" + hidden + "/" + from.Name), error, false);
        removeCopy();
        return Fail(TFileOpResult::Changed, error, kSourceNotPutBack);
    }
    removeCopy(); // our own copy of the version that was swapped away
    return Fail(TFileOpResult::Changed);
}

// Copies from to the free name; keepSource false removes the source once the
// copy has its name and the source is still the version that was copied.
TFileOpStatus CopyAcross(const TPlacedEntry& from, int toDir, const QByteArray& toName, bool keepSource,
                         TLeftoverSweep* sweep) {
    struct stat source {};
    if (::fstatat(from.Dir.Get(), from.Name.constData(), &source, AT_SYMLINK_NOFOLLOW) != 0)
        return FailErrno();
    if (!SameVersion(source, from.Stat)) return Fail(TFileOpResult::Changed);
    if (S_ISLNK(source.st_mode)) {
        const TFileOpStatus made = CopyLink(from, toDir, toName, sweep);
        if (!made.Ok()) return made;
    } else if (S_ISREG(source.st_mode)) {
        const TFd in(
            ::openat(from.Dir.Get(), from.Name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (in.Get() < 0) return FailErrno();
        struct stat opened {};
        if (::fstat(in.Get(), &opened) != 0) return Fail(TFileOpResult::Failed, errno);
        if (!SameVersion(opened, source)) return Fail(TFileOpResult::Changed);
        const TFileOpStatus made = CopyRegular(in.Get(), source, toDir, toName, from.Path(), sweep);
        if (!made.Ok()) return made;
    } else {
        return Fail(TFileOpResult::NotRegular);
    }
    Step(fsCopyRenamed);
    if (keepSource) return {};
    // The source goes only when it is still the file that was copied.
    struct stat now {};
    if (::fstatat(from.Dir.Get(), from.Name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameVersion(now, source)) {
        ::unlinkat(toDir, toName.constData(), 0); // our own copy of an older version; the source stays
        return Fail(TFileOpResult::Changed);
    }
    Step(fsSourceChecked);
    return RemoveMovedSource(from, source, toDir, toName);
}

// Compares the two open files byte for byte; Cancelled at the next chunk once the command is.
TFileOpStatus CompareBytes(int a, int b, off_t size) {
    TBuffer bufferA(size), bufferB(size);
    for (;;) {
        if (CancelRequested()) return Fail(TFileOpResult::Cancelled);
        const ssize_t na = ReadFull(a, bufferA.data(), bufferA.size());
        const ssize_t nb = ReadFull(b, bufferB.data(), bufferB.size());
        if (na < 0 || nb < 0) return Fail(TFileOpResult::Failed, errno);
        if (na != nb || std::memcmp(bufferA.data(), bufferB.data(), static_cast<size_t>(na)) != 0)
            return Fail(TFileOpResult::Differs);
        if (na == 0) return {};
    }
}

// What an access list grants each class of user, masked as the access check
// masks it (read 4, write 2, execute 1).
struct TAccessGrants {
    unsigned Owner = 0, OwningGroup = 0, Other = 0;
    std::map<std::uint32_t, unsigned> Users, Groups; // named entries
};

// The access list of the open file: system.posix_acl_access (little-endian:
// version 2, then entries of tag u16, permissions u16, id u32), or the mode
// bits where the file has none. 0, or the errno why it cannot be read
// (EINVAL: not understood). An O_PATH descriptor (pathOnly) is read through
// /proc/self/fd, or opened for reading where /proc is missing.
int ReadAccessGrants(int fd, mode_t mode, TAccessGrants& out, bool pathOnly = false) {
    enum : unsigned {
        kOwner = 0x01,
        kUser = 0x02,
        kOwningGroup = 0x04,
        kGroup = 0x08,
        kMask = 0x10,
        kOther = 0x20
    };
    out = {};
    out.Owner = (mode >> 6) & 7;
    out.OwningGroup = (mode >> 3) & 7;
    out.Other = mode & 7;
    unsigned char data[4 + 8 * 512];
    constexpr char kName[] = "system.posix_acl_access";
    ssize_t size = -1;
    if (!pathOnly) {
        size = ::fgetxattr(fd, kName, data, sizeof data);
    } else {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        size = ::getxattr(self.constData(), kName, data, sizeof data);
        if (size < 0 && errno == ENOENT) {
            const int opened = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            size = opened < 0 ? -1 : ::fgetxattr(opened, kName, data, sizeof data);
            const int error = errno;
            if (opened >= 0) ::close(opened);
            errno = error;
        }
    }
    if (size < 0) return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : errno;
    const auto u16 = [&](ssize_t at) { return static_cast<unsigned>(data[at] | data[at + 1] << 8); };
    const auto u32 = [&](ssize_t at) { return static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16); };
    if (size < 4 || (size - 4) % 8 != 0 || u16(0) != 2 || u16(2) != 0) return EINVAL;
    unsigned mask = 7, owningGroup = 0, seen = 0;
    std::map<std::uint32_t, unsigned> users, groups;
    for (ssize_t at = 4; at < size; at += 8) {
        const unsigned tag = u16(at), perm = u16(at + 2) & 7;
        const std::uint32_t id = u32(at + 4);
        seen |= tag;
        if (tag == kOwner)
            out.Owner = perm;
        else if (tag == kUser)
            users[id] |= perm;
        else if (tag == kOwningGroup)
            owningGroup = perm;
        else if (tag == kGroup)
            groups[id] |= perm;
        else if (tag == kMask)
            mask = perm;
        else if (tag == kOther)
            out.Other = perm;
        else
            return EINVAL;
    }
    if ((seen & (kOwner | kOwningGroup | kOther)) != (kOwner | kOwningGroup | kOther)) return EINVAL;
    out.OwningGroup = owningGroup & mask;
    for (const auto& [id, perm] : users)
        out.Users[id] = perm & mask;
    for (const auto& [id, perm] : groups)
        out.Groups[id] = perm & mask;
    return 0;
}

// True when a file with master's list would grant someone what duplicate's did
// not. A user named in only one of the lists is compared with the least (or the
// most) that the other list can give them through its group entries and others.
bool WidensAccess(const TAccessGrants& master, const TAccessGrants& duplicate) {
    const auto adds = [](unsigned a, unsigned b) { return (a & ~b) != 0; };
    unsigned duplicateLeast = duplicate.OwningGroup & duplicate.Other; // anyone not named in duplicate
    for (const auto& [id, perm] : duplicate.Groups)
        duplicateLeast &= perm;
    unsigned masterMost = master.OwningGroup | master.Other; // anyone not named in master
    for (const auto& [id, perm] : master.Groups)
        masterMost |= perm;
    if (adds(master.Owner, duplicate.Owner) || adds(master.OwningGroup, duplicate.OwningGroup) ||
        adds(master.Other, duplicate.Other))
        return true;
    for (const auto& [id, perm] : master.Users) {
        const auto there = duplicate.Users.find(id);
        if (adds(perm, there == duplicate.Users.end() ? duplicateLeast : there->second)) return true;
    }
    for (const auto& [id, perm] : master.Groups) {
        const auto there = duplicate.Groups.find(id);
        if (adds(perm, there == duplicate.Groups.end() ? duplicateLeast : there->second)) return true;
    }
    // A member of a group named in duplicate alone had that entry there, and has others' in master.
    for (const auto& [id, perm] : duplicate.Groups)
        if (!master.Groups.count(id) && adds(master.Other, perm)) return true;
    for (const auto& [id, perm] : duplicate.Users)
        if (!master.Users.count(id) && adds(masterMost, perm)) return true;
    return false;
}

// True when the grants let anyone write but owner, the runner and root.
bool OthersMayWrite(const TAccessGrants& grants, uid_t owner) {
    constexpr unsigned kWrite = 2;
    const uid_t runner = ::geteuid();
    if (((grants.OwningGroup | grants.Other) & kWrite) != 0) return true;
    for (const auto& [id, perm] : grants.Users)
        if (id != owner && id != runner && id != 0 && (perm & kWrite) != 0) return true;
    for (const auto& [id, perm] : grants.Groups)
        if ((perm & kWrite) != 0) return true;
    return false;
}

// A symbolic link's target (open as fd, of lstat target, in the folder dirFd)
// is the duplicate's owner's, no one else may write it, and no one else may
// rename or remove it or a folder above it: each folder up to "/" is that
// owner's, the runner's or root's, and others may write it only with its
// sticky bit set.
TFileOpStatus CheckLinkTarget(int fd, const struct stat& target, const struct stat& duplicate, int dirFd) {
    if (target.st_uid != duplicate.st_uid) return Fail(TFileOpResult::SharedTarget, 0, kTargetOwner);
    TAccessGrants grants;
    int error = ReadAccessGrants(fd, target.st_mode, grants);
    if (error != 0) return Fail(TFileOpResult::SharedTarget, error, kAccessListUnread);
    if (OthersMayWrite(grants, target.st_uid)) return Fail(TFileOpResult::SharedTarget, 0, kTargetWritable);
    const uid_t runner = ::geteuid();
    TFd dir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    for (;;) {
        struct stat folder {};
        if (dir.Get() < 0 || ::fstat(dir.Get(), &folder) != 0) return Fail(TFileOpResult::Failed, errno);
        if (folder.st_uid != target.st_uid && folder.st_uid != runner && folder.st_uid != 0)
            return Fail(TFileOpResult::SharedTarget, 0, kTargetFolderOwner);
        if ((folder.st_mode & S_ISVTX) == 0) {
            error = ReadAccessGrants(dir.Get(), folder.st_mode, grants, true);
            if (error != 0) return Fail(TFileOpResult::SharedTarget, error, kAccessListUnread);
            if (OthersMayWrite(grants, target.st_uid))
                return Fail(TFileOpResult::SharedTarget, 0, kTargetFolderOpen);
        }
        TFd parent(::openat(dir.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (parent.Get() < 0 || ::fstat(parent.Get(), &above) != 0) return Fail(TFileOpResult::Failed, errno);
        if (SameIdentity(above, folder)) return {}; // "/"
        dir = std::move(parent);
    }
}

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

} // namespace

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
    Step(step);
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
    if (status.Detail) reason += QStringLiteral(": ") + QString::fromLatin1(status.Detail);
    if (status.Error != 0)
        reason += QStringLiteral(" (errno %1: %2)")
                      .arg(status.Error)
                      .arg(QString::fromLocal8Bit(std::strerror(status.Error)));
    return reason;
}

TFileIdentity IdentityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), FileTimeFromTimespec(st.st_mtim),
            FileTimeFromTimespec(st.st_ctim)};
}

bool Matches(const TFileIdentity& identity, const struct stat& st) {
    // A symbolic link is listed with size 0; its inode and change time pin it.
    return identity.Device == static_cast<std::uint64_t>(st.st_dev) &&
           identity.Inode == static_cast<std::uint64_t>(st.st_ino) &&
           (S_ISLNK(st.st_mode) || identity.Size == static_cast<std::uint64_t>(st.st_size)) &&
           identity.WriteTime == FileTimeFromTimespec(st.st_mtim) &&
           identity.ChangeTime == FileTimeFromTimespec(st.st_ctim);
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

TFileOpStatus PlaceEntry(const QByteArray& path, TPlacedEntry& out, TRealFolders* folders) {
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
    if (::fstatat(out.Dir.Get(), name.constData(), &out.Stat, AT_SYMLINK_NOFOLLOW) != 0) return FailErrno();
    return {};
}

TFileOpStatus PlaceFile(const QByteArray& path, const TFileIdentity& identity, TPlacedEntry& out,
                        TRealFolders* folders) {
    const TFileOpStatus placed = PlaceEntry(path, out, folders);
    if (!placed.Ok()) return placed;
    if (!Matches(identity, out.Stat)) return Fail(TFileOpResult::Changed);
    return {};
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
    struct stat st {};
    if (::stat(path.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        if (error) *error = ENOTDIR;
        return false;
    }
    const QByteArray parent = PathFolder(path);
    if (parent != path && !MakeFolders(parent, mode, error)) return false;
    if (::mkdir(path.constData(), mode) != 0 && errno != EEXIST) {
        if (error) *error = errno;
        return false;
    }
    if (::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (error) *error = ENOTDIR;
    return false;
}

QByteArray PlaceUnder(const QByteArray& root, const QByteArray& path) {
    QByteArray base = root;
    while (base.size() > 1 && base.endsWith('/'))
        base.chop(1);
    return path.startsWith('/') ? base + path : base + "/" + path;
}

// A command's record in the runner's data folder (the folders one
// TTargetFolder made, the temporaries a command made): locked from its making
// until it is removed, so that a record found unlocked was left by a killed command.
struct TCommandRecord {
    ~TCommandRecord() {
        if (!Path.isEmpty()) ::unlink(Path.constData()); // still locked: no one takes it for a killed one's
    }
    TFd Fd;
    std::unique_ptr<TFileLockGuard> Lock;
    QByteArray Path;
};

namespace {

constexpr char kRecordPrefix[] = ".corvina-made-";
constexpr char kNewRecordPrefix[] = ".corvina-new-"; // locked, not named yet
constexpr qsizetype kMaxMadeRecord = 64 * 1024;

QByteArray MadeFoldersFolder() {
    return QFile::encodeName(GetDataFolder()) + "/made-folders";
}

QByteArray TemporariesFolder() {
    return QFile::encodeName(GetDataFolder()) + "/temporaries";
}

void LogMadeNotNoted(const QByteArray& path, int error) {
    if (Logs)
        Logs->Log(kSource, kLineMadeNotNoted, "TTargetFolder::Open",
                  "A folder made for a move is not noted: a killed command would leave it", llWarning,
                  PathForLog(path), error, false);
}

// A new record in folder, locked before it takes its name; null (errno set) when none can be made.
std::unique_ptr<TCommandRecord> NewRecord(const QByteArray& folder) {
    int error = 0;
    if (!MakeFolders(folder, 0700, &error)) {
        errno = error;
        return nullptr;
    }
    auto record = std::make_unique<TCommandRecord>();
    QByteArray name;
    for (int attempt = 0; attempt < 16 && record->Fd.Get() < 0; ++attempt) {
        name = TemporaryName("new");
        record->Fd.Reset(::open((folder + "/" + name).constData(),
                                O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (record->Fd.Get() < 0 && errno != EEXIST) return nullptr;
    }
    if (record->Fd.Get() < 0) return nullptr;
    const QByteArray made = folder + "/" + name;
    record->Lock = std::make_unique<TFileLockGuard>(record->Fd.Get(), 0);
    const QByteArray named =
        folder + "/" + kRecordPrefix + name.mid(static_cast<qsizetype>(sizeof kNewRecordPrefix) - 1);
    if (!record->Lock->Locked() || ::rename(made.constData(), named.constData()) != 0) {
        error = record->Lock->Locked() ? errno : record->Lock->Error();
        ::unlink(made.constData());
        errno = error;
        return nullptr;
    }
    record->Path = named;
    return record;
}

// Removes the folder a killed command made at path, while it is still that
// folder (device and inode), the runner's and empty.
void RemoveLeftFolder(std::uint64_t device, std::uint64_t inode, const QByteArray& path) {
    const QByteArray name = PathName(path);
    if (!path.startsWith('/') || !IsValidFileNameBytes(name)) return;
    const TFd parent(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
    struct stat st {};
    if (parent.Get() < 0 || ::fstatat(parent.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || static_cast<std::uint64_t>(st.st_dev) != device ||
        static_cast<std::uint64_t>(st.st_ino) != inode)
        return;
    // rmdir removes nothing but an empty folder.
    if (::unlinkat(parent.Get(), name.constData(), AT_REMOVEDIR) == 0 && Logs)
        Logs->Log(kSource, kLineLeftFolderRemoved, "RemoveLeftFolder",
                  "Empty folder of a killed move removed", llInfo, PathForLog(path), 0, false);
}

// The records in recordsFolder that no live command holds: each one's lines
// are handed to clear, then the record goes.
void ClearRecordsOfKilledCommands(const QByteArray& recordsFolder,
                                  const std::function<void(const QList<QByteArray>& lines)>& clear) {
    const TFd folder(::open(recordsFolder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0) return;
    std::vector<QByteArray> records;
    {
        TFd listed(::dup(folder.Get()));
        DIR* dir = listed.Get() < 0 ? nullptr : ::fdopendir(listed.Get());
        if (!dir) return;
        listed.Disown(); // the stream's now
        const TScopeExit closeDir([dir] { ::closedir(dir); });
        while (const dirent* entry = ::readdir(dir))
            if (std::strncmp(entry->d_name, kRecordPrefix, sizeof kRecordPrefix - 1) == 0 ||
                std::strncmp(entry->d_name, kNewRecordPrefix, sizeof kNewRecordPrefix - 1) == 0)
                records.emplace_back(entry->d_name);
    }
    for (const QByteArray& name : records) {
        const TFd fd(
            ::openat(folder.Get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const TFileLockGuard lock(fd.Get(), 0);
        if (!lock.Locked()) continue; // a live command's
        QByteArray text(static_cast<qsizetype>(std::min<off_t>(st.st_size, kMaxMadeRecord)),
                        Qt::Uninitialized);
        const ssize_t n = ::pread(fd.Get(), text.data(), static_cast<size_t>(text.size()), 0);
        text.truncate(n < 0 ? 0 : n);
        clear(text.split('\n'));
        ::unlinkat(folder.Get(), name.constData(), 0);
    }
}

// The folders of the records that no live command holds, that are still empty, deepest first.
void RemoveFoldersOfKilledCommands() {
    ClearRecordsOfKilledCommands(MadeFoldersFolder(), [](const QList<QByteArray>& lines) {
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            const QList<QByteArray> fields = line->split(' ');
            bool deviceOk = false, inodeOk = false;
            if (fields.size() != 3) continue;
            const std::uint64_t device = fields[0].toULongLong(&deviceOk),
                                inode = fields[1].toULongLong(&inodeOk);
            if (deviceOk && inodeOk)
                RemoveLeftFolder(device, inode, QByteArray::fromPercentEncoding(fields[2]));
        }
    });
}

// Removes the temporary a killed command noted at path while it is still the
// file made (device and inode), a file or link of the runner's with a
// temporary's name, and, being another name of an existing file, not its last.
void RemoveLeftTemporary(std::uint64_t device, std::uint64_t inode, bool otherName, const QByteArray& path) {
    const QByteArray name = PathName(path);
    if (!path.startsWith('/') || !IsValidFileNameBytes(name) || !name.startsWith(".corvina-")) return;
    const TFd parent(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
    struct stat st {};
    if (parent.Get() < 0 || ::fstatat(parent.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if ((!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) || st.st_uid != ::geteuid() ||
        static_cast<std::uint64_t>(st.st_dev) != device || static_cast<std::uint64_t>(st.st_ino) != inode)
        return;
    if (otherName && st.st_nlink < 2) return; // the user removed the file's other names: these are its bytes
    if (::unlinkat(parent.Get(), name.constData(), 0) == 0 && Logs)
        Logs->Log(kSource, kLineLeftTemporaryRemoved, "RemoveLeftTemporary",
                  "Temporary of a killed command removed", llInfo, PathForLog(path), 0, false);
}

// Removes the temporaries noted in the records that no live command holds.
void RemoveTemporariesOfKilledCommands() {
    ClearRecordsOfKilledCommands(TemporariesFolder(), [](const QList<QByteArray>& lines) {
        for (const QByteArray& line : lines) {
            const QList<QByteArray> fields = line.split(' ');
            bool deviceOk = false, inodeOk = false;
            if (fields.size() != 4 || (fields[2] != "file" && fields[2] != "name")) continue;
            const std::uint64_t device = fields[0].toULongLong(&deviceOk),
                                inode = fields[1].toULongLong(&inodeOk);
            if (deviceOk && inodeOk)
                RemoveLeftTemporary(device, inode, fields[2] == "name",
                                    QByteArray::fromPercentEncoding(fields[3]));
        }
    });
}

void LogTemporaryNotNoted(const QByteArray& path, int error) {
    if (Logs)
        Logs->Log(kSource, kLineTemporaryNotNoted, "TLeftoverSweep",
                  "A temporary is not noted: a killed command would leave it", llWarning, PathForLog(path),
                  error, false);
}

} // namespace

TLeftoverSweep::TLeftoverSweep() = default;
TLeftoverSweep::~TLeftoverSweep() = default;

TTargetFolder::TTargetFolder() = default;
TTargetFolder::~TTargetFolder() = default;

TFileOpStatus TTargetFolder::Open(const QByteArray& root, const QByteArray& below, mode_t mode,
                                  TLeftoverSweep* sweep) {
    Dirs.clear();
    Names.clear();
    MadeLevels.clear();
    Record.reset();
    if (sweep)
        sweep->SweepMadeFolders();
    else
        RemoveFoldersOfKilledCommands();
    char real[PATH_MAX];
    if (!::realpath(root.constData(), real))
        return Fail(TFileOpResult::Failed, errno, "the target folder cannot be found");
    TFd top(OpenRealPath(real, O_PATH | O_DIRECTORY));
    if (top.Get() < 0) return Fail(TFileOpResult::Failed, errno, "the target folder cannot be opened");
    Dirs.push_back(std::move(top));
    QByteArray path = std::strcmp(real, "/") == 0 ? QByteArray() : QByteArray(real);
    const uid_t runner = ::geteuid();
    for (const QByteArray& part : below.split('/')) {
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") return Fail(TFileOpResult::BadName);
        const int parent = Dirs.back().Get();
        path += "/" + part;
        constexpr int kOpen = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        TFd dir(::openat(parent, part.constData(), kOpen));
        bool made = false;
        if (dir.Get() < 0 && errno == ENOENT) {
            // The record exists before the folder does; the folder's line follows at once.
            if (!Record && !(Record = NewRecord(MadeFoldersFolder()))) LogMadeNotNoted(path, errno);
            if (::mkdirat(parent, part.constData(), mode) == 0)
                made = true;
            else if (errno != EEXIST)
                return Fail(TFileOpResult::Failed, errno);
            dir.Reset(::openat(parent, part.constData(), kOpen));
        }
        if (dir.Get() < 0)
            return Fail(TFileOpResult::Failed, errno, "the target's path holds a symbolic link or a file");
        struct stat st {};
        if (::fstat(dir.Get(), &st) != 0) return Fail(TFileOpResult::Failed, errno);
        made = made && st.st_uid == runner; // not one put in its place since
        if (made && Record) {
            const QByteArray line = QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ' ' +
                                    QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ' ' +
                                    path.toPercentEncoding("/") + '\n';
            if (!WriteAll(Record->Fd.Get(), line.constData(), line.size())) LogMadeNotNoted(path, errno);
        }
        Names.push_back(part);
        Dirs.push_back(std::move(dir));
        if (made) MadeLevels.push_back(Dirs.size() - 1);
        // Another user's folder, or one others may write, would hand them the file.
        if (st.st_uid != runner || (st.st_mode & 022) != 0) return Fail(TFileOpResult::ForeignFolder);
    }
    return {};
}

void TTargetFolder::UndoMade() {
    for (auto level = MadeLevels.rbegin(); level != MadeLevels.rend(); ++level)
        if (::unlinkat(Dirs[*level - 1].Get(), Names[*level - 1].constData(), AT_REMOVEDIR) != 0) break;
    MadeLevels.clear();
}

void TLeftoverSweep::SweepMadeFolders() {
    {
        const std::lock_guard<std::mutex> guard(Lock);
        if (MadeFoldersSwept) return;
        MadeFoldersSwept = true;
    }
    RemoveFoldersOfKilledCommands();
}

void TLeftoverSweep::BeforeTemporary() {
    bool sweep = false;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        sweep = !TemporariesSwept;
        TemporariesSwept = true;
    }
    if (sweep) RemoveTemporariesOfKilledCommands();
    const std::lock_guard<std::mutex> guard(Lock);
    if (Temporaries || RecordTried) return;
    RecordTried = true;
    Temporaries = NewRecord(TemporariesFolder());
    if (!Temporaries) LogTemporaryNotNoted(TemporariesFolder(), errno);
}

void TLeftoverSweep::NoteTemporary(int dirFd, const QByteArray& name, bool otherName) {
    // The folder's path as the kernel knows the descriptor.
    char folder[PATH_MAX];
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(dirFd);
    const ssize_t n = ::readlink(self.constData(), folder, sizeof folder);
    struct stat st {};
    const bool known = n > 0 && n < static_cast<ssize_t>(sizeof folder) && folder[0] == '/' &&
                       ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    const QByteArray path = known ? PlaceUnder(QByteArray(folder, n), name) : name;
    const std::lock_guard<std::mutex> guard(Lock);
    ++Standing;
    if (!known || !Temporaries) {
        if (Temporaries) LogTemporaryNotNoted(path, error); // no record: said once already
        return;
    }
    const QByteArray line = QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ' ' +
                            QByteArray::number(static_cast<qulonglong>(st.st_ino)) +
                            (otherName ? " name " : " file ") + path.toPercentEncoding("/") + '\n';
    if (!WriteAll(Temporaries->Fd.Get(), line.constData(), line.size())) LogTemporaryNotNoted(path, errno);
}

void TLeftoverSweep::TemporaryDone() {
    const std::lock_guard<std::mutex> guard(Lock);
    // None standing: the record is emptied, so that it never grows with the command.
    if (Standing > 0 && --Standing == 0 && Temporaries) ::ftruncate(Temporaries->Fd.Get(), 0);
}

TFileOpStatus MoveEntry(const TPlacedEntry& from, int toDir, const QByteArray& toName,
                        TLeftoverSweep* sweep) {
    if (!IsValidFileNameBytes(toName)) return Fail(TFileOpResult::BadName);
    // Within one file system a rename is atomic: one name or the other, without a sync.
    if (RenameNoReplace(from.Dir.Get(), from.Name, toDir, toName) == 0) return {};
    if (errno == EEXIST) return Fail(TFileOpResult::Taken, EEXIST);
    if (errno != EXDEV) return FailErrno();
    return CopyAcross(from, toDir, toName, false, sweep);
}

TFileOpStatus CopyEntry(const TPlacedEntry& from, int toDir, const QByteArray& toName,
                        TLeftoverSweep* sweep) {
    if (!IsValidFileNameBytes(toName)) return Fail(TFileOpResult::BadName);
    struct stat st {};
    if (::fstatat(toDir, toName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return Fail(TFileOpResult::Taken, EEXIST);
    return CopyAcross(from, toDir, toName, true, sweep);
}

TFileOpStatus ReplaceEntryWithLink(const TPlacedEntry& masterEntry, const TPlacedEntry& duplicate, bool hard,
                                   TLeftoverSweep* sweep, struct stat* compared) {
    if (!S_ISREG(duplicate.Stat.st_mode)) return Fail(TFileOpResult::NotRegular);
    // A master that is a link stands for its target.
    TPlacedEntry resolved;
    const TPlacedEntry* master = &masterEntry;
    if (S_ISLNK(masterEntry.Stat.st_mode)) {
        char real[PATH_MAX];
        if (!::realpath(masterEntry.Path().constData(), real)) return FailErrno();
        const TFileOpStatus placed = PlaceEntry(real, resolved);
        if (!placed.Ok()) return placed;
        master = &resolved;
    }
    if (!S_ISREG(master->Stat.st_mode)) return Fail(TFileOpResult::NotRegular);
    if (SameIdentity(master->Stat, duplicate.Stat)) return Fail(TFileOpResult::SameFile);
    // The master stays open until the rename: its state is read through it again before each step.
    const TFd a(::openat(master->Dir.Get(), master->Name.constData(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (a.Get() < 0) return FailErrno();
    struct stat sa {};
    struct stat dup {};
    {
        const TFd b(::openat(duplicate.Dir.Get(), duplicate.Name.constData(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (b.Get() < 0) return FailErrno();
        if (::fstat(a.Get(), &sa) != 0 || ::fstat(b.Get(), &dup) != 0)
            return Fail(TFileOpResult::Failed, errno);
        if (!S_ISREG(sa.st_mode)) return Fail(TFileOpResult::NotRegular);
        if (!SameVersion(sa, master->Stat) || !SameVersion(dup, duplicate.Stat))
            return Fail(TFileOpResult::Changed);
        if (hard && (sa.st_uid != dup.st_uid || sa.st_gid != dup.st_gid ||
                     (sa.st_mode & 07777 & ~(dup.st_mode & 07777)) != 0))
            return Fail(TFileOpResult::Access);
        if (hard) {
            TAccessGrants masterGrants, duplicateGrants;
            int error = ReadAccessGrants(a.Get(), sa.st_mode, masterGrants);
            if (error == 0) error = ReadAccessGrants(b.Get(), dup.st_mode, duplicateGrants);
            if (error != 0) return Fail(TFileOpResult::Access, error, kAccessListUnread);
            if (WidensAccess(masterGrants, duplicateGrants))
                return Fail(TFileOpResult::Access, 0, "the access lists differ");
        } else {
            const TFileOpStatus target = CheckLinkTarget(a.Get(), sa, dup, master->Dir.Get());
            if (!target.Ok()) return target;
        }
        if (sa.st_size != dup.st_size) return Fail(TFileOpResult::Differs);
        const TFileOpStatus comparedBytes = CompareBytes(a.Get(), b.Get(), sa.st_size);
        if (!comparedBytes.Ok()) return comparedBytes;
    }
    Step(fsLinkCompared);
    // A write, a new link or a new mode since the comparison shows in the master's state.
    struct stat now {};
    if (::fstat(a.Get(), &now) != 0) return Fail(TFileOpResult::Failed, errno);
    if (!SameState(now, sa)) return Fail(TFileOpResult::Changed, 0, kMasterChanged);
    const int folder = duplicate.Dir.Get();
    TTemporaryNote note(sweep);
    const QByteArray target = master->Path();
    QByteArray tmp;
    bool made = false;
    for (int attempt = 0; attempt < 16 && !made; ++attempt) {
        tmp = TemporaryName("link");
        made = (hard ? ::linkat(master->Dir.Get(), master->Name.constData(), folder, tmp.constData(), 0)
                     : ::symlinkat(target.constData(), folder, tmp.constData())) == 0;
        if (!made && errno != EEXIST)
            return Fail(errno == EXDEV ? TFileOpResult::OtherVolume : TFileOpResult::Failed, errno);
    }
    if (!made) return Fail(TFileOpResult::Failed, EEXIST);
    note.Made(folder, tmp, hard); // a hard link's temporary is another name of the master
    bool keep = false;
    const TScopeExit removeTmp([&] {
        if (!keep) ::unlinkat(folder, tmp.constData(), 0);
    });
    struct stat expected = sa; // the master's state from here to the rename
    if (hard) {
        // The new name must be the master that was compared, not a file put in its place since; link(2)
        // gave it one more link and a new change time, and nothing else.
        if (::fstatat(folder, tmp.constData(), &expected, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameIdentity(expected, master->Stat))
            return Fail(TFileOpResult::Changed);
        if (expected.st_size != sa.st_size || !SameTime(expected.st_mtim, sa.st_mtim) ||
            expected.st_nlink != sa.st_nlink + 1 || expected.st_mode != sa.st_mode ||
            expected.st_uid != sa.st_uid || expected.st_gid != sa.st_gid)
            return Fail(TFileOpResult::Changed, 0, kMasterChanged);
    }
    Step(fsLinkMade);
    // The master is still the version compared, as the link left it,
    if (::fstat(a.Get(), &now) != 0) return Fail(TFileOpResult::Failed, errno);
    if (!SameState(now, expected)) return Fail(TFileOpResult::Changed, 0, kMasterChanged);
    // and the duplicate is replaced only while it is still the version compared.
    if (::fstatat(folder, duplicate.Name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno == ENOENT ? TFileOpResult::Vanished : TFileOpResult::Failed, errno);
    if (!SameVersion(now, dup)) return Fail(TFileOpResult::Changed);
    if (::renameat(folder, tmp.constData(), folder, duplicate.Name.constData()) != 0)
        return Fail(TFileOpResult::Failed, errno);
    keep = true;
    if (compared) *compared = sa;
    Step(fsLinkRenamed);
    return {};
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
