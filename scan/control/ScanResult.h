// TScanResult: one scan, from the press of Start until its result tab closes.
//
// It keeps the scan's copies of TScanParams and TScanCriteria, the ticked
// folders, the four analyser pools (index = media type: 0 any file, 1 image,
// 2 video, 3 audio), its status, its timings and its duplicate counters. The
// identification threads fill the pools through GetScanFile; then the window
// starts the scan, which runs the chosen pools that hold files one after
// another: it posts WM_START_WORKER for the next pool, the window calls
// StartWorker, and the pool's last ending worker calls RunNextScanFile, which
// posts the next start or the scan's report (WM_SCAN_STATUS 2 paused,
// 4 aborted, 6 all done) that the window hands to OnChangeStatus.
//
// Status changes only on the GUI thread (SetScanStatus); workers read it in
// RunNextScanFile. The scan talks to its window through TScanView (buttons,
// cursor, counters, groups, progress) and through messages posted to the
// window's handle; without a view it runs all the same (the harness, tests).
//
// A stop whose workers have not all ended after kLetGoAfterMs lets go those
// blocked in a read of a file whose volume does not answer (srLetGo): the
// scan then ends as stopped with what it found and the files in hand count as
// not read (their folders, which answered the walk, are no folders not read). A scan freed while
// such a worker still reads goes through FreeScan: its page at once, the rest
// on a thread of its own once the worker has ended.
//
// Beyond the plain machine: a stop or pause that arrives while the next
// pool's start is queued stops or pauses that pool; Stop also works while
// pausing; a report that comes after the scan reached Aborted or Ended, or a
// pause report after a stop, changes nothing; a close request is posted once.
#pragma once

#include "platform/Types.h"
#include "scan/analysers/ScanHost.h"
#include "scan/model/GroupPool.h"

#include <QStringList>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace nsScan {

enum TScanStatus : std::int32_t {
    ssWaiting = 0,
    ssRun = 1,
    ssPausing = 2,
    ssPause = 3,
    ssAborting = 4,
    ssAborted = 5,
    ssEnded = 7,
};

// The reports of WM_SCAN_STATUS.
enum TScanReport : std::int32_t {
    srPaused = 2,
    srAborted = 4,
    srAllDone = 6,
    srLetGo = 8, // kLetGoAfterMs after a stop: the workers still in a read are let go
};

// How long a stop waits for its workers before those in a read are let go.
constexpr int kLetGoAfterMs = 500;

// Messages to the main window: wParam the scan.
constexpr unsigned WM_SCAN_STATUS = WM_USER + 33;    // lParam the report
constexpr unsigned WM_CLOSE_SCAN_TAB = WM_USER + 36; // lParam 0
constexpr unsigned WM_START_WORKER = WM_USER + 37;   // lParam the pool's index
constexpr unsigned WM_SHOW_TIP = WM_USER + 40;       // wParam the tip's number

constexpr int kPoolCount = 4;

// Master-file rules by pool index: any file, image, video, audio.
using TMasterRules = std::array<TReferentCriterion, kPoolCount>;

// The state of the tab's buttons for a status.
struct TScanButtons {
    bool CloseEnabled = true;
    bool PauseEnabled = false;
    bool PauseDown = false;
    bool StopEnabled = false;
    bool BusyCursor = false;
};

// What the scan shows in its window; every call on the GUI thread.
class TScanView {
public:
    virtual ~TScanView() = default;
    virtual void ShowStatus(TScanStatus status, const TScanButtons& buttons) {}
    virtual void ShowFilesToScan(std::int64_t files) {}
    // What identification could not read; shown only when not both 0.
    virtual void ShowNotRead(std::int32_t files, std::int32_t folders) {}
    // The grid takes the range's groups; the counters are shown.
    virtual void TakeGroups(std::unique_ptr<TGroupsUpdate> update, std::int32_t duplicates,
                            std::int64_t volume) {}
    // percent: 0 to 99.9 while the scan runs, 100 at the final call: the end of a scan that read all it
    // was given; a scan over with a part of its files (stopped, its walk cut short) stays below 100.
    virtual void ShowProgress(float percent, bool final) {}
    // The parameters page's hints box.
    virtual bool ShowHints() const { return false; }
};

class TScanResult;

// Makes the pool of an index; tests pass pools of their own.
using TPoolFactory = std::function<std::unique_ptr<TGroupPool>(TScanResult& scan, TMediaType index)>;

class TScanResult : public TScanHost {
public:
    // env: the services the scan works with (the scan keeps a copy; what it points to
    // outlives the scan). mainWindow: the handle that receives the scan's messages. A
    // criteria record whose sort key does not fit its choices is corrected.
    TScanResult(const TScanParams& params, const TScanCriteria& criteria, const QStringList& folders,
                const TScanEnv& env, HWND mainWindow, TPoolFactory factory = {});
    // GUI thread; the pools join their workers.
    ~TScanResult() override;

    TGroupPool* GetScanFile(int index) override;
    // A view that the scan does not own (the harness's, a test's).
    void SetView(TScanView* view) {
        View = view;
        NotReadShown = {-1, -1};
    }
    // The scan's page: freed first when the scan is destroyed, before the pools
    // and their items, which the page's grid points to.
    void SetOwnedView(std::unique_ptr<TScanView> view);
    TScanView* GetView() const { return View; }
    // The window that receives the scan's messages and its tips.
    HWND MainWindowHandle() const { return MainWindow; }

    void SetScanStatus(TScanStatus status);
    void StartScan();
    // The pool to start next, or -1.
    int NextScanFile() const;
    void RunNextScanFile(std::int32_t callerState) override;
    // The window's answer to WM_START_WORKER.
    void StartWorker(int index);
    void sbPauseClick();
    void sbStopClick();
    void PauseContinue();
    void Stop();
    void OnChangeStatus(std::int32_t report);
    void UpdateProgress(bool final);
    void UpdateDuplCounters(std::unique_ptr<TGroupsUpdate> update) override;
    void PostCloseRequest();
    // The workers that are still in a read are let go (a stopped scan only); see AnalyserPool.h.
    void LetReadingWorkersGo();
    // A stopped scan about to be freed: waits, running the workers' hand-overs, until its workers
    // have ended or until; then lets go those in a read.
    void EndWorkers(std::chrono::steady_clock::time_point until);
    // Workers let go that have not ended yet.
    bool WorkersLetGo() const;
    // Frees the page now (GUI thread); the pools' items outlive it.
    void FreePage();
    // Rules chosen after the scan's start: each pool takes the rule of its kind
    // (an any-file pool the any-file rule, whatever its media type), for the
    // next choice of masters and the groups matched from now on.
    void TakeMasterRules(const TMasterRules& rules);

    TScanStatus GetStatus() const { return static_cast<TScanStatus>(Status.load()); }
    bool CloseButtonEnabled() const { return FCloseButtonEnabled.load(); }
    std::int64_t NbFiles() const { return FNbFiles.load(); }
    // Files of the pools that no worker has treated: those a stopped scan did not analyse, neither
    // analysed, compared with every file they could equal, nor counted as not read (GUI thread).
    std::int32_t FilesNotAnalyzed() const;
    // Over with a part of what was ticked: stopped, or ended after a walk cut short (WalkCutShort).
    bool SearchStopped() const;
    std::int64_t NbComparisons() const { return FNbComparisons.load(); }
    std::int32_t ProgressPercent() const { return FProgressPercent.load(); }
    // Milliseconds since the scan was made: identification and pauses included.
    std::int64_t ElapsedMs() const;
    // Milliseconds: identification (creation to start) and comparison (start to now or the end).
    std::int64_t IdentifyMs() const;
    std::int64_t AnalyseMs() const;

    const QStringList Folders;
    // The tab's caption; the window sets it.
    UnicodeString Caption;

private:
    static std::uint64_t Tick();
    static TScanCriteria Corrected(const TScanCriteria& criteria, TLogs* log);
    void Post(unsigned message, WPARAM wParam, LPARAM lParam) const;
    void LogStatus(int line, const UnicodeString& dump) const;
    // The counts of what was not read to the view, when they changed since it was last given them.
    void ShowNotRead();

    HWND MainWindow;
    TScanView* View = nullptr;
    std::unique_ptr<TScanView> OwnedView;
    std::array<std::unique_ptr<TGroupPool>, kPoolCount> Pools;
    std::atomic<std::int32_t> Status{ssWaiting};
    std::atomic<bool> FCloseButtonEnabled{true};
    std::atomic<bool> CloseRequested{false};
    std::atomic<std::int32_t> FProgressPercent{0};
    std::atomic<std::int64_t> FNbFiles{0};
    std::atomic<std::int64_t> FNbComparisons{0};
    const std::uint64_t CreationTick;
    std::atomic<std::uint64_t> StartTick{0};
    std::atomic<std::uint64_t> EndTick{0};
    std::pair<std::int32_t, std::int32_t> NotReadShown{-1, -1}; // GUI thread: files, folders
};

// Frees a scan that has ended (GUI thread): its page first; then the rest at once, or, when workers
// let go still read, on a thread of its own once they have ended.
void FreeScan(std::unique_ptr<TScanResult> scan);
// Scans handed to such a thread and not freed yet.
int ScansLetGo();
// Waits until every scan let go is freed, no later than until; false when some still wait on a read.
bool JoinScansLetGo(std::chrono::steady_clock::time_point until);

// The pools of the program: any-file pools where the criteria compare bit for
// bit; the media analysers' pools join here when they exist.
std::unique_ptr<TGroupPool> MakeScanPool(TScanResult& scan, TMediaType index);

} // namespace nsScan
