// The file operations behind the grid's commands that change the user's files.
//
// Nothing here deletes a file for good or writes over one: deleting is a move
// to the freedesktop trash (core/Trash.h: a volume without a usable trash
// refuses), a move or a copy takes a name that is free (renameat2 with
// RENAME_NOREPLACE, or a link where a volume lacks it), and a link replaces a
// file only after a byte comparison with its target, through a temporary
// name beside it and one rename(2).
//
// A file is acted on only as the scan saw it: its path is resolved once to
// the real path of its folder, the folder is opened again along that path
// with no symbolic link followed on any component, and the entry found in it
// must have the device, inode, size, modification and change time that the
// scan listed (TFileIdentity). Every later step goes through that folder's
// descriptor (renameat2, linkat, unlinkat), so a folder swapped for a link
// after the check cannot redirect the command.
//
// Across volumes a move copies into an unnamed file (O_TMPFILE) in the target
// folder, keeps owner and group where the runner may set them, mode,
// nanosecond times and extended attributes, syncs it, links it into place
// with no replace and only then removes the source, where no one else can
// swap it: renamed into a folder that the runner makes beside it
// (".corvina-gone-*", mode 0700), checked there against the version copied and
// unlinked there; another file found there is renamed back under its name
// (RENAME_NOREPLACE) and the copy goes. A process killed at any step leaves
// the original or the result and no half copy (killed between that rename and
// the unlink, the result stands and the source stays in that hidden folder).
// Where a volume refuses O_TMPFILE a hidden temporary name is used, recorded
// as below.
// A cancelled command (the thread's flag of core/FileLock.h) stops a copy or a
// byte compare at its next chunk with Cancelled, the originals as they were.
//
// A hidden temporary name beside the user's files (a link about to replace a
// duplicate, a copy where a volume refuses O_TMPFILE, a symbolic link copied)
// is noted just after it is made in a record of the runner's data folder
// ("temporaries/.corvina-made-*", a line "device inode file|name path" each)
// that stays locked while the command lives and is emptied whenever no
// temporary stands; the folder's path is read from /proc/self/fd. The
// next command removes the temporaries of a record found unlocked (a killed
// command's) that are still the file made, the runner's, and, for a hard
// link's, not the last name of its file. A user's file with a name alike is
// never in a record.
//
// The folders a move or a copy recreates below its target (TTargetFolder) are
// used only when they are the runner's and no one else may write them: a shared
// target (a folder of mode 1777) must not hand the file to whoever made the
// path first. Each folder made there is noted, before the file goes in, in a
// record of the runner's data folder ("made-folders/.corvina-made-*") that
// stays locked (flock) while the command lives; a record found unlocked was
// left by a killed command, and the next command into a target removes those of
// its folders that are still the same folder (device and inode), the runner's
// and empty, deepest first. A user's own folder is never in a record.
//
// A hard link also compares the two files' access lists
// (system.posix_acl_access, read through their descriptors and parsed here):
// the master's may grant no one anything the duplicate's did not. A symbolic
// link leads only to a master of the duplicate's owner that no one else may
// write (mode bits and access list) nor rename or remove: every folder from
// the master's up to "/" (walked through "..", each folder's access list read
// through /proc/self/fd) is that owner's, the runner's or root's, and no one
// else may write it unless its sticky bit is set.
//
// A link replacement holds the master open from before the byte comparison to
// the rename over the duplicate, and reads its state through that descriptor
// again just before the link is made and just before the rename: any change of
// its size, times, links or inode since the comparison refuses the job and the
// duplicate stays. Only what link(2) itself does is expected (one more link
// and a new change time, read on the new name right after the link).
//
// Paths are the real bytes of the file system. Every function returns a
// status with the errno of the call that failed; the caller logs and shows
// it. The functions may run on any thread.
#pragma once

#include "core/LibGen.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <utility>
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
    TFileOpResult Result = TFileOpResult::Done;
    int Error = 0;                // errno of the failed call, 0 when none
    const char* Detail = nullptr; // a fixed English reason beside Result, or null
    bool Ok() const { return Result == TFileOpResult::Done; }
};

// The fixed English text of a result ("the file no longer exists").
const char* FileOpResultText(TFileOpResult result);
// A short English reason for logs, with strerror when Error is set; the window
// shows UserFileOpReason (core/ReasonTexts.h).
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
    bool operator==(const TFileIdentity&) const = default;
};
TFileIdentity IdentityOf(const struct stat& st);
bool Matches(const TFileIdentity& identity, const struct stat& st);

// A directory entry found again by its path.
struct TPlacedEntry {
    TFd Dir;           // the folder, opened along its real path with no link followed (O_PATH)
    QByteArray Folder; // the folder's real path
    QByteArray Name;
    struct stat Stat {}; // the entry's lstat through Dir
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

private:
    QHash<QByteArray, QByteArray> Known;
};

// Opens the folder of path (its real path, then no link on any component) and
// lstats the name in it. Vanished when the folder or the entry is missing.
TFileOpStatus PlaceEntry(const QByteArray& path, TPlacedEntry& out, TRealFolders* folders = nullptr);
// The same, Changed unless the entry is the one identity describes.
TFileOpStatus PlaceFile(const QByteArray& path, const TFileIdentity& identity, TPlacedEntry& out,
                        TRealFolders* folders = nullptr);
// Opens an absolute real path with no symbolic link on any component, as O_PATH.
int OpenRealPath(const QByteArray& realPath, int flags);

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

// The path of an absolute path recreated under root: root + path.
QByteArray PlaceUnder(const QByteArray& root, const QByteArray& path);

class TLeftoverSweep;
struct TCommandRecord;

// The folder a move or copy puts its file in: root (resolved once to its real
// path) and the components below it, each opened with no link followed and
// made with mode where missing. A component that is another user's, or that
// others may write, refuses with ForeignFolder (root itself may be a shared
// folder). UndoMade removes again, deepest first, the folders it made that are
// still empty. Open first removes the empty folders that killed commands of the
// runner made (once for the command that sweep stands for, when given); the
// folders it makes are noted until it is destroyed or opened again (by then
// they hold the file or were undone).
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

// What a command leaves for the next one when it is killed, and clears of the
// killed ones': one per command, shared by its jobs.
class TLeftoverSweep {
public:
    TLeftoverSweep();
    ~TLeftoverSweep();
    TLeftoverSweep(const TLeftoverSweep&) = delete;
    TLeftoverSweep& operator=(const TLeftoverSweep&) = delete;

    // Before a temporary is made: removes once the temporaries that killed
    // commands noted, and makes this command's record.
    void BeforeTemporary();
    // Notes the temporary just made as name in the folder dirFd; otherName: it
    // is another name of an existing file (a hard link).
    void NoteTemporary(int dirFd, const QByteArray& name, bool otherName);
    // A noted temporary has its final name or is gone.
    void TemporaryDone();
    // Removes the empty folders that killed commands made below their targets, once.
    void SweepMadeFolders();

private:
    std::mutex Lock;
    bool MadeFoldersSwept = false;
    bool TemporariesSwept = false;
    bool RecordTried = false;
    int Standing = 0; // temporaries noted and not done
    std::unique_ptr<TCommandRecord> Temporaries;
};

// Moves the placed entry to the free name toName in the folder toDir, across
// volumes too. The source goes only while it is still the version copied.
TFileOpStatus MoveEntry(const TPlacedEntry& from, int toDir, const QByteArray& toName,
                        TLeftoverSweep* sweep = nullptr);
// Copies it (a symbolic link as a link) to the free name, owner, mode, times and attributes kept.
TFileOpStatus CopyEntry(const TPlacedEntry& from, int toDir, const QByteArray& toName,
                        TLeftoverSweep* sweep = nullptr);
// Replaces the regular file duplicate with a link to master once their bytes
// are equal: a hard link (same volume, same owner and group, and no permission
// that the duplicate did not grant) or an absolute symbolic link to master's
// real path (a master of the duplicate's owner that no one else may change).
// A master that is a symbolic link is followed to its target. Done: compared,
// when given, receives the master's state as compared (the link leads to that
// version; a hard link has added a link and a change time since).
TFileOpStatus ReplaceEntryWithLink(const TPlacedEntry& master, const TPlacedEntry& duplicate, bool hard,
                                   TLeftoverSweep* sweep = nullptr, struct stat* compared = nullptr);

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
    // The trash (core/Trash.h): the journal names the record about to be made;
    // the record is complete, the entry not moved yet; the entry and the
    // caller's last check were found as listed, the entry not moved yet; the
    // entry is in the trash.
    fsTrashJournalled,
    fsTrashInfoWritten,
    fsTrashChecked,
    fsTrashMoved,
    fsEntryChecked,  // emptying the storage folder: a listed entry was checked, not trashed yet
    fsRenameChecked, // the rename dialog: the file was checked, not renamed yet
    fsTrashLanded,   // the trash: the entry is in files/, not checked there yet
};
using TFileOpStepHook = void (*)(TFileOpStep step);
void SetFileOpStepHook(TFileOpStepHook hook);
// Calls the hook, if any: for the steps of operations kept in other files.
void FileOpStepReached(TFileOpStep step);
