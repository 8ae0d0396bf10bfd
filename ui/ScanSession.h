// TScanSession: the life of the window's scans, without widgets.
//
// It keeps the scans in tab order (owned by its dispatcher), the identifications
// still running for new scans, the scan counter and the 800 ms refresh timer.
// Every scan is made with the session's handle, so the scans' messages come
// here: WM_START_WORKER and WM_SCAN_STATUS go to the dispatcher, WM_CLOSE_SCAN_TAB
// frees the scan, WM_FILES_IDENTIFIED adopts the scan an identification made
// and names the folders whose walks it went on without (or, cancelled, only
// names them; a worker a stop lets go in a read names nothing, its file counts
// as not read), WM_REFRESH_TIMER refreshes the live scans and WM_SHOW_TIP is passed on.
//
// What the window shows (a scan's tab, the pages, the maintenance buttons, the
// task bar, a question to the user) goes through TScanSessionListener; the
// identifications are the listener's, known here only by their handles (the
// wParam of their WM_FILES_IDENTIFIED). Close ends the session's work once:
// from then on messages about scans are dropped. GUI thread only.
#pragma once

#include "platform/Messages.h"
#include "scan/control/ScanDispatcher.h"
#include "scan/model/PrepareGroupPool.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class TTimerEx;

constexpr unsigned WM_REFRESH_TIMER = WM_USER + 35;

// An identification the listener runs for a new scan; opaque to the session.
using TIdentificationHandle = void*;

class TScanSessionListener {
public:
    virtual ~TScanSessionListener() = default;
    // The records of a new scan from the window's pages (its number already counted).
    virtual void ReadScanRecords(TScanParams& params, TScanCriteria& criteria) = 0;
    // Starts the identification of the paths; its handle while it runs, null when it has already finished.
    virtual TIdentificationHandle StartIdentification(const TScanCriteria& criteria,
                                                      const TScanParams& params, const QStringList& paths,
                                                      const nsScan::TScanFactory& factory) = 0;
    // The scan a running identification made (states running and scan now); null when there is none.
    virtual std::unique_ptr<nsScan::TScanContext>
    TakeIdentifiedScan(TIdentificationHandle identification) = 0;
    // The folders an identification's walks still waited on when it ended (cancelled, or scan now).
    virtual QStringList FoldersNotRead(TIdentificationHandle identification) {
        (void)identification;
        return {};
    }
    // The session closes while the identification runs: it ends now, without a scan.
    virtual void EndIdentification(TIdentificationHandle identification) { (void)identification; }
    // An identification started or ended.
    virtual void IdentifyingChanged(bool identifying) { (void)identifying; }
    // A scan joined the list: its tab, shown.
    virtual void ScanAdopted(nsScan::TScanResult& scan) = 0;
    // A scan is freed; last when no scan is left.
    virtual void ScanClosed(const nsScan::TScanResult* scan, bool last) = 0;
    // The tabs show their scans' states again.
    virtual void RefreshTabs() = 0;
    // The index of the shown tab, or -1.
    virtual int ShownScanIndex() const = 0;
    // The first scan started (true) or the last live one ended (false).
    virtual void ScansLive(bool live) = 0;
    virtual void ShowTaskbarProgress(int percent) = 0;
    // A message box; its answer (IDYES, IDNO, IDOK).
    virtual int AskUser(const UnicodeString& text, unsigned icon, unsigned buttons) = 0;
    virtual void ShowTip(int tip) = 0;
};

class TScanSession : public TMessageTarget {
public:
    // env: the environment of a scan made now.
    TScanSession(TScanSessionListener& listener, std::function<TScanEnv()> env);
    // Closes: live scans are stopped, every scan freed, the timer's thread joined.
    ~TScanSession() override;

    void Dispatch(TMessage& message) override;

    // Counts a new scan, logs its settings and starts the identification of the paths.
    void StartScan(const QStringList& paths);
    void OnFilesIdentified(TIdentificationHandle identification, int state);
    // A scan whose files are identified: it joins the list, gets its tab and starts.
    nsScan::TScanResult* AdoptScan(std::unique_ptr<nsScan::TScanResult> scan);
    void OnScanEnded(nsScan::TScanResult* scan);
    void OnRefreshTimer();
    void OnScanTabClosed(TMessage& message);
    // True when the window may close: refused while a scan works, asked while results are open.
    bool CloseQuery();
    // Stops the timer, ends the identifications and frees every scan; later messages about scans are
    // dropped.
    void Close();
    bool Closed() const { return FClosed; }
    // The scan of the shown tab, or null.
    nsScan::TScanResult* ActiveScan() const;
    static bool IsLive(const nsScan::TScanResult* scan);
    // The scan's settings as the log keeps them: banner, criteria, parameters.
    static UnicodeString BuildCriteriaText(const TScanCriteria& criteria);
    static UnicodeString BuildScanParamsText(const TScanParams& params);
    static UnicodeString BuildScanSettingsText(const TScanCriteria& criteria, const TScanParams& params);

    // The open scans in tab order, owned by Scans.
    std::vector<nsScan::TScanResult*> ScanResults;
    nsScan::TScanDispatcher Scans;
    std::vector<TIdentificationHandle> PendingIdentifications;
    int ScanCounter = 0;
    int RefreshTickCount = 0;
    // Makes the pools of new scans; empty for the program's own. Tests pass fakes.
    nsScan::TPoolFactory PoolFactory;

private:
    // One box names the folders that an identification ended without, if any.
    void NameFoldersNotRead(const QStringList& notRead);

    TScanSessionListener& Listener;
    const std::function<TScanEnv()> Env;
    // The 800 ms progress timer; started by a scan once its files are identified.
    TTimerEx* RefreshTimer = nullptr;
    bool FClosed = false;
};
