// WalkFolder: a folder and everything below it, walked through descriptors.
//
// Deleting a folder takes everything in it, so the command looks at all of it
// first. The walk opens each folder below from its parent's descriptor (openat
// with O_NOFOLLOW | O_DIRECTORY, checked by fstat against the entry's lstat),
// lstats every entry through the folder that holds it (statx with
// AT_SYMLINK_NOFOLLOW and AT_NO_AUTOMOUNT) and follows no symbolic link. On a
// volume that numbers its inodes anew (core/fileops/FileOps.h) the kernel may
// read a folder again between its lstat and its opening: there a folder opened
// under another number is taken when it lies on its parent's mount with what
// the volume keeps of the lstat (IdentityKeptBy); the walk then keeps both
// numbers, and the folder's own for its entries is the opened one. It
// keeps the device and inode of every folder it meets, so whether a file lies
// inside is decided by the inode of the folder that holds it, never by path
// text: a folder reached through a bind mount or by another path is the same
// folder.
//
// The walk never enters another mount: a rename would carry a live mount
// below the folder along with it (a bind mount of a folder elsewhere, a USB
// disk, a network share). Before anything below is looked at, the calling
// thread's mount table (sysinfo/Mounts.h, read through libmount) is asked
// whether a mount lies below the folder's real path (the path the kernel
// gives its parent's descriptor, /proc/thread-self/fd) or below the folder in
// its file system; one that does refuses the folder with kFolderHoldsMount, so
// that a mount that does not answer is never touched. A table that cannot be
// read refuses it too. During the walk an entry on another mount than its
// folder's (statx's mount id; the device where the kernel gives no mount id)
// refuses the folder without being entered: a mount made since the table was
// read. A folder that is itself a mount root is walked; its caller refuses it.
//
// The walk is bounded, so that a huge tree cannot hold the command: at most
// kMaxFolderWalkEntries entries and kMaxFolderWalkDepth levels (one descriptor
// open per level). A larger tree ends the walk with Failed and its reason: the
// folder is refused rather than acted on unseen.
#pragma once

#include "core/fileops/FileOps.h"

#include <cstdint>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace nsScan {

constexpr std::uint64_t kMaxFolderWalkEntries = 100000;
constexpr int kMaxFolderWalkDepth = 128;

// The reasons a walk ends before its end.
inline constexpr const char* kFolderTooLarge = "the folder holds more entries than can be checked";
inline constexpr const char* kFolderTooDeep = "the folder's subfolders nest deeper than can be checked";
inline constexpr const char* kFolderUnreadable = "a folder inside cannot be read";
inline constexpr const char* kFolderHoldsMount = "the folder holds a mount point";
inline constexpr const char* kMountTableUnreadable = "the mount table cannot be read";

struct TFolderWalk {
    // The folder's and each one's below it (as looked at, and as opened where the volume numbered it anew).
    std::set<std::pair<std::uint64_t, std::uint64_t>> Folders;
    std::uint64_t Files = 0; // the entries below that are not folders
    // The folder of this fstat or lstat is the walked one or lies below it.
    bool Holds(const struct stat& folder) const;
};

// Called for the folder itself (top, placed in its parent) and for each entry
// below it (placed in the folder that holds it, Folder its path as walked); a
// status that is not Ok ends the walk with it.
using TFolderEntryVisit = std::function<TFileOpStatus(const TPlacedEntry& entry, bool top)>;

// Walks the placed folder (its Stat the lstat of a folder). Changed when an
// entry is not the folder its lstat showed once opened; Failed with
// kFolderHoldsMount when a mount lies below it.
TFileOpStatus WalkFolder(const TPlacedEntry& folder, TFolderWalk& walk, const TFolderEntryVisit& visit = {});

} // namespace nsScan
