// The file operations behind the grid's commands that change the user's
// files: what every one of them shares.
//
// Nothing here deletes a file for good or writes over one: deleting is a move
// to the freedesktop trash (core/fileops/Trash.h: a volume without a usable trash
// refuses), a move or a copy takes a name that is free (core/fileops/EntryMove.h), and
// a link replaces a file only after a byte comparison with its target
// (core/fileops/LinkReplace.h). Every act on an entry goes one way (core/fileops/EntryAct.h):
// taken with one rename into a place no one else may write, checked there,
// kept or put back. What a killed command leaves is cleared by the next one
// (core/fileops/LeftoverSweep.h).
//
// A file is acted on only as the scan saw it: its path is resolved once to
// the real path of its folder, the folder is opened again along that path
// with no symbolic link followed on any component, and the entry found in it
// must have the device, inode, size, modification and change time that the
// scan listed (TFileIdentity). Every later step goes through that folder's
// descriptor (renameat2, linkat, unlinkat), so a folder swapped for a link
// after the check cannot redirect the command.
//
// Some volumes give an inode a new number each time the kernel reads it again,
// as it does once it has dropped an unused inode: FAT and exFAT (the kernel's
// drivers number them with iunique, fusefat and exfat-fuse leave it to the FUSE
// library), and FUSE volumes whose server gives no inode numbers (no use_ino).
// On those, once the kernel read the inode again, the number and the change
// time (FAT keeps none: the kernel shows the one it last set, or the write
// time once it read the inode again) say nothing of the file, so an entry
// whose number differs from the listed one is the one listed when
// it has what the volume keeps: the same device, folder and name (found by
// its path), type, size (not a link's) and write time (IdentityKeptBy), and
// the birth time the scan listed where the volume gives one (the kernel's vfat
// and exfat drivers do, msdos does not), read through the hold or at the name only on this
// path; where the volume gives none, another file put at the name with the
// same size and write time is not told apart. An entry found under the listed
// number is the inode the scan saw: it is compared whole, change time
// included, as on any volume, so a file written in place since is refused. Such
// a volume is told by its type in the mount table ("vfat", "msdos", "exfat"),
// or, for a FUSE mount ("fuse", "fuseblk" and their subtypes), by the inode
// number of its root: 1 is the number the FUSE library gives the root when it
// numbers the entries itself. The table is read and the root looked at only
// when a number differs, never on a volume whose numbers matched, and the
// look at the root is a stat, nothing more of its server. The table's line is
// the one of the mount the entry's folder is open on; a command keeps the
// answer only by the mount's unique id (Linux 6.8 and later), which no later
// mount draws, so a volume mounted at a card's place during the command is
// judged by its own numbering. A FUSE server that
// numbers its entries itself and gives its root 1 is taken for one that does
// not: its files are then compared as a FAT stick's are. Where the numbers are
// kept, the comparison stays the whole one above. A command's own later steps
// compare an entry with what it found of it at its check (the take into a
// private folder, the copy, the link): the hold (TPlacedEntry::Pin) keeps its
// number until the command ends. What a killed command left holds nothing, so
// the next command's sweep may find it under a new number; the sweep removes
// nothing it does not know by its number, and puts back, leaves or names the
// rest (core/fileops/LeftoverSweep.h).
//
// Paths are the real bytes of the file system. Every function returns a
// status with the errno of the call that failed; the caller logs and shows
// it. The functions may run on any thread.
#pragma once

#include "core/LibGen.h"

#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QString>

#include <cstdint>
#include <sys/stat.h>
#include <vector>

enum class TFileOpResult {
    Done,
    Vanished,      // the file is no longer there
    Changed,       // not the file the scan listed (identity, size or times differ)
    ReadOnly,      // the runner may not write the file, or it is another user's
    SameFile,      // the file is the kept file itself (a hard link, or a symbolic link to it)
    NotRegular,    // neither a regular file nor a symbolic link where one is needed
    Taken,         // the target name exists
    BadName,       // a name with "/", NUL, ".", "..", or bytes the trash cannot name
    NoTrash,       // the trash refused the file
    Differs,       // the bytes differ from the link's target
    OtherVolume,   // a hard link to another file system
    Failed,        // any other system error (Error holds errno)
    Cancelled,     // not attempted: the user cancelled
    NoKeptCopy,    // none of the group's kept files is still there as the scan saw it
    Access,        // a hard link would change the file's owner, group or permissions
    ForeignFolder, // a folder on the target's path is another user's or others may write it
    Busy,          // a lock that another process holds (the trash journal) was waited for the whole bound
    SharedTarget,  // a symbolic link's target is another user's, or others may write, rename or remove it
};

struct TFileOpStatus {
    TFileOpStatus() = default;
    TFileOpStatus(TFileOpResult result, int error = 0, const char* detail = nullptr)
        : Result(result), Error(error), Detail(detail) {}
    TFileOpResult Result = TFileOpResult::Done;
    int Error = 0;                // errno of the failed call, 0 when none
    const char* Detail = nullptr; // a fixed English reason beside Result, or null
    // The path an entry that could not go back under its name is at now, put in the place of Detail's "%0%".
    QByteArray Where;
    // Where a refusal with a reason of its own (Detail) left such an entry: a fixed English text told
    // after Detail, its "%0%" taking Where; null when Detail tells it.
    const char* WhereDetail = nullptr;
    // The entry where the step failed when it is not the one acted on (the copy at its target, a
    // folder on the target's way), for the refusal to name; empty otherwise.
    QByteArray At;
    bool Ok() const { return Result == TFileOpResult::Done; }
};

// The fixed English text of a result ("the file no longer exists").
const char* FileOpResultText(TFileOpResult result);
// A short English reason for logs, with strerror when Error is set; the window
// shows UserFileOpReason (core/fileops/ReasonTexts.h).
QString FileOpReason(const TFileOpStatus& status);

// Closes a descriptor on every path out of a scope.
class TFd {
public:
    explicit TFd(int fd = -1) : Fd(fd) {}
    ~TFd();
    TFd(TFd&& other) noexcept : Fd(other.Disown()) {}
    TFd& operator=(TFd&& other) noexcept;
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return Fd; }
    void Reset(int fd = -1);
    int Disown() {
        const int fd = Fd;
        Fd = -1;
        return fd;
    }

private:
    int Fd;
};

// What the scan saw of a directory entry: its lstat.
struct TFileIdentity {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::uint64_t Size = 0;
    TFileTime WriteTime = 0;
    TFileTime ChangeTime = 0;
    std::uint32_t Type = 0;  // S_IFMT; 0: not told, and then never compared without the inode number
    TFileTime BirthTime = 0; // where the volume gives one; 0: not listed. Compared only without the number
    bool operator==(const TFileIdentity&) const = default;
};
TFileIdentity IdentityOf(const struct stat& st);
bool Matches(const TFileIdentity& identity, const struct stat& st);
// What a volume that numbers its inodes anew keeps of the entry is as identity lists it: the device,
// type, size (not a link's) and write time. Only for an entry found at the listed path on such a volume.
bool IdentityKeptBy(const TFileIdentity& identity, const struct stat& st);
// Whether the volume of the entry st, in the folder open as dirFd, numbers its inodes anew each time
// the kernel reads one again (above). False where it cannot be told.
bool RenumbersInodes(int dirFd, const struct stat& st);
// For tests only: the volume of device is taken as one that numbers its inodes anew (0: none is), so
// that the comparison without the number can be shown on a volume that keeps its numbers.
void TakeAsRenumbering(std::uint64_t device);

// A directory entry found again by its path.
struct TPlacedEntry {
    TFd Dir;           // the folder, opened along its real path with no link followed (O_PATH)
    QByteArray Folder; // the folder's real path
    QByteArray Name;
    struct stat Stat {}; // the entry's lstat, read through Pin
    // The entry itself (O_PATH, no link followed): while it is held the kernel keeps its inode, and so
    // its number, which FAT, exFAT and FUSE volumes give anew each time an inode is read again.
    TFd Pin;
    QByteArray Path() const;
};

// The real paths of listed folders, resolved once for one command on one
// thread. A path kept here is only where the folder is looked for: it is
// opened with no link on any component, and the entry found in it must still
// be the one the scan listed.
class TRealFolders {
public:
    // False (errno set) when the folder cannot be resolved.
    bool Resolve(const QByteArray& folder, QByteArray& real);
    // RenumbersInodes, told once a mount for the command: kept by the mount's unique id, which the kernel
    // never gives another mount; where the kernel gives none, told anew each time.
    bool Renumbers(int dirFd, const struct stat& st);

private:
    QHash<QByteArray, QByteArray> Known;
    QHash<QPair<quint64, quint64>, bool> Numbering; // by the mount's unique id and device
};

// Whether a placed entry is held (Pin) for a command to act on, or only looked at once, as a kept copy is.
enum class TPlacing { Hold, LookOnly };
// Opens the folder of path (its real path, then no link on any component), and
// the name in it as Pin unless LookOnly, and lstats it. Vanished when the folder or the entry is missing.
TFileOpStatus PlaceEntry(const QByteArray& path, TPlacedEntry& out, TRealFolders* folders = nullptr,
                         TPlacing placing = TPlacing::Hold);
// The same, Changed unless the entry is the one identity describes (on a volume that numbers its inodes
// anew: IdentityKeptBy, and the birth time when identity lists one).
TFileOpStatus PlaceFile(const QByteArray& path, const TFileIdentity& identity, TPlacedEntry& out,
                        TRealFolders* folders = nullptr, TPlacing placing = TPlacing::Hold);
// Opens an absolute real path with no symbolic link on any component, as O_PATH.
int OpenRealPath(const QByteArray& realPath, int flags);

// The path the kernel gives the folder open as fd (/proc/thread-self/fd);
// empty when it cannot tell. Only where to look: whatever is found there is checked.
QByteArray DescriptorPath(int fd);

// ReadOnly when the runner may not write the entry (access(2) for the effective
// user) or it belongs to another user; ignoreReadOnly lifts it only for an
// entry the runner owns or may write.
TFileOpStatus CheckWritable(const TPlacedEntry& entry, bool ignoreReadOnly);

// The folder of a path ("/" for a name at the root, "." for a bare name), and its last component.
QByteArray PathFolder(const QByteArray& path);
QByteArray PathName(const QByteArray& path);

// A name a file may take in a folder: not empty, ".", "..", no "/" and no NUL.
bool IsValidFileNameBytes(const QByteArray& name);

// Creates the folder and its missing parents with mode; true when it is a folder afterwards.
bool MakeFolders(const QByteArray& path, mode_t mode, int* error = nullptr);

// A folder made, as it was made (lstat).
struct TMadeFolder {
    QByteArray Path;
    struct stat Stat {};
};
// The same; made gets each folder it made, outermost first.
bool MakeFolders(const QByteArray& path, mode_t mode, int* error, std::vector<TMadeFolder>* made);
// Removes the folders made again, innermost first, each only while it is the folder made (device and
// inode), the runner's and empty; a folder that stays keeps those above it. The number removed.
int RemoveMadeFolders(const std::vector<TMadeFolder>& made);

// The path of an absolute path recreated under root: root + path.
QByteArray PlaceUnder(const QByteArray& root, const QByteArray& path);

// The same on paths, for callers that hold no identity (each places its file first).
TFileOpStatus MoveNoReplace(const QByteArray& from, const QByteArray& to);
TFileOpStatus CopyNoReplace(const QByteArray& from, const QByteArray& to);
TFileOpStatus ReplaceWithLink(const QByteArray& master, const QByteArray& duplicate, bool hard);
// Moves the file (or folder) to the user's trash through TrashAt with its
// folder's real path; a refusal is NoTrash.
TFileOpStatus TrashFile(const QByteArray& path);

// The steps after which a test may end the process (the hook must not return to
// test a kill, e.g. it calls _exit). Null in the program.
enum TFileOpStep : int {
    fsCopyWritten = 1, // the temporary copy holds the data
    fsCopySynced,      // the copy is synced with its mode and times
    fsCopyRenamed,     // the copy has its final name, the source is still there
    fsSourceChecked,   // the source was found as the version copied, not removed yet
    fsSourceRemoved,   // the source is gone
    fsLinkCompared,    // the bytes were compared
    fsLinkMade,        // the link exists under its temporary name
    fsLinkRenamed,     // the link has replaced the duplicate
    // The trash (core/fileops/Trash.h): the journal names the record about to be made;
    // the record is complete, the entry not moved yet; the entry and the
    // caller's last check were found as listed, the entry not moved yet; the
    // entry is in the trash.
    fsTrashJournalled,
    fsTrashInfoWritten,
    fsTrashChecked,
    fsTrashMoved,
    fsEntryChecked,       // emptying the storage folder: a listed entry was checked, not trashed yet
    fsRenameChecked,      // the rename dialog: the file was checked, not renamed yet
    fsTrashLanded,        // the trash: the entry is in files/, not checked there yet
    fsMoveChecked,        // a move: the source was checked and its target opened, not renamed yet
    fsTakeRefused,        // an entry taken with one rename failed its check where it landed, not put back yet
    fsLinkReady,          // the duplicate was found as compared, the link not in its place yet
    fsLeftoverChecked,    // the sweep found a killed command's leftover as noted, not acted on yet
    fsLinkExchanged,      // the link has the duplicate's name, what came out is not checked yet
    fsEntryTaken,         // an entry was taken with one rename, not checked where it landed yet
    fsLeftoverRemoving,   // the sweep found a leftover as noted where it removes it, not removed yet
    fsHandOverLinked,     // a rename without RENAME_NOREPLACE: the entry has its new name, its old one not
                          // removed yet
    fsTimeProbeMade,      // the file that probes a volume's times at rename is made, not renamed yet
    fsLeftoverExchanging, // the sweep found at a name what a killed command put there, not exchanged back yet
    fsMoveNoted,          // a move within a volume: its rename is noted, not made yet
    fsLeftoverPuttingBack,   // the sweep holds the folder a leftover came from, checked, not put back yet
    fsLeftoverLooking,       // the sweep is about to look for a folder a record notes, under its name
    fsLeftoverLookingBeside, // it was not there: the sweep is about to look in its parent's parent
    fsSaveWritten,           // a saved file holds its bytes, neither synced nor at its name yet
    fsSaveLinked,            // a saved file has its hidden name beside the name, not renamed over it yet
    fsLeftoverLeftToWorker,  // a killed command's record whose volume has not answered yet is left to its
                             // worker, and the command goes on
    fsKeptFolderRemoved,   // the command's end removed one of its kept private folders, its line still noted
    fsLeftoverLookingInto, // the sweep is about to look into one folder beside a noted folder's parent
    fsWalkOpening,   // a folder deletion's walk looked at a folder (its top or one below), not opened yet
    fsFoldersWalked, // the grid's folder deletion walked the folders to delete, their members not placed yet
};
using TFileOpStepHook = void (*)(TFileOpStep step);
void SetFileOpStepHook(TFileOpStepHook hook);
// Calls the hook, if any: for the steps of operations kept in other files.
void FileOpStepReached(TFileOpStep step);
