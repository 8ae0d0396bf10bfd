#include "scan/analysers/AnalyserPool.h"

#include "core/ExceptionEx.h"
#include "core/LibGen.h"
#include "core/Logs.h"
#include "core/ReadFailure.h"
#include "scan/analysers/ScanCompare2CRC.h"

#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

namespace nsScan {

TReadingFileHook ReadingFileHook = nullptr;

thread_local std::function<void(const TScanWorkerTh& worker)> TReadSwitch::AfterAccess;

int TReadSwitch::Load() const {
    const int state = State.load();
    Accessed();
    return state;
}

bool TReadSwitch::Exchange(int expected, int desired) {
    const bool exchanged = State.compare_exchange_strong(expected, desired);
    Accessed();
    return exchanged;
}

void TReadSwitch::Accessed() const {
    if (AfterAccess) AfterAccess(Owner);
}

namespace {

thread_local TScanWorkerTh* CurrentWorker = nullptr;
// The item whose stage failed for want of a read in the last comparison on this thread.
thread_local const TScanItem* StageNotRead = nullptr;

// A stage of the CRC comparison, as a read of the calling worker.
void MarkedStage(TScanItem* item, TCrcStage stage, int percent) {
    TScanWorkerTh::MarkedRead(item, [&] {
        TakeReadFailure();
        try {
            RetreiveData(item, stage, percent);
        } catch (const ExceptionEx&) {
            if (TakeReadFailure() != 0) StageNotRead = item;
            throw;
        }
    });
}

// Workers run at a low priority, as background work beside the desktop.
constexpr int kWorkerNiceness = 10;
constexpr int kLineLeftOut = 918;
constexpr int kLineLetGo = 926;

// A file whose row was still locked when the tables were opened was being read when the
// program died: it is left out once, so that a file that kills the program cannot end every scan.
bool LeftLockedByLastRun(const TScanItem& item) {
    const TDBLiteDesc* db = item.Env().DB;
    return item.RowId != 0 && db && db->TF && db->TF->TakeRowLeftLocked(item.RowId);
}

} // namespace

int GetNbThreads(const TScanParams& params) {
    if (params.NbThreads > 0) return params.NbThreads;
    return std::max(1, GetProcessorCount());
}

// ---- the pool ----

TAnalyserPool::TAnalyserPool(TScanHost* scan, TMediaType poolType, const char* sourceName,
                             const TPoolLogLines& lines, const TCrcCoverage& crcRule)
    : TGroupPool(poolType, scan->Env.Devices), Host(scan), SourceName(sourceName), Lines(lines),
      CrcRule(crcRule) {
    Scan = scan;
}

TAnalyserPool::~TAnalyserPool() {
    JoinWorkers();
}

void TAnalyserPool::JoinWorkers() {
    {
        // Aborting: a worker that crashes now is not replaced, so Made stops growing.
        std::lock_guard<std::mutex> guard(Host->PoolsLock);
        State.store(psAborting);
        for (const auto& worker : Made)
            worker->Terminate();
    }
    for (std::size_t i = 0; i < Made.size(); ++i)
        Made[i]->WaitFor();
    Made.clear();
}

void TAnalyserPool::Log(int line, const char* function, const UnicodeString& description, int level,
                        const UnicodeString& dump) const {
    if (Host->Env.Log && line != 0)
        Host->Env.Log->Log(SourceName, line, function, description, level, dump, -1, false);
}

void TAnalyserPool::LogException(const ExceptionEx& e) const {
    if (Host->Env.Log) Host->Env.Log->LogExceptionEx(e, false);
}

void TAnalyserPool::LoadRows(bool createMissing) {
    LoadItemRows(createMissing, true);
}

void TAnalyserPool::PrepareStart() {
    LoadRows(false);
    if (!Host->Params.DoNotProcessExcludedItems) SetItemsStatus(isToAnalyse);
}

void TAnalyserPool::StartScan() {
    {
        // A stop that came while this start was queued ends the pool without running it.
        std::lock_guard<std::mutex> guard(Host->PoolsLock);
        if (State.load() == psAborting) {
            OnEndedScan();
            return;
        }
    }
    PrepareStart();
    const int n = GetNbThreads(Host->Params);
    Log(Lines.StartScan, "StartScan",
        "Starting GP(" + QString::number(PoolType) + ") Scan. " + QString::number(GetItemCount()) +
            " files to scan. " + QString::number(n) + " thread(s) started.",
        llInfo, "");
    std::lock_guard<std::mutex> guard(Host->PoolsLock);
    if (State.load() == psAborting) { // stopped while the rows were read
        OnEndedScan();
        return;
    }
    State.store(psRunning);
    for (int i = 0; i < n; ++i)
        Threads.push_back(StartWorker(i));
}

TScanWorkerTh* TAnalyserPool::StartWorker(int index) {
    Made.emplace_back(NewWorker(index));
    TScanWorkerTh* worker = Made.back().get();
    worker->Start();
    return worker;
}

void TAnalyserPool::StopWorker(TScanWorkerTh* worker) {
    worker->Terminate();
}

void TAnalyserPool::Stop() {
    std::lock_guard<std::mutex> guard(Host->PoolsLock);
    for (TScanWorkerTh* worker : Threads)
        StopWorker(worker);
    State.store(psAborting);
}

void TAnalyserPool::Pause() {
    std::lock_guard<std::mutex> guard(Host->PoolsLock);
    if (State.load() != psRunning) return;
    State.store(psPauseRequested);
    for (TScanWorkerTh* worker : Threads)
        worker->TThreadPause::Pause();
    // Workers of an earlier pause that have not left their wait yet count at once.
    CheckAllPaused();
}

void TAnalyserPool::Resume() {
    std::lock_guard<std::mutex> guard(Host->PoolsLock);
    if (State.load() != psAllPaused) return;
    State.store(psRunning);
    for (TScanWorkerTh* worker : Threads)
        worker->TThreadPause::Resume();
}

int TAnalyserPool::WorkerCount() {
    std::lock_guard<std::mutex> guard(Host->PoolsLock);
    return static_cast<int>(Threads.size());
}

bool TAnalyserPool::WorkersAtWork() {
    std::lock_guard<std::mutex> guard(Host->PoolsLock);
    return std::any_of(Made.begin(), Made.end(),
                       [](const auto& worker) { return !worker->Finished() && !worker->LetGo(); });
}

bool TAnalyserPool::WorkersLetGo() {
    std::lock_guard<std::mutex> guard(Host->PoolsLock);
    return std::any_of(Made.begin(), Made.end(),
                       [](const auto& worker) { return !worker->Finished() && worker->LetGo(); });
}

bool TAnalyserPool::LetReadingWorkersGo(std::vector<std::unique_ptr<TGroupsUpdate>>& found) {
    bool letGo = false;
    std::lock_guard<std::mutex> guard(Host->PoolsLock);
    if (State.load() != psAborting || Threads.empty()) return letGo;
    for (auto it = Threads.begin(); it != Threads.end();) {
        TScanWorkerTh* worker = *it;
        if (!worker->TryLetGo()) {
            ++it;
            continue;
        }
        it = Threads.erase(it);
        AnyLetGo = true;
        const TScanItem* item = worker->ItemInRead;
        // Made before the read began; the worker never touches it again.
        if (worker->PendingUpdate) {
            LeaveOut(*worker->PendingUpdate, item);
            if (!worker->PendingUpdate->IsEmpty()) found.push_back(std::move(worker->PendingUpdate));
        }
        // Counted as not read, not among the files left unanalysed; its folder answered its walk.
        FileNotRead(*item);
        item->PoolDevice->CountTreated(*item);
        letGo = true;
        Log(kLineLetGo, "LetReadingWorkersGo", "Worker left waiting for the disk", llWarning,
            "Filename=" + GetFullFileName(item->File));
    }
    if (Threads.empty()) {
        Log(Lines.EndingPool, "LetReadingWorkersGo", "Ending GP(" + QString::number(PoolType) + ") Scan.",
            llInfo, "");
        WorkersEnded();
        OnEndedScan(true);
    }
    return letGo;
}

// The file of the read was not read whole (its media information, its look again): it leaves the groups
// of the update, and a group left with one member is kept from the page as the recheck keeps it.
void TAnalyserPool::LeaveOut(TGroupsUpdate& update, const TScanItem* item) {
    std::erase_if(update.JoinedItems, [&](TScanItem* joined) {
        if (joined != item) return false;
        if (joined->Group) joined->Group->RemoveFromGroup(joined, true);
        return true;
    });
    std::erase_if(update.NewGroups, [&](TGroupItems* group) {
        TGroupItems::TLockGuard guard(*group, true);
        for (TScanItem* member : group->Items)
            if (member == item) {
                group->RemoveFromGroup(member, false);
                break;
            }
        group->Withheld = group->Count() < 2;
        return group->Withheld;
    });
}

void TAnalyserPool::CheckAllPaused() {
    if (State.load() == psPauseRequested && !Threads.empty() &&
        PausedCount == static_cast<std::int32_t>(Threads.size()))
        SetAllPaused();
}

void TAnalyserPool::ThreadChangingStatus(TScanWorkerTh* worker, TWorkerThreadStatus status) {
    std::lock_guard<std::mutex> guard(Host->PoolsLock);
    if (worker->LetGo()) return; // it left the list when it was let go
    if (status == wtsCrashed || status == wtsEnded) {
        const auto it = std::find(Threads.begin(), Threads.end(), worker);
        if (it != Threads.end()) Threads.erase(it);
        if (status == wtsCrashed && ReplacesCrashedWorkers() && worker->TookWork &&
            State.load() != psAborting) {
            TScanWorkerTh* replacement = StartWorker(worker->Index);
            if (State.load() == psPauseRequested) replacement->TThreadPause::Pause();
            Threads.push_back(replacement);
        } else if (Threads.empty()) {
            Log(Lines.EndingPool, "ThreadChangingStatus",
                "Ending GP(" + QString::number(PoolType) + ") Scan.", llInfo, "");
            WorkersEnded();
            OnEndedScan(AnyLetGo);
        }
    } else if (status == wtsPaused) {
        ++PausedCount;
    }
    CheckAllPaused();
}

// A worker left its wait: it no longer counts as paused.
void TAnalyserPool::WorkerResumed() {
    std::lock_guard<std::mutex> guard(Host->PoolsLock);
    if (PausedCount > 0) --PausedCount;
}

int TAnalyserPool::GetItemCrcPercent(TScanItem* item) {
    return ClampCrcPercent(GetCrcPercent(*item, CrcRule));
}

bool TAnalyserPool::CompareContents(TScanItem* item, TScanItem* other, int crcPercent) {
    StageNotRead = nullptr;
    try {
        return Compare2CRC(item, other, crcPercent, MarkedStage);
    } catch (const ExceptionEx& e) {
        LogException(e);
        if (StageNotRead) FileNotRead(*StageNotRead);
        return false;
    }
}

void TAnalyserPool::FileNotRead(const TScanItem& item) {
    if (item.MarkNotRead()) Host->FilesNotRead.fetch_add(1, std::memory_order_relaxed);
}

bool TAnalyserPool::LookAgain(const TScanItem& item) {
    return TScanWorkerTh::MarkedRead(&item, [&] { return item.ChangedSinceListed(); });
}

// ---- the worker ----

TScanWorkerTh::TScanWorkerTh(int index, TAnalyserPool* pool)
    : TThreadPause(true), Index(index), Pool(pool), Scan(pool->Host) {}

UnicodeString TScanWorkerTh::OwnerName() const {
    return Pool->SourceName;
}

namespace {

// Gives back a media range still held when the loop is left by a stop or an exception.
class TMediaRangeGuard {
public:
    TMediaRangeGuard(TGroupPool& pool, TWorkRange& range) : Pool(pool), Range(range) {}
    ~TMediaRangeGuard() {
        if (Range.Device) Pool.ReleaseRange(Range);
    }
    TMediaRangeGuard(const TMediaRangeGuard&) = delete;
    TMediaRangeGuard& operator=(const TMediaRangeGuard&) = delete;

private:
    TGroupPool& Pool;
    TWorkRange& Range;
};

} // namespace

void TScanWorkerTh::AnalyseItem(TScanItem* item) {
    BeginItem(item);
    std::exception_ptr failure;
    if (!ReadItem(item, failure)) {
        EndItem();
        return;
    }
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const ExceptionEx& e) {
        item->SetStatus(isExcludedThisScan);
        ExceptionEx logged(e);
        logged.Detail += "\r\nFilename=" + GetFullFileName(item->File);
        Pool->LogException(logged);
    } catch (const Exception& e) {
        item->SetStatus(isExcludedThisScan);
        Pool->Log(Pool->Lines.ItemError, "Run", e.Message, llError,
                  "Filename=" + GetFullFileName(item->File));
    }
    EndItem();
}

bool TScanWorkerTh::ReadItem(TScanItem* item, std::exception_ptr& failure) {
    if (!StartRead(item)) return false;
    TakeReadFailure(); // what an earlier step of this thread left
    try {
        RetreiveData(item);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool notRead = failure && TakeReadFailure() != 0;
    if (!FinishRead()) {
        failure = nullptr;
        return false;
    }
    if (notRead) Pool->FileNotRead(*item);
    return true;
}

void TScanWorkerTh::RunMediaRanges() {
    TWorkRange range;
    TMediaRangeGuard release(*Pool, range);
    while (!Terminated()) {
        const TGroopPoolDevice* previous = range.Device;
        Pool->GetNextRange(range);
        if (range.Device && range.Device != previous)
            Pool->Log(Pool->Lines.NewShare, "Run", "Thread assigned to new TGroopPoolDevice", llInfo,
                      "GPD=" + range.Device->Name);
        if (!range.List) {
            Pool->Log(Pool->Lines.NoRange, "Run", "No range left: the thread ends", llInfo, "GPD=");
            break;
        }
        TookWork = true;
        ItemsTreated += range.Last - range.First + 1;
        for (std::int32_t i = range.First; i <= range.Last; ++i) {
            if (!PausePoint()) {
                Running = false;
                return;
            }
            TScanItem* item = (*range.List)[static_cast<std::size_t>(i)].get();
            CurrentItem = item;
            if (!item->IsWorkable()) {
                Pool->Log(Pool->Lines.Excluded, "Run", "File excluded (NotWorkable)!", llInfoData,
                          "Filename=" + GetFullFileName(item->File) +
                              " Status=" + QString::number(item->Row.Status));
            } else if (LeftLockedByLastRun(*item)) {
                item->SetStatus(isExcludedThisScan);
                Pool->Log(kLineLeftOut, "Run", "left out: the last scan ended while reading it", llWarning,
                          "Filename=" + GetFullFileName(item->File));
            } else {
                AnalyseItem(item);
                if (LetGo()) {
                    Running = false;
                    return;
                }
            }
            // The progress counts each item as it is done, not only when its range of up to 20 comes back.
            range.CountDone();
        }
        if (!WaitForTurn(range)) {
            Running = false;
            return;
        }
        try {
            PendingUpdate.reset();
            // Every group of the range is made before a sub-group test reads a file: a worker let go in
            // such a read leaves them all to its pool.
            TDeferredSubGroups subGroups;
            MatchRange(range, PendingUpdate);
            subGroups.Run();
            RecheckPending();
        } catch (const TLetGoUnwind&) {
            Running = false; // let go in a read of the matching or the recheck
            return;
        }
        Pool->EndTurn(range);
        HandOver();
    }
    Running = false;
}

// A worker waiting for its turn stays at its pause point, so that a pause or
// a stop reaches it as it reaches the worker it waits for.
bool TScanWorkerTh::WaitForTurn(const TWorkRange& range) {
    constexpr int kTurnPollMs = 20;
    while (!Pool->WaitTurn(range, kTurnPollMs))
        if (!PausePoint()) return false;
    return PausePoint();
}

TScanWorkerTh* TScanWorkerTh::Current() {
    return CurrentWorker;
}

void TScanWorkerTh::Execute() {
    CurrentWorker = this;
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNiceness);
    Pool->Log(Pool->Lines.StartingThread, "Execute", "Starting thread", llInfo, "");
    const auto crashed = [this](const UnicodeString& message) {
        Pool->Log(Pool->Lines.ExecuteError, "Execute", message, llError, "");
        Terminate();
    };
    // A worker stopped before it ran leaves at once, as a worker that died before its first item.
    if (!Terminated()) {
        try {
            Run();
        } catch (const TLetGoUnwind&) {
            Running = false; // let go in a read that a range loop does not catch itself
        } catch (const ExceptionEx& e) {
            Pool->LogException(e);
            Terminate();
        } catch (const Exception& e) {
            crashed(e.Message);
        } catch (const std::exception& e) {
            crashed(QString::fromUtf8(e.what()));
        } catch (...) {
            crashed("Unknown exception");
        }
    }
    Pool->Log(Pool->Lines.EndingThread, "Execute", EndingText(), llInfo,
              QString::number(ItemsTreated.load()) + " items treated.");
}

void TScanWorkerTh::DoTerminate() {
    // A worker let go left its range as told: no crash, and its pool no longer counts it.
    if (LetGo()) {
        Unregister();
        return;
    }
    if (Running.load()) {
        UnicodeString dump;
        if (InItem && CurrentItem) {
            dump = "Filename=" + GetFullFileName(CurrentItem->File);
            try {
                CurrentItem->SetStatus(isWorkerDied);
                if (CurrentItem->RowId != 0 && Scan->Env.DB && Scan->Env.DB->TF)
                    TF().UnlockRow(CurrentItem->RowId, false);
            } catch (const ExceptionEx& e) {
                Pool->LogException(e);
            } catch (const std::exception& e) {
                Pool->Log(Pool->Lines.ExecuteError, DestructorName(), QString::fromUtf8(e.what()), llError,
                          dump);
            }
        }
        Pool->Log(Pool->Lines.Crash, DestructorName(), "Thread crash!", llError, dump);
        Pool->ThreadChangingStatus(this, wtsCrashed);
    } else {
        Pool->ThreadChangingStatus(this, wtsEnded);
    }
    Unregister();
}

void TScanWorkerTh::Unregister() {
    if (Scan->Env.DB && Scan->Env.DB->TF) TF().UnregisterThread();
}

bool TScanWorkerTh::PausePoint() {
    int asked = 1;
    while (!Terminated() && Paused.compare_exchange_strong(asked, 2)) {
        Pool->ThreadChangingStatus(this, wtsPaused);
        PauseManual();
        Pool->WorkerResumed();
        asked = 1;
    }
    return !Terminated();
}

void TScanWorkerTh::RecheckPending() {
    if (PendingUpdate && PendingUpdate->IsEmpty()) PendingUpdate.reset();
    if (!PendingUpdate || LetGo()) return;
    if (Pool->BeforeRecheck) Pool->BeforeRecheck(*PendingUpdate);
    Pool->RecheckUpdate(*PendingUpdate);
    if (PendingUpdate->IsEmpty()) PendingUpdate.reset();
}

void TScanWorkerTh::HandOver() {
    if (!PendingUpdate || LetGo()) return;
    Pool->MergeUpdate(*PendingUpdate);
    TGroupsUpdate* update = PendingUpdate.release();
    TThread::Synchronize([this, update] {
        std::unique_ptr<TGroupsUpdate> owned(update);
        Scan->UpdateDuplCounters(std::move(owned));
    });
}

// A worker let go stays so: a later read never turns it back into one that may work.
bool TScanWorkerTh::StartRead(const TScanItem* item) {
    if (LetGo()) return false; // the pool may be reading ItemInRead
    ItemInRead = item;
    return ReadState.Exchange(TReadSwitch::rsNone, TReadSwitch::rsReading);
}

bool TScanWorkerTh::FinishRead() {
    return ReadState.Exchange(TReadSwitch::rsReading, TReadSwitch::rsNone);
}

bool TScanWorkerTh::TryLetGo() {
    return ReadState.Exchange(TReadSwitch::rsReading, TReadSwitch::rsLetGo);
}

void TScanWorkerTh::BeginItem(TScanItem* item) {
    CurrentItem = item;
    InItem = true;
}

} // namespace nsScan
