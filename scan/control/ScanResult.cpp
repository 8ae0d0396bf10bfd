#include "scan/control/ScanResult.h"

#include "core/LibGen.h"
#include "core/Logs.h"
#include "platform/LetGoThreads.h"
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/analysers/ScanFileAudio.h"
#include "scan/analysers/ScanFileImage.h"
#include "scan/analysers/ScanFileVideo.h"
#include "scan/analysers/ScanFileX.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace nsScan {

namespace {

constexpr char kSource[] = "Scan";
constexpr int kLineAborting = 5582;
constexpr int kLineEnding = 5588;
constexpr int kLineSortKey = 5590;
constexpr int kLineLetGoFailed = 5596;
constexpr unsigned kTipDelayMs = 500;
constexpr std::array<WPARAM, 3> kEndTips = {2, 4, 5};
constexpr std::int32_t kPercent = 100;
constexpr float kMaxRunningPercent = 99.9F;

struct TStatusRow {
    TScanStatus Status;
    const char* Dump;
    int Line;
    TScanButtons Buttons;
};

// Stop stays enabled while pausing, so that a pause that never completes can still be stopped.
constexpr std::array<TStatusRow, 7> kStatusTable = {{
    {ssWaiting, "New Status:Waiting", 5642, {true, false, false, false, false}},
    {ssRun, "New Status:Run (Or Resume)", 5651, {false, true, false, true, false}},
    {ssPausing, "New Status:Pausing", 5673, {false, false, true, true, true}},
    {ssPause, "New Status:Pause", 5662, {false, true, true, true, false}},
    {ssAborting, "New Status:Aborting", 5683, {false, false, false, false, true}},
    {ssAborted, "New Status:Aborted", 5693, {true, false, false, false, false}},
    {ssEnded, "New Status:Ended", 5703, {true, false, false, false, false}},
}};

bool IsFinal(std::int32_t status) {
    return status == ssAborted || status == ssEnded;
}

} // namespace

std::unique_ptr<TGroupPool> MakeScanPool(TScanResult& scan, TMediaType index) {
    const TScanCriteria& c = scan.Criteria;
    // Below the identical level each media type has its analyser; at that level
    // (and for pool 0) files are compared bit for bit by an any-file pool of the type.
    const bool similar = !c.ModeIdentical && c.Sensibility < kSensibilityIdentical;
    if (index == mtImage && similar) return std::make_unique<TScanFileImage>(&scan, index);
    if (index == mtVideo && similar) return std::make_unique<TScanFileVideo>(&scan, index);
    if (index == mtAudio && !(c.SimilarFiles && c.Audios && c.Sensibility == kSensibilityIdentical))
        return std::make_unique<TScanFileAudio>(&scan, index);
    return std::make_unique<TScanFileX>(&scan, index);
}

TScanResult::TScanResult(const TScanParams& params, const TScanCriteria& criteria, const QStringList& folders,
                         const TScanEnv& env, HWND mainWindow, TPoolFactory factory)
    : TScanHost(params, Corrected(criteria, env.Log), env), Folders(folders), MainWindow(mainWindow),
      CreationTick(Tick()) {
    if (!factory) factory = MakeScanPool;
    for (int i = 0; i < kPoolCount; ++i)
        Pools[static_cast<std::size_t>(i)] = factory(*this, static_cast<TMediaType>(i));
}

TScanResult::~TScanResult() {
    // The page first: its grid points to the pools' groups and items.
    if (OwnedView) {
        if (View == OwnedView.get()) View = nullptr;
        OwnedView.reset();
    }
    for (auto& pool : Pools)
        pool.reset();
}

// ---- Scans let go ----

namespace {

// Never destroyed: a thread that frees a scan may still end while the process exits.
TLetGoThreads& scansLetGo = *new TLetGoThreads;

} // namespace

void FreeScan(std::unique_ptr<TScanResult> scan) {
    if (!scan) return;
    scan->FreePage();
    if (!scan->WorkersLetGo()) return;
    TScanResult* const raw = scan.release();
    scansLetGo.Start(
        "TScanResult",
        // The pools join their workers, the ones let go included, then go with the scan.
        [raw] { delete raw; },
        [raw](const std::system_error& e) {
            // Nothing can join the worker without waiting for its read: the scan is left as it is.
            if (raw->Env.Log)
                raw->Env.Log->Log(kSource, kLineLetGoFailed, "FreeScan", "No thread to free the scan",
                                  llError, QString::fromUtf8(e.what()), e.code().value(), false);
        });
}

int ScansLetGo() {
    return scansLetGo.Running();
}

bool JoinScansLetGo(std::chrono::steady_clock::time_point until) {
    return scansLetGo.Join(until);
}

void TScanResult::SetOwnedView(std::unique_ptr<TScanView> view) {
    OwnedView = std::move(view);
    View = OwnedView.get();
    NotReadShown = {-1, -1};
}

std::int64_t TScanResult::ElapsedMs() const {
    return static_cast<std::int64_t>(Tick() - CreationTick);
}

std::uint64_t TScanResult::Tick() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// A key that does not fit the choices would put the whole list in one run.
TScanCriteria TScanResult::Corrected(const TScanCriteria& criteria, TLogs* log) {
    TScanCriteria corrected = criteria;
    const TAnyFileSortKey key = SortKeyOfCriteria(criteria);
    const bool nothingChosen = criteria.ModeIdentical && !criteria.AllFilesCRC && !criteria.FileName &&
                               !criteria.FileExt && !criteria.FileSize && !criteria.FileDate;
    if (!nothingChosen && key != criteria.SortKey) {
        if (log)
            log->Log(kSource, kLineSortKey, "TScanResult", "Sort key corrected", llWarning,
                     QString::number(criteria.SortKey) + " -> " + QString::number(key), -1, false);
        corrected.SortKey = key;
    }
    return corrected;
}

TGroupPool* TScanResult::GetScanFile(int index) {
    if (index < 0 || index >= kPoolCount)
        throw EListError("List index out of bounds (" + QString::number(index) + ")");
    return Pools[static_cast<std::size_t>(index)].get();
}

void TScanResult::Post(unsigned message, WPARAM wParam, LPARAM lParam) const {
    PostMessage(MainWindow, message, wParam, lParam);
}

void TScanResult::LogStatus(int line, const UnicodeString& dump) const {
    if (Env.Log) Env.Log->Log(kSource, line, "SetScanStatus", "Scan Change Status", llInfo, dump, -1, false);
}

void TScanResult::SetScanStatus(TScanStatus status) {
    Status.store(status);
    for (const TStatusRow& row : kStatusTable) {
        if (row.Status != status) continue;
        FCloseButtonEnabled.store(row.Buttons.CloseEnabled);
        LogStatus(row.Line, row.Dump);
        if (View) View->ShowStatus(status, row.Buttons);
        if (status == ssEnded && View && View->ShowHints())
            for (WPARAM tip : kEndTips)
                PostMessageDelayed(MainWindow, WM_SHOW_TIP, tip, 0, kTipDelayMs);
        return;
    }
}

void TScanResult::StartScan() {
    StartTick.store(Tick());
    std::int64_t files = 0;
    std::int64_t comparisons = 0;
    for (const auto& pool : Pools) {
        const std::int64_t n = pool->GetItemCount();
        files += n;
        comparisons += n * (n - 1) / 2;
    }
    FNbFiles.store(files);
    FNbComparisons.store(comparisons);
    if (View) View->ShowFilesToScan(files);
    ShowNotRead();
    SetScanStatus(ssRun);
    RunNextScanFile(psIdle);
}

int TScanResult::NextScanFile() const {
    const auto ready = [this](int i) {
        const TGroupPool& pool = *Pools[static_cast<std::size_t>(i)];
        return pool.State.load() == psIdle && pool.GetItemCount() > 0;
    };
    if (Criteria.ModeIdentical) return ready(mtAnyFile) ? mtAnyFile : -1;
    const std::array<std::pair<int, bool>, 3> media = {
        {{mtImage, Criteria.Images != 0}, {mtVideo, Criteria.Videos != 0}, {mtAudio, Criteria.Audios != 0}}};
    for (const auto& [index, chosen] : media)
        if (chosen && ready(index)) return index;
    return -1;
}

void TScanResult::RunNextScanFile(std::int32_t callerState) {
    const auto self = reinterpret_cast<WPARAM>(this);
    switch (Status.load()) {
    case ssRun: {
        const int next = NextScanFile();
        if (next >= 0)
            Post(WM_START_WORKER, self, next);
        else
            Post(WM_SCAN_STATUS, self, srAllDone);
        break;
    }
    case ssPausing:
        if (callerState == psEnded && NextScanFile() < 0)
            Post(WM_SCAN_STATUS, self, srAllDone);
        else
            Post(WM_SCAN_STATUS, self, srPaused);
        break;
    case ssAborting:
        Post(WM_SCAN_STATUS, self, srAborted);
        break;
    default:
        break;
    }
}

void TScanResult::StartWorker(int index) {
    TGroupPool* pool = GetScanFile(index);
    const std::int32_t status = Status.load();
    // A stop that came while this start was queued: the pool never runs. No
    // pool had workers then, so the stop has posted the abort report itself.
    if (status != ssRun && status != ssPausing) return;
    if (pool->State.load() != psIdle) return;
    pool->StartScan();
    // A pause that came while this start was queued pauses the pool at once.
    if (Status.load() == ssPausing) pool->Pause();
}

void TScanResult::sbPauseClick() {
    if (Status.load() == ssPause) {
        SetScanStatus(ssRun);
        int resumed = 0;
        for (const auto& pool : Pools) {
            if (pool->State.load() != psAllPaused) continue;
            pool->Resume();
            ++resumed;
        }
        if (resumed == 0) RunNextScanFile(psRunning);
    } else {
        SetScanStatus(ssPausing);
        for (const auto& pool : Pools)
            pool->Pause();
    }
    UpdateProgress(false);
}

void TScanResult::sbStopClick() {
    // A pool with workers reports its end; without one the scan reports its abort itself.
    bool workersLeft = false;
    bool readersLeft = false; // workers that a read may hold
    for (const auto& pool : Pools) {
        const std::int32_t state = pool->State.load();
        workersLeft = workersLeft || state == psRunning || state == psPauseRequested || state == psAllPaused;
        auto* analyser = dynamic_cast<TAnalyserPool*>(pool.get());
        readersLeft = readersLeft || (analyser && analyser->WorkerCount() > 0);
    }
    SetScanStatus(ssAborting);
    for (const auto& pool : Pools)
        pool->Stop();
    if (!workersLeft)
        RunNextScanFile(psAborting);
    else if (readersLeft)
        PostMessageDelayed(MainWindow, WM_SCAN_STATUS, reinterpret_cast<WPARAM>(this), srLetGo,
                           kLetGoAfterMs);
}

void TScanResult::LetReadingWorkersGo() {
    if (Status.load() != ssAborting) return;
    bool letGo = false;
    for (const auto& pool : Pools) {
        auto* analyser = dynamic_cast<TAnalyserPool*>(pool.get());
        if (!analyser) continue;
        std::vector<std::unique_ptr<TGroupsUpdate>> found;
        // A file of a worker let go counts as not read; its folder, which answered the walk, is no
        // folder not read.
        if (analyser->LetReadingWorkersGo(found)) letGo = true;
        // What the workers let go had found reaches the counters and the page as a worker's hand-over.
        for (auto& update : found) {
            analyser->MergeUpdate(*update);
            UpdateDuplCounters(std::move(update));
        }
    }
    if (letGo) ShowNotRead();
}

void TScanResult::ShowNotRead() {
    const std::pair<std::int32_t, std::int32_t> counts{FilesNotRead.load(), FoldersNotRead.load()};
    if (!View || counts == NotReadShown) return;
    NotReadShown = counts;
    View->ShowNotRead(counts.first, counts.second);
}

void TScanResult::EndWorkers(std::chrono::steady_clock::time_point until) {
    const auto atWork = [this] {
        return std::any_of(Pools.begin(), Pools.end(), [](const auto& pool) {
            auto* analyser = dynamic_cast<TAnalyserPool*>(pool.get());
            return analyser && analyser->WorkersAtWork();
        });
    };
    while (atWork() && std::chrono::steady_clock::now() < until)
        CheckSynchronize(2);
    LetReadingWorkersGo();
}

bool TScanResult::WorkersLetGo() const {
    return std::any_of(Pools.begin(), Pools.end(), [](const auto& pool) {
        auto* analyser = dynamic_cast<TAnalyserPool*>(pool.get());
        return analyser && analyser->WorkersLetGo();
    });
}

void TScanResult::FreePage() {
    if (OwnedView) {
        if (View == OwnedView.get()) View = nullptr;
        OwnedView.reset();
    }
    View = nullptr;
}

void TScanResult::PauseContinue() {
    const std::int32_t status = Status.load();
    if (status == ssRun || status == ssPause) sbPauseClick();
}

void TScanResult::Stop() {
    const std::int32_t status = Status.load();
    if (status == ssRun || status == ssPause || status == ssPausing) sbStopClick();
}

std::int64_t TScanResult::IdentifyMs() const {
    const std::uint64_t start = StartTick.load();
    return start == 0 ? static_cast<std::int64_t>(Tick() - CreationTick)
                      : static_cast<std::int64_t>(start - CreationTick);
}

std::int64_t TScanResult::AnalyseMs() const {
    const std::uint64_t start = StartTick.load();
    if (start == 0) return 0;
    const std::uint64_t end = EndTick.load();
    return static_cast<std::int64_t>((end != 0 ? end : Tick()) - start);
}

void TScanResult::OnChangeStatus(std::int32_t report) {
    const std::int32_t status = Status.load();
    if (IsFinal(status)) return; // a late or repeated report
    if (report == srLetGo) {
        LetReadingWorkersGo();
        return;
    }
    if (report == srAborted || report == srAllDone) {
        EndTick.store(Tick());
        const std::int64_t identify = IdentifyMs();
        const std::int64_t analyse = AnalyseMs();
        const bool aborted = report == srAborted;
        if (Env.Log)
            Env.Log->Log(kSource, aborted ? kLineAborting : kLineEnding, "OnChangeStatus",
                         aborted ? "Aborting Scan." : "Ending Scan.", llInfo,
                         Caption + " [Duration: " + QString::number(identify) + " + " +
                             QString::number(analyse) + " = " + QString::number(identify + analyse) + " ms]",
                         -1, false);
        SetScanStatus(aborted ? ssAborted : ssEnded);
        UpdateProgress(!aborted);
    } else if (report == srPaused && status == ssPausing) {
        SetScanStatus(ssPause);
    }
}

void TScanResult::UpdateProgress(bool final) {
    // Files the workers could not read are counted as they meet them.
    ShowNotRead();
    // A paused scan's display stays as it was.
    if (Status.load() == ssPause) return;
    std::int32_t treated = 0;
    std::int32_t items = 0;
    for (const auto& pool : Pools)
        pool->GetTotals(treated, items);
    float percent = items != 0 ? static_cast<float>(treated) * kPercent / static_cast<float>(items) : 0.0F;
    // Below 100 until the end: the pools may count an item treated before its range is matched. A scan
    // over with a part of its files (stopped, or its walk cut short) never reaches it.
    const bool cutShort = SearchStopped();
    final = final && !cutShort;
    if (final)
        percent = kPercent;
    else if (Status.load() != ssEnded || cutShort)
        percent = std::min(percent, kMaxRunningPercent);
    FProgressPercent.store(static_cast<std::int32_t>(percent));
    if (View) View->ShowProgress(percent, final);
}

std::int32_t TScanResult::FilesNotAnalyzed() const {
    std::int32_t treated = 0;
    std::int32_t items = 0;
    for (const auto& pool : Pools)
        pool->GetTotals(treated, items);
    return std::max(items - treated, 0);
}

bool TScanResult::SearchStopped() const {
    const TScanStatus status = GetStatus();
    return status == ssAborted || (status == ssEnded && WalkCutShort.load());
}

void TScanResult::UpdateDuplCounters(std::unique_ptr<TGroupsUpdate> update) {
    std::int32_t count = 0;
    std::int64_t volume = 0;
    GetDuplicates(count, volume);
    if (View) View->TakeGroups(std::move(update), count, volume);
}

void TScanResult::TakeMasterRules(const TMasterRules& rules) {
    for (const auto& pool : Pools) {
        const bool anyFile = pool->PoolType == mtAnyFile || dynamic_cast<const TScanFileX*>(pool.get());
        pool->ReferentCriterion = rules[static_cast<std::size_t>(anyFile ? mtAnyFile : pool->PoolType)];
    }
}

void TScanResult::PostCloseRequest() {
    if (!IsFinal(Status.load())) return;
    // Posted once: a second request would free the scan twice.
    if (CloseRequested.exchange(true)) return;
    Post(WM_CLOSE_SCAN_TAB, reinterpret_cast<WPARAM>(this), 0);
}

} // namespace nsScan
