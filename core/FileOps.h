// The file operations behind the grid's commands that change the user's files.
//
// Nothing here deletes a file for good or writes over one: deleting is a move
// to the freedesktop trash (core/Trash.h; a volume without a usable trash
// refuses), a move or a copy takes a name that is free (renameat2 with
// RENAME_NOREPLACE, or a hard link where a volume lacks it), and a link
// replaces a file only after a byte comparison with its target, through a
// temporary name beside it and one rename(2). Across volumes a move copies
// to a temporary name, syncs it, checks its size, keeps mode and times,
// renames it into place and only then removes the source. Each step is
// ordered so that a process killed between two steps leaves the original or
// the result, never neither.
//
// Paths are the real bytes of the file system. Every function returns a
// status with the errno of the call that failed; the caller logs and shows it.
// The functions keep no state and may run on any thread.
#pragma once

#include "core/LibGen.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <sys/stat.h>

enum class TFileOpResult {
    Done,
    Vanished,    // the file is no longer there
    Changed,     // size or modification time differ from the scan's
    ReadOnly,    // no owner write bit, and read-only files are not to be touched
    SameFile,    // the file is the kept file itself (a hard link, or a symbolic link to it)
    NotRegular,  // neither a regular file nor a symbolic link where one is needed
    Taken,       // the target name exists
    BadName,     // a name with "/", NUL, ".", "..", or bytes the trash cannot name
    NoTrash,     // the trash refused the file
    Differs,     // the bytes differ from the link's target
    OtherVolume, // a hard link to another file system
    Failed,      // any other system error (Error holds errno)
    Cancelled,   // not attempted: the user cancelled
};

struct TFileOpStatus {
    TFileOpResult Result = TFileOpResult::Done;
    int Error = 0;                // errno of the failed call, 0 when none
    const char* Detail = nullptr; // a fixed English reason beside Result, or null
    bool Ok() const { return Result == TFileOpResult::Done; }
};

// A short English reason for logs and messages, with strerror when Error is set.
QString FileOpReason(const TFileOpStatus& status);

// The checks before acting on a file listed with this size and time: lstat of
// the path, then size, time and (unless ignoreReadOnly) the owner write bit.
// out, when given, receives the lstat.
TFileOpStatus CheckBeforeActing(const QByteArray& path, std::uint64_t size, TFileTime lastWriteTime,
                                bool ignoreReadOnly, struct stat* out = nullptr);

// True when both paths name one file: the same device and inode, directly or
// through a symbolic link on either side.
bool IsSameFile(const QByteArray& a, const QByteArray& b);

// A name a file may take in a folder: not empty, ".", "..", no "/" and no NUL.
bool IsValidFileNameBytes(const QByteArray& name);

// Creates the folder and its missing parents with mode; true when it is a folder afterwards.
bool MakeFolders(const QByteArray& path, mode_t mode, int* error = nullptr);

// The path of an absolute path recreated under root: root + path.
QByteArray PlaceUnder(const QByteArray& root, const QByteArray& path);

// Moves the file (or folder) to the user's trash through TrashAt with its
// folder's real path; a refusal is NoTrash.
TFileOpStatus TrashFile(const QByteArray& path);

// Moves the file to the free name to (whose folder exists), across volumes too.
TFileOpStatus MoveNoReplace(const QByteArray& from, const QByteArray& to);
// Copies the file (a symbolic link as a link) to the free name to, mode and times kept.
TFileOpStatus CopyNoReplace(const QByteArray& from, const QByteArray& to);
// Replaces the regular file duplicate with a link to master once their bytes
// are equal: a hard link (same volume only) or an absolute symbolic link to
// master's real path.
TFileOpStatus ReplaceWithLink(const QByteArray& master, const QByteArray& duplicate, bool hard);

// The steps after which a test may end the process (the hook must not return to
// test a kill, e.g. it calls _exit). Null in the program.
enum TFileOpStep : int {
    fsCopyWritten = 1, // the temporary copy holds the data
    fsCopySynced,      // the copy is synced with its mode and times
    fsCopyRenamed,     // the copy has its final name, the source is still there
    fsSourceRemoved,   // the source is gone
    fsLinkCompared,    // the bytes were compared
    fsLinkMade,        // the link exists under its temporary name
    fsLinkRenamed,     // the link has replaced the duplicate
    // The trash (core/Trash.h): the journal names the record about to be made;
    // the record is complete, the entry not moved yet; the entry is in the trash.
    fsTrashJournalled,
    fsTrashInfoWritten,
    fsTrashMoved,
};
using TFileOpStepHook = void (*)(TFileOpStep step);
void SetFileOpStepHook(TFileOpStepHook hook);
// Calls the hook, if any: for the steps of operations kept in other files.
void FileOpStepReached(TFileOpStep step);
