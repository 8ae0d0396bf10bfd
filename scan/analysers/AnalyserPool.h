// TAnalyserPool and TScanWorkerTh: the life cycle that every analyser pool and
// its worker threads share.
//
// A pool starts GetNbThreads(scan's params) workers when the scan starts it, and
// has one share per device of the scan's device list; each worker
// takes work ranges of the pool's items, stops at its pause point before each
// item (or comparison), analyses, matches the range, merges the result into the
// scan's counters and hands it to the GUI thread by a blocking call. Media
// ranges are matched in the order they were handed out (a worker done early
// waits at its pause point for its turn), so the groups do not depend on the
// number of workers; before an update leaves the worker, its members' files are
// looked at again and a file changed during the scan leaves its group. A pool
// pauses, resumes and stops its workers; every change of its state and of its
// worker list happens under the scan's pools lock. When every worker waits at
// its pause point the pool reports SetAllPaused; when the last worker is gone
// it reports OnEndedScan; both lead to the scan's next step.
//
// A worker's end steps (the crash record, its report, unregistering from the
// tables) run on the worker's own thread after Execute. The pool owns every
// worker object it made and joins them when it is destroyed.
//
// A read that the file's volume never answers: a stopped worker still in a
// read when the scan stops waiting (LetReadingWorkersGo) is let go. It leaves
// the pool's worker list as if it had ended, its file counts as not read, and
// from then on it sends nothing: no update, no report, no group change; it
// only unwinds once its read returns. What it had found before that read (its
// pending update, which the range matching builds in place, so that a read of
// the matching leaves it whole) is taken by the pool as it lets the worker go,
// the file being read left out; the range's matching makes all its groups before
// any of their sub-group tests reads a file, so that a read held there leaves
// none of them out. The pool then keeps its items, which the
// worker may still hold, and the scan that owns the pool must outlive it
// (FreeScan frees such a scan on a thread of its own once its workers end).
//
// Crashes: anything that escapes a worker's range loop ends the worker. Status
// 1 is stored on an item only while the worker was inside that item's own
// analysis. A crashed worker is replaced (by pools that replace) only when it
// had taken work, so a worker that fails before its first item is not replaced
// again and again. A replacement made while the pool is pausing is asked to
// pause too.
#pragma once

#include "core/ExceptionEx.h"
#include "core/ThreadPause.h"
#include "scan/analysers/ScanHost.h"
#include "scan/model/GroupPool.h"

#include <QStringList>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace nsScan {

// Called by the image, video and audio workers while they hold an item's row, just before
// they read the file; null in the program. Tests set it to stand for a decoder that ends
// the process in the middle of a file.
using TReadingFileHook = void (*)(const TScanItem& item);
extern TReadingFileHook ReadingFileHook;

// Thrown on a worker's thread once a read it was in returns after its pool let it go: the worker unwinds
// to its range loop and leaves without changing anything more.
struct TLetGoUnwind {};

// A worker's read switch: out of a read, in one, or let go in one. The worker and its pool change it
// only by one compare-exchange each, so that a read ending and the pool's letting go never both win.
class TScanWorkerTh;
class TReadSwitch {
public:
    enum : int { rsNone, rsReading, rsLetGo };
    explicit TReadSwitch(const TScanWorkerTh& owner) : Owner(owner) {}
    int Load() const;
    // From expected to desired at once; false (nothing changed) when it held another state.
    bool Exchange(int expected, int desired);
    // Tests: when set on a thread, runs on that thread after each of its accesses to a switch, with the
    // switch's worker; a test stands there a read that ends between two accesses of the pool. Empty in
    // the program.
    static thread_local std::function<void(const TScanWorkerTh& worker)> AfterAccess;

private:
    void Accessed() const;
    const TScanWorkerTh& Owner;
    std::atomic<int> State{rsNone};
};

enum TWorkerThreadStatus : std::int32_t {
    wtsPaused = 1,
    wtsEnded = 3,
    wtsCrashed = 4,
};

// The fixed log lines of one pool class.
struct TPoolLogLines {
    int StartScan;
    int EndingPool;
    int StartingThread;
    int ExecuteError;
    int EndingThread;
    int NewShare;
    int NoRange;
    int Excluded;
    int ItemError;
    int Crash;
};

class TAnalyserPool : public TGroupPool {
public:
    TAnalyserPool(TScanHost* scan, TMediaType poolType, const char* sourceName, const TPoolLogLines& lines,
                  const TCrcCoverage& crcRule);
    // GUI thread; terminates and joins any worker still there.
    ~TAnalyserPool() override;

    void StartScan() override;
    void Stop() override;
    void Pause() override;
    void Resume() override;
    int GetItemCrcPercent(TScanItem* item) override;
    TReferentCriterion GetReferentCriterion() override { return ReferentCriterion; }
    // On a worker's thread each stage's read is one of the worker's reads. A stage that fails is logged
    // and answers "not the same": the file joins no sub-group, and counts as not read when it could not
    // be opened or read.
    bool CompareContents(TScanItem* item, TScanItem* other, int crcPercent) override;
    // The recheck's look at a member's file, as a read of the calling worker.
    bool LookAgain(const TScanItem& item) override;

    // The file of item could not be opened or read: counted once into the scan's FilesNotRead. The
    // failure's own log entry names the file.
    void FileNotRead(const TScanItem& item);

    // A worker's report, on its thread.
    void ThreadChangingStatus(TScanWorkerTh* worker, TWorkerThreadStatus status);

    // Reads the items' rows; the copy of an item left without a row holds
    // nothing, as the CRC stages trust the copies during the scan.
    void LoadRows(bool createMissing);
    // A worker left its pause wait.
    void WorkerResumed();
    // Workers in the list (under the pools lock).
    int WorkerCount();
    // Workers made that have neither ended nor been let go.
    bool WorkersAtWork();
    // Lets go every worker of the list that is in a read now (a stopped pool only): each leaves
    // the list and its file is counted into the scan's FilesNotRead (and so not among the files the
    // scan did not analyse); the pool ends when none is left. True when one was let go. GUI thread.
    // What each worker let go had found before its read (its pending update) is moved to found, for
    // the scan to merge and hand over once the pools lock is left.
    bool LetReadingWorkersGo(std::vector<std::unique_ptr<TGroupsUpdate>>& found);
    // Workers let go that have not ended yet.
    bool WorkersLetGo();

    // An entry of this pool's source; line 0: the class writes none there.
    void Log(int line, const char* function, const UnicodeString& description, int level,
             const UnicodeString& dump) const;
    // An exception's own entry, in the scan's log.
    void LogException(const ExceptionEx& e) const;

    TScanHost* Host;
    const char* SourceName;
    const TPoolLogLines Lines;
    // Tests: run on the worker between a range's matching and the re-check of its update.
    std::function<void(const TGroupsUpdate&)> BeforeRecheck;

protected:
    // The scan's tables.
    TDBLiteTable& TF() const { return Host->Env.TF(); }
    TDBLiteTable& TVSH() const { return Host->Env.TVSH(); }
    // Terminates and joins every worker. A pool whose workers use its own
    // members calls it first in its destructor, before those members go.
    void JoinWorkers();
    // Rows read, statuses reset (or not): the steps before the workers start.
    virtual void PrepareStart();
    virtual TScanWorkerTh* NewWorker(int index) = 0;
    // The last worker is leaving, before the pool's end step: the pool's own last step.
    virtual void WorkersEnded() {}
    // Image, video and audio pools replace a crashed worker; the any-file pool does not.
    virtual bool ReplacesCrashedWorkers() const { return true; }
    // Stop's step for one worker; readers with an abort flag set it first.
    virtual void StopWorker(TScanWorkerTh* worker);

private:
    // Under the pools lock.
    TScanWorkerTh* StartWorker(int index);
    void CheckAllPaused();
    static void LeaveOut(TGroupsUpdate& update, const TScanItem* item);

    const TCrcCoverage& CrcRule;
    std::vector<TScanWorkerTh*> Threads;              // the live workers, under the pools lock
    std::vector<std::unique_ptr<TScanWorkerTh>> Made; // every worker made; joined at destruction
    std::int32_t PausedCount = 0;
    bool AnyLetGo = false; // under the pools lock: the pool keeps its items
};

class TScanWorkerTh : public TThreadPause {
public:
    TScanWorkerTh(int index, TAnalyserPool* pool);

    // Let go by its pool while in a read: it leaves without sending or changing anything more.
    bool LetGo() const { return ReadState.Load() == TReadSwitch::rsLetGo; }
    // The worker of the calling thread, or null on a thread that is none.
    static TScanWorkerTh* Current();
    // Runs read, a read or look of item's file, as one of the calling worker's reads (plainly on a
    // thread that is no worker, or inside a read already marked). When the worker is let go meanwhile,
    // TLetGoUnwind is thrown once read returns, whatever it returned or threw.
    template <class F> static auto MarkedRead(const TScanItem* item, F&& read) -> decltype(read());

    const int Index;
    TAnalyserPool* const Pool;
    TScanHost* const Scan;
    // True until the range loop returns normally.
    std::atomic<bool> Running{true};
    // Sum of the sizes of the ranges taken.
    std::atomic<std::int32_t> ItemsTreated{0};

protected:
    void Execute() override;
    void DoTerminate() override;
    // The scan's tables.
    TDBLiteTable& TF() const { return Scan->Env.TF(); }
    TDBLiteTable& TVSH() const { return Scan->Env.TVSH(); }
    UnicodeString OwnerName() const override;

    // The range loop; anything that escapes it ends the worker as a crash.
    virtual void Run() = 0;
    // End steps of the class: unregistering from tables, freeing readers.
    virtual void Unregister();
    // The name of the worker's end function in log entries.
    virtual const char* DestructorName() const = 0;
    virtual const char* EndingText() const { return "Ending thread."; }

    // The media workers' loop: the pool's work ranges until none is left or the
    // worker must leave; each workable item of a range through AnalyseItem, then
    // the range through MatchRange into PendingUpdate, which is handed over.
    void RunMediaRanges();
    // One item's own analysis, the step a crash marks: RetreiveData; a file
    // that cannot be analysed is logged with its name and left out of this scan.
    virtual void AnalyseItem(TScanItem* item);
    // The item's fingerprint, stored or computed and stored; throws for a file that cannot be analysed.
    virtual void RetreiveData(TScanItem* item) {}
    // Matches the range into update (made when first needed), where the pool finds what was matched
    // before a read of the matching in which it lets the worker go.
    virtual void MatchRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update) {}

    // The pause point: waits while paused; false when the worker must leave.
    bool PausePoint();
    // Until the ranges handed out before this one are matched; false when the worker must leave.
    bool WaitForTurn(const TWorkRange& range);
    // Looks at the pending update's members again (TGroupPool::RecheckUpdate).
    void RecheckPending();
    // Merges the pending update and hands it to the GUI thread; waits for it.
    void HandOver();
    // An item's own analysis is running: a crash now marks it.
    void BeginItem(TScanItem* item);
    void EndItem() { InItem = false; }
    // Around a call that reads the file of item: the pool may let the worker go while it lasts.
    // StartRead is false when the worker was let go already; FinishRead is false when it was let go
    // during the read: the worker must then leave, touching nothing shared.
    bool StartRead(const TScanItem* item);
    bool FinishRead();
    bool InRead() const { return ReadState.Load() == TReadSwitch::rsReading; }
    // The per-item step inside a marked read; false when the worker was let go in it (failure then
    // holds nothing). Otherwise failure holds what RetreiveData threw, if anything.
    bool ReadItem(TScanItem* item, std::exception_ptr& failure);

    TScanItem* CurrentItem = nullptr;
    std::unique_ptr<TGroupsUpdate> PendingUpdate;
    bool TookWork = false;

private:
    // Set by the pool under the pools lock, only from rsReading.
    bool TryLetGo();

    bool InItem = false;
    TReadSwitch ReadState{*this};
    const TScanItem* ItemInRead = nullptr; // written before ReadState turns to rsReading
    friend class TAnalyserPool;
};

template <class F> auto TScanWorkerTh::MarkedRead(const TScanItem* item, F&& read) -> decltype(read()) {
    TScanWorkerTh* worker = Current();
    if (!worker || worker->InRead()) return read();
    if (!worker->StartRead(item)) throw TLetGoUnwind{};
    try {
        if constexpr (std::is_void_v<decltype(read())>) {
            read();
            if (!worker->FinishRead()) throw TLetGoUnwind{};
        } else {
            auto result = read();
            if (!worker->FinishRead()) throw TLetGoUnwind{};
            return result;
        }
    } catch (const TLetGoUnwind&) {
        throw;
    } catch (...) {
        if (!worker->FinishRead()) throw TLetGoUnwind{};
        throw;
    }
}

} // namespace nsScan
