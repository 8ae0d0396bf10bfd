#include "grid/FolderWalk.h"

#include "core/LibGen.h"
#include "core/Logs.h"
#include "scan/model/ScanItem.h"
#include "sysinfo/Mounts.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace nsScan {

namespace {

std::pair<std::uint64_t, std::uint64_t> InodeOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

constexpr int kLineHoldsMount = 120;

// The entry's lstat, and the mount it lies on (0: not told).
struct TEntryStat {
    struct stat Stat {};
    std::uint64_t MountId = 0;
};

bool StatEntry(int dirFd, const char* name, int flags, TEntryStat& out) {
    struct statx sx {};
    // No automount: a mount point is looked at, never mounted.
    if (::statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID,
                &sx) != 0)
        return false;
    StatOfStatx(sx, out.Stat);
    out.MountId = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return true;
}

// Another mount than the folder's: by mount id where the kernel tells it (a
// btrfs subvolume has a device of its own on the same mount), else by device.
bool OnOtherMount(const TEntryStat& entry, const TEntryStat& folder) {
    if (entry.MountId != 0 && folder.MountId != 0) return entry.MountId != folder.MountId;
    return entry.Stat.st_dev != folder.Stat.st_dev;
}

// Refused when the mount table lists a mount below the placed folder, told from
// the table alone: a mount that does not answer is never looked at.
TFileOpStatus RefuseMountsBelow(const TPlacedEntry& folder) {
    QByteArray parent = DescriptorPath(folder.Dir.Get());
    if (parent.isEmpty()) parent = folder.Folder;
    const QByteArray path = parent == "/" ? "/" + folder.Name : parent + "/" + folder.Name;
    std::vector<TMountPoint> mounts;
    int error = 0;
    if (!ReadMountPoints(&mounts, &error)) return {TFileOpResult::Failed, error, kMountTableUnreadable};
    const std::vector<QByteArray> below = MountPointsBelow(mounts, path);
    if (below.empty()) return {};
    LogEntry("FolderWalk", kLineHoldsMount, "WalkFolder", "The folder holds a mount point", llInfo,
             PathText(below.front()), 0, false);
    return {TFileOpResult::Failed, 0, kFolderHoldsMount};
}

// One folder open for reading; Entry is the entry read last, placed in it.
struct TLevel {
    TLevel(DIR* stream, const QByteArray& path) : Stream(stream) {
        Entry.Dir.Reset(::dirfd(stream));
        Entry.Folder = path;
    }
    ~TLevel() {
        Entry.Dir.Disown(); // the stream's own descriptor
        ::closedir(Stream);
    }
    TLevel(const TLevel&) = delete;
    TLevel& operator=(const TLevel&) = delete;
    DIR* Stream;
    TPlacedEntry Entry;
    TEntryStat Self; // the folder's own, for the mount its entries must share
};

// The folder open as fd (opened: its statx) is the one that lstat st showed in the folder dirFd: the
// same number, or, where the volume numbers its inodes anew and read it again since the look, a folder
// on dirFd's mount with what such a volume keeps of st.
bool SameFolder(int dirFd, const struct stat& st, int fd, const TEntryStat& opened, TRealFolders& numbering) {
    if (InodeOf(opened.Stat) == InodeOf(st)) return true;
    TEntryStat parent;
    return S_ISDIR(opened.Stat.st_mode) && IdentityKeptBy(IdentityOf(st), opened.Stat) &&
           StatEntry(dirFd, "", AT_EMPTY_PATH, parent) && !OnOtherMount(opened, parent) &&
           numbering.Renumbers(fd, opened.Stat);
}

// Opens the folder name of dirFd for reading, as the folder of lstat st (SameFolder). Null with the
// status why.
std::unique_ptr<TLevel> OpenLevel(int dirFd, const QByteArray& name, const struct stat& st,
                                  const QByteArray& path, TRealFolders& numbering, TFileOpStatus& status) {
    FileOpStepReached(fsWalkOpening);
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        status = {errno == ENOTDIR || errno == ELOOP || errno == ENOENT ? TFileOpResult::Changed
                                                                        : TFileOpResult::Failed,
                  errno, kFolderUnreadable};
        return nullptr;
    }
    TEntryStat opened;
    if (!StatEntry(fd, "", AT_EMPTY_PATH, opened) || !SameFolder(dirFd, st, fd, opened, numbering)) {
        ::close(fd);
        status = {TFileOpResult::Changed, 0, nullptr};
        return nullptr;
    }
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        status = {TFileOpResult::Failed, errno, kFolderUnreadable};
        ::close(fd);
        return nullptr;
    }
    auto level = std::make_unique<TLevel>(stream, path);
    level->Self = opened;
    return level;
}

} // namespace

bool TFolderWalk::Holds(const struct stat& folder) const {
    return Folders.count(InodeOf(folder)) != 0;
}

TFileOpStatus WalkFolder(const TPlacedEntry& folder, TFolderWalk& walk, const TFolderEntryVisit& visit) {
    if (!S_ISDIR(folder.Stat.st_mode)) return {TFileOpResult::Changed, 0, nullptr};
    if (const TFileOpStatus mounts = RefuseMountsBelow(folder); !mounts.Ok()) return mounts;
    if (visit) {
        const TFileOpStatus status = visit(folder, true);
        if (!status.Ok()) return status;
    }
    TFileOpStatus status;
    TRealFolders numbering;
    std::vector<std::unique_ptr<TLevel>> levels;
    levels.push_back(OpenLevel(folder.Dir.Get(), folder.Name, folder.Stat, folder.Path(), numbering, status));
    if (!levels.back()) return status;
    walk.Folders.insert(InodeOf(folder.Stat));
    walk.Folders.insert(InodeOf(levels.back()->Self.Stat)); // another where the volume numbered it anew
    std::uint64_t entries = 0;
    while (!levels.empty()) {
        TLevel& level = *levels.back();
        errno = 0;
        const dirent* read = ::readdir(level.Stream);
        if (!read) {
            if (errno != 0) return {TFileOpResult::Failed, errno, kFolderUnreadable};
            levels.pop_back();
            continue;
        }
        const char* name = read->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (++entries > kMaxFolderWalkEntries) return {TFileOpResult::Failed, 0, kFolderTooLarge};
        TPlacedEntry& entry = level.Entry;
        entry.Name = name;
        // Without a visit, an entry its folder says is not a folder needs no lstat.
        if (!visit && read->d_type != DT_DIR && read->d_type != DT_UNKNOWN) {
            ++walk.Files;
            continue;
        }
        TEntryStat found;
        if (!StatEntry(entry.Dir.Get(), name, 0, found)) {
            if (errno == ENOENT) continue; // gone since the folder was read: nothing of it goes
            return {TFileOpResult::Failed, errno, kFolderUnreadable};
        }
        // Mounted since the table was read: refused, never entered.
        if (OnOtherMount(found, level.Self)) return {TFileOpResult::Failed, 0, kFolderHoldsMount};
        entry.Stat = found.Stat;
        if (visit) {
            status = visit(entry, false);
            if (!status.Ok()) return status;
        }
        if (!S_ISDIR(entry.Stat.st_mode)) {
            ++walk.Files;
            continue;
        }
        if (!walk.Folders.insert(InodeOf(entry.Stat)).second) continue; // walked already
        if (static_cast<int>(levels.size()) >= kMaxFolderWalkDepth)
            return {TFileOpResult::Failed, 0, kFolderTooDeep};
        std::unique_ptr<TLevel> below =
            OpenLevel(entry.Dir.Get(), entry.Name, entry.Stat, entry.Path(), numbering, status);
        if (!below) return status;
        walk.Folders.insert(InodeOf(below->Self.Stat));
        levels.push_back(std::move(below));
    }
    return {};
}

} // namespace nsScan
