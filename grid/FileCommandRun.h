// TFileCommandRun: the work of one grid command that changes the user's files.
//
// The grid prepares the jobs on the GUI thread (paths, the sizes and times the
// scan listed, the files the command keeps), then the run acts on them on a
// thread of its own, one job after another, until the end or a cancel. The
// worker reads only the jobs' paths and writes only their results; the scan
// items are read and written by the GUI thread alone, before the start and
// after Done. The destructor cancels and joins, so the grid that owns the run
// may go at any time; a job under way is finished first. An exception that
// ends the worker is logged as the thread base logs one, and the run is Done:
// the job under way failed, the jobs not begun stay Cancelled.
#pragma once

#include "core/FileOps.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace nsScan {

class TScanItem;

enum class TFileCommand { Delete, DeleteFolder, Move, Copy, SymbolicLinks, HardLinks };

// One file checked before the job acts: as listed, and not one of the kept files.
struct TFileCheck {
    QByteArray Path;
    std::uint64_t Size = 0;
    TFileTime LastWriteTime = 0;
    bool MayBeReadOnly = false; // a file only read (the master of a link)
    std::vector<QByteArray> Kept;
};

struct TFileJob {
    TScanItem* Item = nullptr;           // GUI thread only; null for a folder
    std::vector<TScanItem*> FolderItems; // a folder's deletion: every shown file in it
    QByteArray Path;                     // the file or folder acted on
    QByteArray Target;                   // where to (move, copy); the master (links)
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

    // Tests: runs on the worker before the first job; it may throw, as a failing step would.
    std::function<void()> BeforeJobs;

    // Runs one job on the calling thread (the worker's step; benchmarks call it).
    static void Execute(TFileCommand command, TFileJob& job, bool ignoreReadOnly);

private:
    void Run();

    const bool IgnoreReadOnly;
    std::atomic<bool> CancelFlag{false};
    std::atomic<bool> Finished{false};
    std::atomic<int> DoneCount{0};
    std::thread Worker;
};

} // namespace nsScan
