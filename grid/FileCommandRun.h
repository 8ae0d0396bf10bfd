// TFileCommandRun: the work of one grid command that changes the user's files.
//
// The grid prepares the jobs on the GUI thread (paths, the identity the scan
// listed for each file, the group's kept copies), then the run acts on them
// on a thread of its own, one job after another, until the end or a cancel.
// Before each job the worker finds every file of it again as the scan saw it
// (core/FileOps.h: the folder opened along its real path with no link, the
// entry's device, inode, size and times), checks that it may write it, and
// that one of the group's kept copies is still there; it then acts through
// the folders it opened. A move to the storage folder then notes the files it
// moved in the folder's list (core/MovedList.h), once, in one append, so that
// no list lock is ever waited for on the GUI thread; a cut-short run notes
// what it moved too. The worker reads only the jobs' paths and writes only
// their results and the note's; the scan items are read and written by the GUI thread
// alone, before the start and after Done. The destructor cancels and joins,
// so the grid that owns the run may go at any time; a job under way is
// finished first.
// An exception that ends the worker is logged as the thread base logs one,
// and the run is Done: the job under way failed, the jobs not begun stay
// Cancelled.
#pragma once

#include "core/FileOps.h"
#include "core/MovedList.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace nsScan {

class TScanItem;

enum class TFileCommand { Delete, DeleteFolder, Move, Copy, SymbolicLinks, HardLinks };

// A copy of the group that the command keeps. It counts while it is still the
// file the scan listed (a symbolic link: while its target is still the contents listed).
struct TKeptFile {
    QByteArray Path;
    TFileIdentity Identity;
    bool Link = false;
    std::uint64_t ContentSize = 0;
    TFileTime ContentWriteTime = 0;
    TFileTime ContentChangeTime = 0;
};

// One file checked before the job acts: as listed, writable, not one of the
// kept files, and (when Kept is not empty) with one kept copy left.
struct TFileCheck {
    QByteArray Path;
    TFileIdentity Identity;
    bool MayBeReadOnly = false;  // a file only read (the master of a link, a copy's source)
    std::vector<TKeptFile> Kept; // empty: the command keeps nothing of this group
};

struct TFileJob {
    TScanItem* Item = nullptr;           // GUI thread only; null for a folder
    std::vector<TScanItem*> FolderItems; // a folder's deletion: every shown file in it
    QByteArray Path;                     // the file or folder acted on
    QByteArray Target;                   // where to (move, copy); the master (links)
    QByteArray TargetRoot;               // move, copy: the folder Path's folders are made again under
    std::uint64_t FolderDevice = 0;      // a folder's deletion: the folder chosen
    std::uint64_t FolderInode = 0;
    // The files checked: for a file the first is the file acted on (for a
    // link, the second is the master); for a folder the selected files in it.
    std::vector<TFileCheck> Checks;
    TFileOpStatus Status{TFileOpResult::Cancelled, 0};
    struct stat After {}; // the lstat of Path once linked
};

class TFileCommandRun {
public:
    TFileCommandRun(TFileCommand command, std::vector<TFileJob> jobs, bool ignoreReadOnly);
    ~TFileCommandRun();
    TFileCommandRun(const TFileCommandRun&) = delete;
    TFileCommandRun& operator=(const TFileCommandRun&) = delete;

    void Start();
    // The jobs not begun yet stay Cancelled.
    void Cancel() { CancelFlag.store(true); }
    bool Done() const { return Finished.load(); }
    int JobsDone() const { return DoneCount.load(); }
    // Waits for the worker; then the jobs' results may be read.
    void Join();

    const TFileCommand Command;
    std::vector<TFileJob> Jobs;

    // Tests: run on the worker before the first job, and as each job begins; they
    // may throw, as a failing step would.
    std::function<void()> BeforeJobs;
    std::function<void(std::size_t job)> JobBegins;

    // A move to the storage folder: the folder whose list notes the files moved,
    // in one append on the worker after the jobs (set before Start). Noted holds
    // the outcome once Done.
    QByteArray NoteFolder;
    TMovedListStatus Noted;

    // Runs one job on the calling thread (the worker's step; benchmarks call it).
    // sweep and folders last for the whole command (null: for this job alone).
    static void Execute(TFileCommand command, TFileJob& job, bool ignoreReadOnly,
                        TLeftoverSweep* sweep = nullptr, TRealFolders* folders = nullptr);

private:
    void Run();
    void NoteMoved();

    const bool IgnoreReadOnly;
    TLeftoverSweep Sweep;
    TRealFolders Folders; // the worker's alone
    std::atomic<bool> CancelFlag{false};
    std::atomic<bool> Finished{false};
    std::atomic<int> DoneCount{0};
    std::atomic<int> UnderWay{-1}; // the job begun and not ended
    std::thread Worker;
};

} // namespace nsScan
