// The list of the files that Corvina moved into a storage folder.
//
// The grid's move to the storage folder notes the files it placed there; the
// Parameters page's "Empty the storage folder" sends exactly the noted files
// to the trash and leaves everything else in the folder alone. The list is
// the file ".corvina-moved" inside the storage folder: one entry per file, its
// path relative to the folder in the file system's bytes, each entry ended by
// a NUL byte (the one byte no name holds). A command's files are noted once,
// after its moves, in a single append; an entry without its NUL (a write cut
// short) is ignored, so that a killed process never leaves a shortened path
// that names another file. Repeats are found with a hash set: a note and a
// sweep are linear in the size of the list.
//
// The list is reached through the storage folder's descriptor and used only
// when it is a regular file of the runner, with one link, that no one else
// may write (mode bits, which bound any ACL through the mask); it is opened
// with O_NOFOLLOW and O_NONBLOCK and checked through fstat. Any other list is
// refused with its reason and left alone.
//
// Every note and every sweep holds an exclusive flock(2) on the list for the
// whole of its work, waited for at most kFileLockBoundMs (core/FileLock.h,
// the thread's cancel flag ends the wait): a lock held by another process for
// longer refuses the step. A sweep that keeps entries writes them to a new
// file and renames it over the list, and one that keeps none removes the
// list. A note that waited for the lock checks that it still holds the file
// the folder names, else opens it again, so no note made during a sweep is
// lost.
//
// An entry that is absolute or has an empty, "." or ".." component names
// nothing inside the folder: it is dropped when read. Failures are logged
// (source "MovedList") and returned. Any thread but the GUI thread, since a
// lock may be waited for; one note or sweep at a time per list, across
// processes too.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

// The list file inside the storage folder.
inline constexpr const char* kMovedListName = ".corvina-moved";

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
// A short English reason for logs; the window shows UserMovedListReason (core/ReasonTexts.h).
QString MovedListReason(const TMovedListStatus& status);

// Notes the files at movedPaths, which a command placed inside folder (clean
// absolute paths), in one append. A path noted before, or twice here, is noted
// once; a path outside the folder is left out (logged).
TMovedListStatus NoteMovedFiles(const QByteArray& folder, const std::vector<QByteArray>& movedPaths);

enum class TMovedNote {
    Noted,
    Outside, // the path does not lie inside the folder: nothing noted
    Failed,  // the list could not be opened, locked or written (logged)
};

// One file: NoteMovedFiles for a single path.
TMovedNote NoteMovedFile(const QByteArray& folder, const QByteArray& movedPath);

// Calls keep with each listed path (relative to the folder open as folderFd,
// whose path folder names it in the log), in list order, and leaves listed
// only those for which it returns true. A folder without a list calls nothing
// and succeeds. On a failure the list stays as it was.
TMovedListStatus SweepMovedFiles(int folderFd, const QByteArray& folder,
                                 const std::function<bool(const QByteArray& relativePath)>& keep);
// The same on the folder's path; false on a failure.
bool SweepMovedFiles(const QByteArray& folder,
                     const std::function<bool(const QByteArray& relativePath)>& keep);
