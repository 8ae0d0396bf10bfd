// WalkFolder: a folder and everything below it, walked through descriptors.
//
// Deleting a folder takes everything in it, so the command looks at all of it
// first. The walk opens each folder below from its parent's descriptor (openat
// with O_NOFOLLOW | O_DIRECTORY, checked by fstat against the entry's lstat),
// lstats every entry through the folder that holds it (fstatat with
// AT_SYMLINK_NOFOLLOW) and follows no symbolic link. It keeps the device and
// inode of every folder it meets, so whether a file lies inside is decided by
// the inode of the folder that holds it, never by path text: a folder reached
// through a bind mount or by another path is the same folder. A folder met
// again (a bind mount of a folder above it) is not walked twice; the file
// systems mounted inside are walked, since their entries go with the folder.
//
// The walk is bounded, so that a huge tree cannot hold the command: at most
// kMaxFolderWalkEntries entries and kMaxFolderWalkDepth levels (one descriptor
// open per level). A larger tree ends the walk with Failed and its reason: the
// folder is refused rather than acted on unseen.
#pragma once

#include "core/FileOps.h"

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

struct TFolderWalk {
    std::set<std::pair<std::uint64_t, std::uint64_t>> Folders; // the folder's and each one's below it
    std::uint64_t Files = 0;                                   // the entries below that are not folders
    // The folder of this fstat or lstat is the walked one or lies below it.
    bool Holds(const struct stat& folder) const;
};

// Called for the folder itself (top, placed in its parent) and for each entry
// below it (placed in the folder that holds it, Folder its path as walked); a
// status that is not Ok ends the walk with it.
using TFolderEntryVisit = std::function<TFileOpStatus(const TPlacedEntry& entry, bool top)>;

// Walks the placed folder (its Stat the lstat of a folder). Changed when an
// entry is not the folder its lstat showed once opened.
TFileOpStatus WalkFolder(const TPlacedEntry& folder, TFolderWalk& walk, const TFolderEntryVisit& visit = {});

} // namespace nsScan
