// The storage folder: where the file commands move duplicates instead of
// deleting them. The move notes the files it placed there, each with the
// identity it left (core/fileops/MovedList.h); emptying the folder sends exactly the
// listed files that are still there, and still the files moved, to the trash
// and leaves every other file and folder alone.
//
// Emptying opens the storage folder once and reaches every listed entry
// beneath that descriptor: its folders are opened with openat2 and
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (through syscall(2); on a kernel
// without openat2, ENOSYS, component by component with O_NOFOLLOW), the entry
// is checked through its folder's descriptor as the grid's commands check a
// file (CheckWritable, the "Ignore read-only attribute" setting, and a file
// whose owner has no write bit counts as read-only) and goes to the trash
// through that same descriptor (TrashAt). A folder swapped for a link after
// the check cannot redirect it: no path text is resolved again. The list is
// used only as core/fileops/MovedList.h allows, else nothing goes and the reason is
// returned. The work waits on file locks (bounded), so it runs off the GUI
// thread: TStorageEmptyRun.
//
// A listed file goes only while its device, inode, size and modification time
// are those the move left, read through its folder's descriptor when it is
// found and again just before the trash: in a shared storage folder another
// user may rename the runner's folders, and a path then names a file that was
// never moved. An entry of a list written before identities were kept goes
// only when its folder and each one above it up to the storage folder are the
// runner's and no one else may write them (fstat of each, reached through
// ".."). A file that stays stays listed, and the result counts it under its
// reason. Once the trash answers Busy (its journal held for the whole bound),
// the files not tried yet stay at once, under that reason: one bound per Empty.
//
// An entry whose folder cannot be reached (renamed away, a symbolic link or a
// file in its place, a folder the runner may not search) stays listed and is
// counted under that reason: its file may be there still, and the next Empty
// tries it again. Only an entry whose folder is reached and holds nothing at
// its name, and one that names nothing inside the storage folder, leave the
// list; the result counts those too, each under its reason. A file at the
// list's name that holds no entry is no list (core/fileops/MovedList.h): nothing goes,
// it stays as it is and the result says why.
#pragma once

#include "core/fileops/FileOps.h"
#include "core/fileops/MovedList.h"
#include "platform/Types.h"

#include <QObject>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// 0 when the folder may be emptied, else the id of the user text that says why
// not: an empty or relative path, "/", a folder directly under "/", the home
// folder, the data folder or the program's folder (compared after resolving links).
// Any thread, with the program's folder given: resolving the links may wait on a mount.
int RefusedStorageFolder(const UnicodeString& folder);
int RefusedStorageFolder(const UnicodeString& folder, const QString& programFolder);

// Why listed files stayed, or left the list: one reason, and how many files it counts.
struct TEmptyRefusal {
    int Text = 0;         // the user text that says why (core/TextIds.h), or 0: Status says it
    TFileOpStatus Status; // the refusal, for the log and where Text is 0
    int Files = 0;
};

struct TEmptyResult {
    bool FolderFound = false;
    bool ListFailed = false;     // the list was refused, or could not be read or written back (logged)
    TMovedListStatus ListStatus; // why, when ListFailed
    int Trashed = 0;
    int Tried = 0;                       // the listed files that went or stayed
    std::vector<TEmptyRefusal> Refusals; // why files stayed: each reason once, in the order first met
    std::vector<TEmptyRefusal> Dropped;  // why entries left the list without a file going
};

// Sends the listed files to the trash; a file that is not the one moved
// there, that the runner may not write or that is another user's, or that
// cannot go to the trash, stays and stays listed, and so does one whose folder
// cannot be reached (its path leads through a link or out of the storage
// folder, or the folder is gone or may not be searched), untouched (logged). A
// listed symbolic link goes itself, its target untouched. *cancel ends a lock
// wait and leaves the entries not reached listed, counted as cancelled. Not on
// the GUI thread.
TEmptyResult EmptyStorageFolder(const UnicodeString& folder, bool ignoreReadOnly = false,
                                const std::atomic<bool>* cancel = nullptr);

// One line for each reason in result.Refusals, then in result.Dropped, with its count, in the user's
// language.
UnicodeString EmptyRefusalsText(const TEmptyResult& result);

// EmptyStorageFolder on a thread of its own. Its owner (a window) may go at any time.
class TStorageEmptyRun : public QObject {
public:
    TStorageEmptyRun(UnicodeString folder, bool ignoreReadOnly, QObject* parent = nullptr);
    // Cancels the run and waits for its file under way, no longer than kEmptyRunEndWaitMs: a worker
    // held by a mount that stopped answering is let go, and its result dropped.
    ~TStorageEmptyRun() override;
    TStorageEmptyRun(const TStorageEmptyRun&) = delete;
    TStorageEmptyRun& operator=(const TStorageEmptyRun&) = delete;

    void Start();
    void Cancel() { State->CancelFlag.store(true); }
    bool Done() const { return State->Finished.load(); }
    // After Done.
    const TEmptyResult& Result() const { return State->Result; }

private:
    // Shared with the worker, which may outlive the run.
    struct TState {
        UnicodeString Folder;
        bool IgnoreReadOnly = false;
        TEmptyResult Result;
        std::atomic<bool> CancelFlag{false};
        std::atomic<bool> Finished{false};
    };
    std::shared_ptr<TState> State;
    std::thread Worker;
};

inline constexpr int kEmptyRunEndWaitMs = 500;
