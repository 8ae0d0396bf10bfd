// Moves and copies of a user's entry into a folder of the runner's.
//
// A move or a copy takes a name that is free (renameat2 with RENAME_NOREPLACE,
// or a link where a volume lacks it, or where it has no links either a plain
// rename into a name seen free in a folder no one else may write). Every move goes the one way of
// core/fileops/EntryAct.h. Within one volume the source is taken with one rename into
// the target folder, which no one else may write (TTargetFolder; through a
// private folder beside the source where the volume lacks RENAME_NOREPLACE), and kept only
// when what landed there is the source as checked (device, inode, size,
// modification time); anything else put at the source's name since the check is
// renamed back with no replace, or beside its name under a free name where that
// is taken again (the refusal names the path), and the move is refused (Changed).
// That rename, and the hand-over out of the private folder, are noted for the
// sweep before they are made (core/fileops/LeftoverSweep.h), with the storage folder
// whose list notes the command's moves and the private folders of the command's
// kept in the source's folder and the target's until the command ends (one per
// folder for the whole command, found again by its secret; the take through a private folder goes through
// the one in the source's folder; a move that cannot have both, for lack of
// descriptors or room, is refused with its reason): a kill right after either is finished (the
// file listed) or put back by the next command, which knows those folders by them. Across
// volumes a move copies into an unnamed file (O_TMPFILE) in the target folder,
// keeps owner, group and mode where the runner may set them and the target's
// volume holds them (a FAT stick holds neither: logged once for the command and
// the volume), nanosecond times and extended attributes, syncs it, links it into place with no replace and
// only then removes the source: renamed into a folder that the runner makes
// beside it (".corvina-gone-*", TPrivateFolder: the runner's and no one else
// may write it, so a FAT or exFAT volume of dmask=022 passes; one others may
// write refuses the move with its reason, the copy removed), checked there
// against the version copied (device, inode, size and modification time; on a
// volume that gives a renamed entry the time of the rename, such as FAT through
// fusefat, the same file of the same size by its bytes, against the copy just
// made) and unlinked there; another file found there is renamed back under its
// name (RENAME_NOREPLACE), or beside it under a free name when the name was
// taken again, and the copy goes. A process killed at any step leaves the
// original or the result and no half copy: that folder and the source it is to
// hold are noted for the sweep before the source goes in (core/fileops/LeftoverSweep.h),
// and the next command removes the source found there as copied, or puts
// anything else back under its name. Where a volume refuses O_TMPFILE a hidden
// temporary name is used, noted for the next command's sweep
// (core/fileops/LeftoverSweep.h); where the rename to its name sets its time (FAT
// through fusefat), the copy takes its time again, or goes. A move within such
// a volume gives the file back its time after its renames, checked on the
// entry that landed. A cancelled command (the thread's flag of
// core/FileLock.h) stops a copy at its next chunk with Cancelled, the originals
// as they were.
//
// The folders a move or a copy recreates below its target (TTargetFolder) are
// used only when they are the runner's and no one else may write them: a shared
// target (a folder of mode 1777) must not hand the file to whoever made the
// path first. The folders made there are noted for the next command's sweep.
#pragma once

#include "core/fileops/FileOps.h"

#include <QByteArray>

#include <memory>
#include <sys/stat.h>
#include <vector>

class TLeftoverSweep;
struct TCommandRecord;

// The folder a move or copy puts its file in: root (resolved once to its real
// path) and the components below it, each opened with no link followed and
// made with mode where missing. A component that is another user's, or that
// others may write, refuses with ForeignFolder (root itself may be a shared
// folder). UndoMade removes again, deepest first, the folders it made that are
// still empty and still the folders made (their inodes, held open). Open first removes the empty folders that
// killed commands of the runner made (once for the command that sweep stands for, when given); the folders it
// makes are noted until it is destroyed or opened again (by then they hold the file or were undone).
class TTargetFolder {
public:
    TTargetFolder();
    ~TTargetFolder();
    TTargetFolder(const TTargetFolder&) = delete;
    TTargetFolder& operator=(const TTargetFolder&) = delete;

    TFileOpStatus Open(const QByteArray& root, const QByteArray& below, mode_t mode,
                       TLeftoverSweep* sweep = nullptr);
    int Fd() const { return Dirs.empty() ? -1 : Dirs.back().Get(); }
    void UndoMade();

private:
    std::vector<TFd> Dirs;               // root, then each component
    std::vector<QByteArray> Names;       // the component below each of Dirs but the last
    std::vector<std::size_t> MadeLevels; // indexes into Dirs of the folders made here
    std::unique_ptr<TCommandRecord> Record;
};

// A move within a volume that gives a renamed file the time of the rename,
// whose file is at its target but could not take its own time again: the
// move stands, and the refusal says so.
inline constexpr char kTimeNotGivenBack[] =
    "the file was moved, but its time could not be given back after the rename";
inline bool MovedAllTheSame(const TFileOpStatus& status) {
    return status.Detail == kTimeNotGivenBack;
}

// Moves the placed entry to the free name toName in the folder toDir, across
// volumes too. The source goes only while it is still the version copied. A
// failure at the target names it (TFileOpStatus::At).
TFileOpStatus MoveEntry(const TPlacedEntry& from, int toDir, const QByteArray& toName,
                        TLeftoverSweep* sweep = nullptr);
// Copies it (a symbolic link as a link) to the free name, owner, mode, times and attributes kept
// where the target's volume holds them (what it cannot hold is logged once for the command).
TFileOpStatus CopyEntry(const TPlacedEntry& from, int toDir, const QByteArray& toName,
                        TLeftoverSweep* sweep = nullptr);
