#include "core/fileops/LinkReplace.h"

#include "core/AccessGrants.h"
#include "core/FileLock.h"
#include "core/Logs.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOpsInternal.h"
#include "core/fileops/LeftoverSweep.h"
#include "platform/ScopeExit.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace nsFileOps;

namespace {

constexpr const char* kAccessListUnread = "an access list cannot be read";
constexpr const char* kMasterChanged = "the file in column 1 changed while it was linked";
constexpr const char* kTargetOwner = "its owner is not the duplicate's";
constexpr const char* kTargetWritable = "its permissions let others write it";
constexpr const char* kTargetFolderOwner = "a folder on its path is another user's";
constexpr const char* kTargetFolderOpen = "a folder on its path lets others rename or remove it";
constexpr const char* kLinkOwner = "the link cannot be given the duplicate's owner";
constexpr const char* kNoExchange = "the volume cannot exchange two names";
constexpr const char* kNoSymbolicLinks = "the volume cannot hold symbolic links";
constexpr const char* kSymbolicLinkNotMade = "the symbolic link could not be made beside the duplicate";
constexpr const char* kHardLinkNotMade = "the hard link could not be made beside the duplicate";
constexpr const char* kNotExchanged = "the link could not take the duplicate's name";
constexpr const char* kLogPutBeside = "A file that took a duplicate's name during its link replacement is "
                                      "back beside it: its name was taken again";
constexpr const char* kLogNotPutBack =
    "A file that took a duplicate's name during its link replacement stays in a hidden folder beside it";

// The state of the file open as fd (or of name in it), asked of the volume itself: a
// volume that keeps what it told of a file (NFS, FUSE) would give the state from
// before a link made through another name.
int FreshStat(int fd, const char* name, struct stat& st) {
    struct statx sx {};
    const int flags = (*name ? 0 : AT_EMPTY_PATH) | AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC;
    if (::statx(fd, name, flags, STATX_BASIC_STATS, &sx) != 0)
        return errno == ENOSYS ? ::fstatat(fd, name, &st, flags & ~AT_STATX_FORCE_SYNC) : -1;
    st = {};
    st.st_dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = ::makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    return 0;
}

// The files open as a and b lie on different mounts: no hard link joins them.
bool OnOtherMounts(int a, int b) {
    struct statx sa {};
    struct statx sb {};
    if (::statx(a, "", AT_EMPTY_PATH, STATX_MNT_ID, &sa) != 0 ||
        ::statx(b, "", AT_EMPTY_PATH, STATX_MNT_ID, &sb) != 0)
        return false; // link(2) tells
    if (sa.stx_dev_major != sb.stx_dev_major || sa.stx_dev_minor != sb.stx_dev_minor) return true;
    return (sa.stx_mask & sb.stx_mask & STATX_MNT_ID) != 0 && sa.stx_mnt_id != sb.stx_mnt_id;
}

// Why a link could not be made (errno error): the volume holds no links of that kind, else the step named.
TFileOpStatus LinkNotMade(bool hard, int error) {
    if (error == EXDEV) return Fail(TFileOpResult::OtherVolume, error);
    if (!hard && (error == ENOSYS || error == EOPNOTSUPP || error == EPERM))
        return Fail(TFileOpResult::Failed, error, kNoSymbolicLinks);
    return Fail(TFileOpResult::Failed, error, hard ? kHardLinkNotMade : kSymbolicLinkNotMade);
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

} // namespace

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
        // Nothing the user may change lets a hard link cross file systems: said before any other reason.
        if (hard && OnOtherMounts(a.Get(), b.Get())) return Fail(TFileOpResult::OtherVolume, EXDEV);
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
    if (FreshStat(a.Get(), "", now) != 0) return Fail(TFileOpResult::Failed, errno);
    if (!SameState(now, sa)) return Fail(TFileOpResult::Changed, 0, kMasterChanged);
    const int folder = duplicate.Dir.Get();
    TTemporaryNote note(sweep);
    // A volume that refused an exchange already refuses this one: nothing is made for it.
    if (note.Volumes().CannotExchange(folder)) return Fail(TFileOpResult::Failed, EINVAL, kNoExchange);
    // The link waits in a folder of the runner's beside the duplicate, and what
    // the exchange hands back lands there, where no one else can swap it.
    TFileOpStatus placed;
    TPrivateFolder* place = note.PrivateFolderBeside(folder, placed);
    if (!place) return placed;
    // Refused for its volume, the command's links in this folder all would be: its private folder goes
    // once the link has.
    bool noExchange = false;
    const TScopeExit dropPlace([&] {
        if (noExchange) note.DropPrivateFolderBeside(folder);
    });
    const int dir = place->Fd();
    const QByteArray tmp = TemporaryName("link");
    const QByteArray target = master->Path();
    if ((hard ? ::linkat(master->Dir.Get(), master->Name.constData(), dir, tmp.constData(), 0)
              : ::symlinkat(target.constData(), dir, tmp.constData())) != 0)
        return LinkNotMade(hard, errno);
    note.Made(dir, tmp, hard); // a hard link's temporary is another name of the master
    struct stat made {};
    if (FreshStat(dir, tmp.constData(), made) != 0) {
        const int error = errno;
        ::unlinkat(dir, tmp.constData(), 0);
        return Fail(TFileOpResult::Failed, error);
    }
    // Whatever else stands there at the end could not go back: it stays, and so does the folder.
    const TScopeExit removeLink([&] {
        struct stat there {};
        if (::fstatat(dir, tmp.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (SameIdentity(there, made)) ::unlinkat(dir, tmp.constData(), 0);
    });
    // A root runner's symbolic link is the duplicate's owner's, who may then rename or remove it.
    if (!hard && ::geteuid() == 0 &&
        ::fchownat(dir, tmp.constData(), dup.st_uid, dup.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(TFileOpResult::Failed, errno, kLinkOwner);
    struct stat expected = sa; // the master's state from here to the exchange
    if (hard) {
        // The new name must be the master that was compared, not a file put in its place since; link(2)
        // gave it one more link and a new change time, and nothing else.
        expected = made;
        if (!SameIdentity(expected, master->Stat)) return Fail(TFileOpResult::Changed);
        if (expected.st_size != sa.st_size || !SameTime(expected.st_mtim, sa.st_mtim) ||
            expected.st_nlink != sa.st_nlink + 1 || expected.st_mode != sa.st_mode ||
            expected.st_uid != sa.st_uid || expected.st_gid != sa.st_gid)
            return Fail(TFileOpResult::Changed, 0, kMasterChanged);
    }
    Step(fsLinkMade);
    // The master is still the version compared, as the link left it,
    if (FreshStat(a.Get(), "", now) != 0) return Fail(TFileOpResult::Failed, errno);
    if (!SameState(now, expected)) return Fail(TFileOpResult::Changed, 0, kMasterChanged);
    // and so is the duplicate, as far as its name shows.
    if (::fstatat(folder, duplicate.Name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno == ENOENT ? TFileOpResult::Vanished : TFileOpResult::Failed, errno);
    if (!SameVersion(now, dup)) return Fail(TFileOpResult::Changed);
    Step(fsLinkReady);
    // What comes out of the name is noted before it does, so that a kill from here on is undone by the next
    // command; not noted, it would stay hidden: the job is refused.
    const TFileOpStatus noted = note.Taking(folder, duplicate.Name, dup, &made, dir, tmp);
    if (!noted.Ok()) return noted;
    // The link takes the name in exchange for whatever has it by now, which lands in the private folder.
    if (::renameat2(dir, tmp.constData(), folder, duplicate.Name.constData(), RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS) {
            const int error = errno;
            noExchange = true;
            note.Volumes().NoteCannotExchange(folder);
            return Fail(TFileOpResult::Failed, error, kNoExchange);
        }
        if (errno == ENOENT) return FailErrno();
        return Fail(TFileOpResult::Failed, errno, kNotExchanged);
    }
    Step(fsLinkExchanged);
    struct stat out {};
    const bool same = ::fstatat(dir, tmp.constData(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
                      LandedAsChecked(out, dup).Ok(); // not its change time: the exchange sets it
    if (!same) {
        // A save or a write since the look: that file goes back to its name, and the link comes out.
        const bool back =
            ::renameat2(dir, tmp.constData(), folder, duplicate.Name.constData(), RENAME_EXCHANGE) == 0;
        const int error = back ? 0 : errno;
        if (back &&
            (::fstatat(dir, tmp.constData(), &out, AT_SYMLINK_NOFOLLOW) != 0 || SameIdentity(out, made)))
            return Fail(TFileOpResult::Changed);
        // The link had left the name, or another file had taken it: what is here goes back under the
        // name while it is free, else beside it.
        const TPutBackResult put = PutBackNoReplace(dir, tmp, folder, duplicate.Name);
        if (put.How == TPutBack::UnderName) return Fail(TFileOpResult::Changed);
        if (put.How == TPutBack::Beside) {
            const QByteArray beside = PlaceUnder(duplicate.Folder, put.Name);
            LogEntry(kSource, kLineLinkBeside, "ReplaceEntryWithLink", kLogPutBeside, llWarning,
                     PathForLog(beside), 0, false);
            return RefusedAt(TFileOpResult::Changed, 0, kPutBeside, beside);
        }
        const QByteArray stays = PlaceUnder(duplicate.Folder, place->Name() + "/" + tmp);
        LogEntry(kSource, kLineLinkNotPutBack, "ReplaceEntryWithLink", kLogNotPutBack, llWarning,
                 PathForLog(stays), put.Error ? put.Error : error, false);
        return RefusedAt(TFileOpResult::Changed, put.Error ? put.Error : error, kStaysAt, stays);
    }
    // The duplicate compared is out of its name: its old name goes.
    if (::unlinkat(dir, tmp.constData(), 0) != 0)
        LogEntry(kSource, kLineDuplicateLeft, "ReplaceEntryWithLink",
                 "The replaced duplicate stays in a hidden folder beside its link", llWarning,
                 PathForLog(duplicate.Folder + "/" + place->Name() + "/" + tmp), errno, false);
    if (compared) *compared = sa;
    Step(fsLinkRenamed);
    return {};
}
