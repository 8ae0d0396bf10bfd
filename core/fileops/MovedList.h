// The list of the files that Corvina moved into a storage folder.
//
// The grid's move to the storage folder notes the files it placed there; the
// Parameters page's "Empty the storage folder" sends exactly the noted files
// to the trash, while each is still the file that was moved, and leaves
// everything else in the folder alone. The list is the file ".corvina-moved"
// inside the storage folder: one entry per file, each ended by a NUL byte
// (the one byte no name holds). An entry is
//   "/" device " " inode " " size " " seconds " " nanoseconds "/" path NUL
// in decimal (seconds may be negative): the lstat the move left (device,
// inode, size, modification time; the change time is left out, a rename
// changes it), then the path relative to the folder in the file system's
// bytes. Lists written before identities were kept hold "path NUL" entries
// without the head; they are still read, and kept as they are. An older
// reader takes a new entry for an absolute path, which names nothing inside
// the folder: it acts on none (and drops it when it sweeps). A command notes
// each file right after its move, in an append of its own (TMovedListNotes),
// so that a kill or the program's end keeps the entries of what was moved; an
// entry without its NUL (a write cut short, in its head or its path) is
// ignored, so that a killed process never leaves a shortened entry that names
// another file. A path listed again with another
// identity (a new file moved to a name freed since) takes the later identity.
// Repeats are found with a hash set: a note and a sweep are linear in the
// size of the list.
//
// The list is reached through the storage folder's descriptor and used only
// when it is a regular file of the runner, with one link, that no one else
// may write (mode bits, which bound any ACL through the mask); it is opened
// with O_NOFOLLOW and O_NONBLOCK and checked through fstat. Any other list is
// refused with its reason and left alone, and so is a file there that holds
// no entry that names a file inside the folder (the user's own file of that
// name, or an empty one): a note never writes to it and a sweep never removes
// it. An empty file that a note itself just made takes its entries.
//
// Every note and every sweep holds an exclusive flock(2) on the list for the
// whole of its work, waited for at most kFileLockBoundMs (core/FileLock.h,
// the thread's cancel flag ends the wait): a lock held by another process for
// longer refuses the step. A sweep that keeps entries writes them to a new
// file and renames it over the list, and one that keeps none removes the
// list. A note that waited for the lock checks that it still holds the file
// the folder names, else opens it again, so no note made during a sweep is
// lost. Between the notes of one command the list stays open with its entries
// as read: a note reads only what was appended since, so that a note per move
// costs no more as the list grows.
//
// An entry whose path is absolute or has an empty, "." or ".." component, or
// whose head cannot be read, names nothing inside the folder: it is dropped
// when read, and a sweep counts it. Failures are logged (source "MovedList") and returned. Any thread
// but the GUI thread, since a lock may be waited for; one note or sweep at a
// time per list, across processes too.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <utility>
#include <vector>

// The list file inside the storage folder.
inline constexpr char kMovedListName[] = ".corvina-moved";

enum class TMovedListResult {
    Done,
    Busy,      // another process held the list's lock for the whole bound
    Cancelled, // the wait for the lock was cancelled
    Unsafe,    // not a regular file of the runner that no one else may write (Detail says which)
    Failed,    // the folder or the list could not be opened, read or written (Error holds errno)
};

struct TMovedListStatus {
    TMovedListResult Result = TMovedListResult::Done;
    int Error = 0;
    const char* Detail = nullptr; // a fixed English reason, or null
    bool Ok() const { return Result == TMovedListResult::Done; }
};

// The fixed English text of a result.
const char* MovedListResultText(TMovedListResult result);
// A short English reason for logs; the window shows UserMovedListReason (core/fileops/ReasonTexts.h).
QString MovedListReason(const TMovedListStatus& status);

// What a move left at a listed place: the entry's device, inode, size and modification time.
struct TMovedIdentity {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::uint64_t Size = 0;
    std::int64_t WriteSeconds = 0;
    std::int64_t WriteNanoseconds = 0;
    bool operator==(const TMovedIdentity&) const = default;
};
TMovedIdentity MovedIdentityOf(const struct stat& st);

// A listed file: its path (absolute when noted, relative to the folder when
// swept) and, when Known, the identity the move left. An entry of a list
// written before identities were kept is not Known.
struct TMovedFile {
    TMovedFile() = default;
    explicit TMovedFile(QByteArray path) : Path(std::move(path)) {}
    TMovedFile(QByteArray path, const TMovedIdentity& identity)
        : Path(std::move(path)), Known(true), Identity(identity) {}
    QByteArray Path;
    bool Known = false;
    TMovedIdentity Identity;
};
// The file at path as its lstat st shows it; not Known when st is empty (no inode).
TMovedFile MovedFileOf(const QByteArray& path, const struct stat& st);

// Notes the moved files, which a command placed inside folder (clean absolute
// paths), in one append. A path noted before with the same identity, or twice
// here, is noted once; a path outside the folder is left out (logged).
TMovedListStatus NoteMovedFiles(const QByteArray& folder, const std::vector<TMovedFile>& moved);

// The notes of one command, each made as its files land: NoteMovedFiles, with
// the list kept open and its entries kept as read from one note to the next.
// One thread at a time.
class TMovedListNotes {
public:
    explicit TMovedListNotes(QByteArray folder);
    ~TMovedListNotes();
    TMovedListNotes(const TMovedListNotes&) = delete;
    TMovedListNotes& operator=(const TMovedListNotes&) = delete;

    TMovedListStatus Note(const std::vector<TMovedFile>& moved);

    struct TState;

private:
    TMovedListStatus WriteFailed(const QByteArray& path);

    const QByteArray Folder;
    std::unique_ptr<TState> State;
};

enum class TMovedNote {
    Noted,
    Outside, // the path does not lie inside the folder: nothing noted
    Failed,  // the list could not be opened, locked or written (logged)
};

// One file: NoteMovedFiles for a single file.
TMovedNote NoteMovedFile(const QByteArray& folder, const TMovedFile& moved);

// Calls keep with each listed file (its path relative to the folder open as
// folderFd, whose path folder names it in the log), in list order, and leaves
// listed only those for which it returns true; unread, when given, receives the
// number of entries dropped since they name nothing inside the folder. A folder
// without a list calls nothing and succeeds. On a failure the list stays as it was.
TMovedListStatus SweepMovedFiles(int folderFd, const QByteArray& folder,
                                 const std::function<bool(const TMovedFile& listed)>& keep,
                                 int* unread = nullptr);
// The same on the folder's path; false on a failure.
bool SweepMovedFiles(const QByteArray& folder, const std::function<bool(const TMovedFile& listed)>& keep);
