// The user's trash, in the freedesktop layout, kept by Corvina itself: an entry
// (a file, a symbolic link as the link, or a whole folder) is moved into the
// trash beside a record of where it came from, or stays where it was and the
// call says why. Nothing is ever deleted for good or moved anywhere else.
//
// Where. The home trash $XDG_DATA_HOME/Trash takes entries on its device that
// lie under the same mount (statx's mount id): a rename cannot cross a mount,
// so a file reached through a bind mount of the home file system goes to the
// trash of that mount, as a file of any other volume does. There the trash is
// $topdir/.Trash/$uid when $topdir/.Trash is a real folder (not a link) with
// the sticky bit, else $topdir/.Trash-$uid (also when $topdir/.Trash/$uid
// cannot be made). $topdir is found from the folder's descriptor, going up
// through ".." while the device and the mount id (statx) stay the same: a
// mount, a bind mount or a btrfs subvolume each end the walk, so no path text
// is trusted. A trash folder and its files/ and info/ are made with mode 0700,
// or, when they exist, used only when each is a real folder owned by the user
// (geteuid) with permission bits exactly 0700; a volume that cannot give a
// folder just made that mode (FAT or exFAT through FUSE, whose modes the mount
// fixes) refuses with that reason, and a refusal removes again the volume's
// trash folders that the call made, while they are empty. In the home trash, which lies in
// the user's own data folder, one of the user's that others may read or search
// but not write (an older home trash of mode 0755) is made 0700 (fchmod of its
// descriptor) before anything goes in, so that a file kept private by its
// folder stays private in the trash; another user's, or one that others may
// write, is refused. Each is opened with O_NOFOLLOW and checked through fstat
// of its descriptor, and the work goes through the descriptors (openat,
// renameat2, unlinkat).
//
// How. The record info/<name>.trashinfo is created first (O_EXCL, 0600) and
// written whole: "[Trash Info]", "Path=" percent-encoded (every byte outside
// A-Z a-z 0-9 - . _ ~ and "/"; absolute in the home trash, relative to $topdir
// elsewhere) and "DeletionDate=" in local time. Then the entry is renamed into
// files/<name> with RENAME_NOREPLACE; if that fails the record is removed. A
// move never crosses file systems (EXDEV refuses) and never replaces: where a
// volume lacks RENAME_NOREPLACE the entry is refused. <name> is the entry's
// name, shortened to leave room for ".trashinfo" within 255 bytes (the
// extension kept, a valid UTF-8 name cut between characters); a taken name
// gives "stem.2.ext" up to "stem.10.ext", then names with a random suffix, at
// most 100 in all. Any error but a taken name refuses at once.
//
// Checked where it acts. Given the identity the caller listed, the entry is
// looked at again with the journal held, right before the rename (device,
// inode, size, modification and change time; a folder by device and inode),
// then the caller's last check runs there; a refusal removes the record. Once
// in files/, which no one else may write, the entry is checked against the
// listed identity again (but the change time, which the rename sets): another
// entry swapped in by name is renamed back where it was (RENAME_NOREPLACE),
// its record removed, and the call says Changed. The caller's landed check
// then looks at the entry there, the journal still held (a folder's: walked
// again, since a file may have been saved into it meanwhile); its refusal puts
// the entry back the same way and is the call's. Should its name be taken
// again meanwhile, it stays in the trash with its record, restorable, and the
// reason says so.
//
// Never twice. An entry that lies in one of the runner's trash folders (the
// entry itself, its folder or a folder above it being the home trash,
// $topdir/.Trash/$uid or $topdir/.Trash-$uid of a volume on the way up, or
// the files/ or info/ of one, compared by device and inode) is refused before
// anything else: moved again it would stay in the trash under a new record,
// and its old record would name a file that is gone.
//
// The journal. "trash-journal" in the program's data folder names the record
// about to be written (trash folder, name, Path). Each call opens it and holds
// an flock on its own descriptor from start to end, so calls are serialised
// across threads and processes, and empties it when it ends. The lock is waited
// for at most kFileLockBoundMs (core/FileLock.h), and no longer than the
// calling thread's cancel flag allows: a journal that another process keeps
// locked (one stopped mid-trash) refuses the call (Busy, or Cancelled). A
// journal found not empty was left by a killed process, and its record is
// removed when the entry never reached files/ (that exact record, holding the
// journalled Path; a line whose name is not one path component is ignored),
// the trash folder accepted as a call accepts it (an older home trash is made 0700). The
// journal is not synced: a killed process's writes stay in the page cache.
// Without a journal (the data folder cannot be written) the trash still works
// and the fault is logged.
#pragma once

#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOps.h"

#include <QByteArray>

#include <functional>
#include <optional>

// Moves the entry `name` of the folder open as dirFd into the user's trash.
// folder: the real absolute path of that folder (no symbolic link in it), used for
// the trash record and to find the volume's top folder. The entry may be a file,
// a symbolic link (trashed as the link) or a folder (trashed whole). listed: the
// identity the caller found (none: not checked); lastCheck: the caller's own
// checks, run with the journal held just before the rename, whose refusal is
// the call's; landedCheck: the caller's checks of the entry where it landed
// (core/fileops/EntryAct.h: the trash's files/, the name there, the lstat found there),
// run with the journal held once it is found there as listed, whose refusal
// puts it back and is the call's.
TFileOpStatus TrashAt(int dirFd, const QByteArray& folder, const QByteArray& name,
                      const std::optional<TFileIdentity>& listed = std::nullopt,
                      const std::function<TFileOpStatus()>& lastCheck = {},
                      const TLandedCheck& landedCheck = {});
