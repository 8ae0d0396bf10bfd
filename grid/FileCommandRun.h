// TFileCommandRun: the work of one grid command that changes the user's files.
//
// The run first prepares on a thread of its own (Prepare: the folders' walks,
// the kept copies, the files' owners), from what the grid copied out of its
// items on the GUI thread, while the GUI thread only shows its progress; the
// run is then Prepared and waits. The grid asks its questions from what the
// preparation found and hands over the jobs (Proceed: paths, the identity the
// scan listed for each file, the group's kept copies), or lets the run go; the
// run acts on them on the same thread, one job after another, until the end
// or a cancel. A run that needs no preparation is given its jobs at once. The
// folders made before the jobs (a move's storage folder) go again when the run
// was cancelled, each while it is still the empty folder made.
// Before each job the worker finds every file of it again as the scan saw it
// (core/fileops/FileOps.h: the folder opened along its real path with no link, the
// entry's device, inode, size and times; on a volume that numbers its inodes
// anew, a file of another number by what the volume keeps, and from then on by
// the number found, which its hold keeps), checks that it may write it, and
// that one of the group's kept copies is still there; it then acts through
// the folders it opened. A deletion is checked again where it acts: the trash
// (core/fileops/Trash.h) runs the job's checks again once it holds its journal, just
// before the rename, and checks the entry against its listed identity where
// it lands. A trash journal that another process held for the whole bound
// refuses that job Busy and every later job of the command at once, with the
// same reason. A move to the storage folder notes each file it moved (a job
// Done, with the lstat its move left) in the folder's list (core/fileops/MovedList.h)
// right after the move, on the worker, so that no list lock is ever waited for
// on the GUI thread and a kill or the program's end keeps the entries of what
// was moved; after a note that fails, the later moves are not noted, and the
// grid says why once. Each move is noted for the sweep before it lands, and that
// note stands until the file is in the list: the next command lists what a
// killed move left as noted. The worker reads only the jobs' paths and the copies its preparation owns, and
// writes only the jobs' results, the preparation's findings and the note's;
// the scan items are read and written by the GUI thread alone, so nothing the
// worker reads goes with the grid. A cancel stops a byte compare or a copy at its next chunk
// (core/FileLock.h's thread flag); any other step under way is finished. The
// destructor cancels and joins; a grid that goes hands its run to
// EndFileCommandRun instead, which never holds the GUI thread for longer than
// kRunEndWaitMs (a run still preparing: not at all, it has changed nothing): a
// run still at work then is joined and freed by a reaper thread. The program's
// end waits for the reaper until a bound (a thread stuck in a call to a mount
// that never answers cannot be joined), logs each run still at work, and the
// process then ends without running its exit handlers (ui/Corvina.cpp).
// Corvina's own steps change the files it keeps checking: link(2) gives the
// master a new link count and change time, a rename or a trash a new change
// time. After each step the worker reads the inode again through the
// descriptors it acted through (TOwnChanges), and later jobs of the command
// take that state for the one listed; when the run is done the grid gives it
// to its items, so that later commands compare against it too. A step never
// explains a new size or modification time: such a state is not taken, and a
// symbolic link's item lists its target as compared, not as it is later.
// A folder's deletion walks the folder (grid/FolderWalk.h) just before it goes:
// no mount may lie below it, everything in it must pass the owner rule a
// selected file passes, and each group checked with it must keep a copy whose
// folder (a link's: its target's) lies outside it by inode and by real path (a
// volume that numbers its inodes anew may renumber a folder after the walk).
// The folder itself is found again by its inode, or on such a volume as the
// folder at its path, held from then on. The trash checks
// those copies again with its journal held, before the rename; once the folder
// has landed in the trash's files/, which no one else may write, it is walked
// again there by the same three rules (a file saved into it or a mount made
// below it since the first walk), and a failure puts it back and refuses the job.
// Before its first job the worker clears what killed commands left
// (core/fileops/LeftoverSweep.h), never waiting long on a mount that does not answer;
// what it could neither remove nor put back under its name, and what waits for
// a volume, is named in LeftBehind, which the window shows after the command's message.
// An exception that ends the worker is logged as the thread base logs one,
// and the run is Done: the job under way failed, the jobs not begun stay
// Cancelled.
#pragma once

#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/MovedList.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace nsScan {

class TScanItem;
struct TItemFile;

// The identity an item lists (the entry's lstat as the scan saw it, or as Corvina left it).
TFileIdentity ItemIdentity(const TItemFile& file);
// The identity of an entry as an item lists it: a symbolic link with size 0.
TFileIdentity EntryIdentity(const struct stat& st);
// Gives the item the identity; a regular file's contents take its size and times too.
void SetItemIdentity(TItemFile& file, const TFileIdentity& identity);

// The states that Corvina's own steps left on inodes during one command. An
// identity is brought up to date only when it is a state that a step found
// (checked as listed just before it acted) or left: a change by anyone else
// keeps the file a stranger. A state left with another size or modification
// time than the one found is not noted: no step of Corvina's writes bytes.
class TOwnChanges {
public:
    // The step found the inode as before and left it as after (the same inode).
    void Note(const struct stat& before, const struct stat& after);
    // The identity as the steps left it, or identity itself.
    TFileIdentity Current(const TFileIdentity& identity) const;
    bool Empty() const { return Inodes.empty(); }

private:
    using TState = std::array<std::uint64_t, 3>; // size, write time, change time
    struct TStates {
        std::set<TState> Before; // found or left by a step, since changed by a later one
        TFileIdentity Now;
    };
    std::map<std::pair<std::uint64_t, std::uint64_t>, TStates> Inodes;
};

enum class TFileCommand { Delete, DeleteFolder, Move, Copy, SymbolicLinks, HardLinks };

// The reasons a folder is refused for what lies inside it.
inline constexpr const char* kFolderHoldsOthers = "the folder holds a file or folder of another user";
inline constexpr const char* kFolderHoldsReadOnly = "the folder holds a read-only file or folder";
inline constexpr const char* kKeptCopiesInside = "the group's kept copies lie inside the folder";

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
    // A file only read (the master of a link, a copy's source) or one that goes
    // with its folder unselected.
    bool MayBeReadOnly = false;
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
    // link, the second is the master); for a folder every shown file in it,
    // each with its group's kept copies outside the command's folders.
    std::vector<TFileCheck> Checks;
    TFileOpStatus Status{TFileOpResult::Cancelled, 0};
    // Once done: the lstat of Path once linked, of the file at Target once moved; else zero (also when
    // someone else wrote a hard link's file before it was read).
    struct stat After {};
    TFileTime AfterBirthTime = 0; // and its birth time where the volume gives one
    // A symbolic link made: the stat of the file it leads to, as compared.
    struct stat LinkedContents {};
    // A symbolic link made: the real path of the file it leads to, read on the worker.
    QByteArray LinkedPath;
};

class TFileCommandRun {
public:
    TFileCommandRun(TFileCommand command, std::vector<TFileJob> jobs, bool ignoreReadOnly);
    ~TFileCommandRun();
    TFileCommandRun(const TFileCommandRun&) = delete;
    TFileCommandRun& operator=(const TFileCommandRun&) = delete;

    void Start();
    // The jobs not begun yet stay Cancelled; a run waiting once prepared ends.
    void Cancel();
    bool CancelAsked() const { return CancelFlag.load(); }
    bool Done() const { return Finished.load(); }
    // Prepare has run (without a cancel or an exception); its results may be read on the GUI thread.
    bool Prepared() const { return PreparedFlag.load(); }
    // Prepare is under way.
    bool Preparing() const { return PreparingFlag.load(); }
    // Once Prepared: the jobs to run, and opening, run on the worker before them (false: no job
    // begins, OpeningFailed says so once Done). The folders opening notes as made are removed again
    // when the run was cancelled, each while it is still the empty folder made (RemoveMadeFolders).
    using TOpening = std::function<bool(std::vector<TMadeFolder>* made)>;
    void Proceed(std::vector<TFileJob> jobs, TOpening opening = {});
    bool OpeningFailed() const { return OpeningRefused; }
    // The path of the job under way, or a null one (none, or the run still prepares).
    QByteArray PathUnderWay() const;
    int JobsDone() const { return DoneCount.load(); }
    // Waits for the worker; then the jobs' results may be read.
    void Join();

    const TFileCommand Command;
    std::vector<TFileJob> Jobs;
    // What the jobs' own steps left; read once the run is done.
    TOwnChanges OwnChanges;

    // Run on the worker before anything else (set before Start); it reads only
    // what it owns or captured (never an item) and polls cancel between its steps.
    std::function<void(const std::atomic<bool>& cancel)> Prepare;

    // Tests: run on the worker before the first job, and as each job begins; they
    // may throw, as a failing step would.
    std::function<void()> BeforeJobs;
    std::function<void(std::size_t job)> JobBegins;

    // A move to the storage folder: the folder whose list notes each file moved, on
    // the worker right after its move (set before Start or Proceed). Noted holds the
    // outcome once Done: the first failure, if any.
    QByteArray NoteFolder;
    TMovedListStatus Noted;
    // What killed commands left that the run's sweep could neither remove nor put back under its
    // name, each reason with the path it is at (core/fileops/LeftoverSweep.h); read once Done.
    std::vector<TFileOpStatus> LeftBehind;

    // Runs one job on the calling thread (the worker's step; benchmarks call it).
    // sweep, folders and changes last for the whole command (null: for this job alone).
    static void Execute(TFileCommand command, TFileJob& job, bool ignoreReadOnly,
                        TLeftoverSweep* sweep = nullptr, TRealFolders* folders = nullptr,
                        TOwnChanges* changes = nullptr);

private:
    void Run();
    void NoteMoved(const TFileJob& job);
    // Runs Prepare, then waits for Proceed or a cancel; false when no job is to run.
    bool PrepareAndWait();

    const bool IgnoreReadOnly;
    TLeftoverSweep Sweep;
    TRealFolders Folders;                   // the worker's alone
    std::unique_ptr<TMovedListNotes> Notes; // the worker's alone
    std::atomic<bool> CancelFlag{false};
    std::atomic<bool> Finished{false};
    std::atomic<int> DoneCount{0};
    std::atomic<int> UnderWay{-1}; // the job begun and not ended
    std::atomic<bool> PreparedFlag{false};
    std::atomic<bool> PreparingFlag{false};
    std::mutex ProceedLock; // Proceeding, and Jobs and Opening until the worker takes them
    std::condition_variable ProceedWake;
    bool Proceeding = false;
    TOpening Opening;
    bool OpeningRefused = false; // written by the worker before Done
    std::thread Worker;
};

// How long an owner that lets its run go waits for the job under way.
inline constexpr int kRunEndWaitMs = 500;
// How long the program's end, from the window's close, waits for runs still at work: with the
// window's own wait for a job under way, the program ends within 2 s of its close.
inline constexpr int kProgramEndWaitMs = 1400;

// Ends a run whose owner goes (a result page, the window): cancels it and
// waits up to waitMs for it to end; one still at work then goes to the
// reaper thread, which joins and frees it.
void EndFileCommandRun(std::unique_ptr<TFileCommandRun> run, int waitMs = kRunEndWaitMs);
// Returns once every run handed to the reaper is joined and freed (tests).
void JoinEndedFileCommandRuns();
// The same, waiting no later than until (the program's end): false when runs
// are still at work then, each logged, left to the reaper.
bool JoinEndedFileCommandRuns(std::chrono::steady_clock::time_point until);
// True while a run handed to the reaper is not yet freed.
bool FileCommandRunsAtWork();

} // namespace nsScan
