#include "ui/ScanSession.h"

#include "core/Lang.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/Timerex.h"
#include "sysinfo/SysInfo.h"

#include <algorithm>

using nsScan::TScanResult;

namespace {
constexpr int kTextNothingToScan = 11113;
// The folders a box names at most; "…" stands for the rest.
constexpr int kFoldersNotReadShown = 10;
constexpr int kTextStillRunning = 10120;
constexpr int kTextResultsOpen = 10121;
constexpr unsigned kRefreshMs = 800;
} // namespace

TScanSession::TScanSession(TScanSessionListener& listener, std::function<TScanEnv()> env)
    : Listener(listener), Env(std::move(env)) {
    Scans.OnScanEnded = [this](TScanResult* scan) { OnScanEnded(scan); };
    RefreshTimer = NewThread<TTimerEx>(kRefreshMs, false, false);
    RefreshTimer->SetTarget(Handle(), WM_REFRESH_TIMER, 0, 0);
}

TScanSession::~TScanSession() {
    Close();
    RefreshTimer->Terminate();
    RefreshTimer->WaitFor();
    delete RefreshTimer;
}

void TScanSession::Close() {
    if (FClosed) return;
    FClosed = true;
    RefreshTimer->Stop();
    // Each posts its end, which finds the session closed.
    for (TIdentificationHandle identification : std::vector<TIdentificationHandle>(PendingIdentifications))
        Listener.EndIdentification(identification);
    ScanResults.clear();
    Scans.Clear();
}

void TScanSession::Dispatch(TMessage& message) {
    switch (message.Msg) {
    case nsScan::WM_SHOW_TIP:
        // A tip asked for before the close does not open once the window has closed.
        if (!FClosed) Listener.ShowTip(static_cast<int>(message.WParam));
        break;
    case WM_REFRESH_TIMER:
        if (!FClosed) OnRefreshTimer();
        break;
    case nsScan::WM_START_WORKER:
    case nsScan::WM_SCAN_STATUS:
        if (!FClosed) Scans.Dispatch(message);
        break;
    case nsScan::WM_CLOSE_SCAN_TAB:
        if (!FClosed) OnScanTabClosed(message);
        break;
    case nsScan::WM_FILES_IDENTIFIED:
        OnFilesIdentified(reinterpret_cast<TIdentificationHandle>(message.WParam),
                          static_cast<int>(message.LParam));
        break;
    default:
        break;
    }
}

void TScanSession::StartScan(const QStringList& paths) {
    Listener.ShowTaskbarProgress(0);
    ++ScanCounter;
    TScanParams params;
    TScanCriteria criteria;
    Listener.ReadScanRecords(params, criteria);
    Logs->Log("Main", 2903, "StartScan", BuildScanSettingsText(criteria, params), llInfo,
              "ScanId=" + QString::number(ScanCounter), -1, false);
    Logs->Log("Main", 2905, "StartScan", "Memory Snapshot", llInfo, GetMemorySnapshot(), -1, false);
    const nsScan::TPoolFactory pools = PoolFactory;
    const HWND window = Handle();
    const TScanEnv env = Env();
    const nsScan::TScanFactory factory = [pools, window, env](const TScanParams& p, const TScanCriteria& c,
                                                              const QStringList& folders) {
        return std::make_unique<TScanResult>(p, c, folders, env, window, pools);
    };
    if (TIdentificationHandle pending = Listener.StartIdentification(criteria, params, paths, factory)) {
        PendingIdentifications.push_back(pending);
        Listener.IdentifyingChanged(true);
    }
}

// --- The settings in the log ---------------------------------------------------------

namespace {
QString boolText(int value) {
    return value != 0 ? "true" : "false";
}
} // namespace

UnicodeString TScanSession::BuildCriteriaText(const TScanCriteria& c) {
    const QString nl = "\r\n";
    QString t;
    if (c.IdenticalFiles) {
        t += "Mode:Identical" + nl + "\tFileX:true" + nl;
    } else {
        const bool similar = !c.ModeIdentical;
        t += "Mode:Similar" + nl;
        t += "\tImages:" + boolText(similar && c.Images) + nl;
        t += "\tVideos:" + boolText(similar && c.Videos) + nl;
        t += "\tAudios:" + boolText(similar && c.Audios) + nl;
        t += "Sensibility:" + QString::number(c.Sensibility) + nl;
    }
    t += "Properties criteria" + nl;
    t += "\tSame filename:" + boolText(c.FileName) + nl;
    t += "\tSame extension:" + boolText(c.FileExt) + nl;
    t += "\tSame size:" + boolText(c.FileSize) + nl;
    t += "\tSame date:" + boolText(c.FileDate) + nl;
    return t;
}

UnicodeString TScanSession::BuildScanParamsText(const TScanParams& p) {
    const QString nl = "\r\n";
    QString t;
    t += "Search No:" + QString::number(p.ScanId) + nl;
    t += "ReferentFileX:" + QString::number(p.ReferentFileX) + nl;
    t += "ReferentFileImage:" + QString::number(p.ReferentFileImage) + nl;
    t += "ReferentFileVideo:" + QString::number(p.ReferentFileVideo) + nl;
    t += "ReferentFileAudio:" + QString::number(p.ReferentFileAudio) + nl;
    t += "IdentifySubGroupsImage:" + boolText(p.IdentifySubGroupsImage) + nl;
    t += "IdentifySubGroupsVideo:" + boolText(p.IdentifySubGroupsVideo) + nl;
    t += "IdentifySubGroupsAudio:" + boolText(p.IdentifySubGroupsAudio) + nl;
    t += "IdentifySubGroupsAutoRegroup:" + boolText(p.IdentifySubGroupsAutoRegroup) + nl;
    t += nl;
    t += "ItinerantFileSystem:" + boolText(p.ItinerantFileSystem) + nl;
    t += "ScanHiddenFolders:" + boolText(p.ScanHiddenFolders) + nl;
    t += "ScanHiddenFiles:" + boolText(p.ScanHiddenFiles) + nl;
    t += "bScanEmptyFiles:" + boolText(p.ScanEmptyFiles) + nl;
    t += "FollowJunctionPoints:" + boolText(p.FollowJunctionPoints) + nl;
    t += "SpeedVsRam:" + boolText(p.SpeedVsRam) + nl;
    return t;
}

UnicodeString TScanSession::BuildScanSettingsText(const TScanCriteria& c, const TScanParams& p) {
    const QString nl = "\r\n";
    const QString rule = "|" + QString(43, '-') + "|" + nl;
    return nl + rule + "|" + QString(11, ' ') + "STARTING   NEW   SCAN" + QString(11, ' ') + "|" + nl + rule +
           "sCriteria:" + nl + QString(9, '=') + nl + BuildCriteriaText(c) + "sScanParams:" + nl +
           QString(11, '=') + nl + BuildScanParamsText(p);
}

bool TScanSession::IsLive(const TScanResult* scan) {
    const auto s = scan->GetStatus();
    return s != nsScan::ssAborted && s != nsScan::ssEnded;
}

TScanResult* TScanSession::ActiveScan() const {
    const int k = Listener.ShownScanIndex();
    if (k < 0 || k >= static_cast<int>(ScanResults.size())) return nullptr;
    return ScanResults[static_cast<std::size_t>(k)];
}

void TScanSession::OnFilesIdentified(TIdentificationHandle identification, int state) {
    const auto pending =
        std::find(PendingIdentifications.begin(), PendingIdentifications.end(), identification);
    // An identification this session did not start (or after the close) is not read.
    const bool known = pending != PendingIdentifications.end() || state == nsScan::idsNothingToScan;
    if (pending != PendingIdentifications.end()) {
        PendingIdentifications.erase(pending);
        if (PendingIdentifications.empty() && !FClosed) Listener.IdentifyingChanged(false);
    }
    if (!known || FClosed) return;
    if (state == nsScan::idsRunning || state == nsScan::idsScanNow) {
        // Search went on without walks that waited: the scan runs while a box names what it lacks.
        const QStringList notRead = Listener.FoldersNotRead(identification);
        std::unique_ptr<nsScan::TScanContext> context = Listener.TakeIdentifiedScan(identification);
        auto* raw = dynamic_cast<TScanResult*>(context.get());
        if (!raw) return;
        context.release();
        AdoptScan(std::unique_ptr<TScanResult>(raw));
        NameFoldersNotRead(notRead);
    } else if (state == nsScan::idsNothingToScan) {
        Listener.AskUser(GetText(kTextNothingToScan), MB_ICONWARNING, MB_OK);
    } else if (state == nsScan::idsCancelled) {
        NameFoldersNotRead(Listener.FoldersNotRead(identification));
    }
}

void TScanSession::NameFoldersNotRead(const QStringList& notRead) {
    if (notRead.isEmpty()) return;
    QStringList shown = notRead.mid(0, kFoldersNotReadShown);
    // The box tells how many it leaves out, so that it agrees with the page's count.
    if (notRead.size() > kFoldersNotReadShown)
        shown << GetTextFmt1(TextId::kFoldersMore, QString::number(notRead.size() - kFoldersNotReadShown));
    Listener.AskUser(GetTextFmt1(TextId::kFoldersDidNotAnswer, shown.join("\r\n")), MB_ICONINFORMATION,
                     MB_OK);
}

TScanResult* TScanSession::AdoptScan(std::unique_ptr<TScanResult> owned) {
    TScanResult* scan = Scans.Add(std::move(owned));
    ScanResults.push_back(scan);
    scan->Caption = GetTextFmt1(TextId::kResultCaption, QString::number(scan->Params.ScanId)) + "   ";
    Listener.ScanAdopted(*scan);
    RefreshTimer->Start(0);
    Listener.ScansLive(true);
    scan->StartScan();
    return scan;
}

void TScanSession::OnScanEnded(TScanResult* scan) {
    Logs->Log("Main", 2960, "OnScanEnded", "Memory Snapshot", llInfo, GetMemorySnapshot(), -1, false);
    const bool live = std::any_of(ScanResults.begin(), ScanResults.end(), IsLive);
    if (!live) {
        Listener.ScansLive(false);
        RefreshTimer->Stop();
        Listener.ShowTaskbarProgress(100);
    } else if (scan && scan == ActiveScan()) {
        Listener.ShowTaskbarProgress(100);
    }
    Listener.RefreshTabs();
}

void TScanSession::OnRefreshTimer() {
    ++RefreshTickCount;
    TScanResult* active = ActiveScan();
    if (active && IsLive(active)) {
        active->UpdateProgress(false);
        Listener.ShowTaskbarProgress(active->ProgressPercent());
    }
    if (RefreshTickCount % 2 == 0)
        for (TScanResult* scan : ScanResults)
            if (scan != active && IsLive(scan)) scan->UpdateProgress(false);
    Listener.RefreshTabs();
}

void TScanSession::OnScanTabClosed(TMessage& message) {
    // The dispatcher frees the scan, its page first, once: a second request finds nothing.
    Scans.Dispatch(message);
    auto* scan = reinterpret_cast<TScanResult*>(message.WParam);
    const auto it = std::find(ScanResults.begin(), ScanResults.end(), scan);
    if (it == ScanResults.end() || Scans.Contains(scan)) return;
    ScanResults.erase(it);
    Listener.ScanClosed(scan, ScanResults.empty());
    if (ScanResults.empty()) Listener.ShowTaskbarProgress(0);
    Listener.RefreshTabs();
}

bool TScanSession::CloseQuery() {
    const bool working = std::any_of(ScanResults.begin(), ScanResults.end(), IsLive);
    if (working || !PendingIdentifications.empty()) {
        Listener.AskUser(GetTextFmt1(kTextStillRunning, GetProductName()), MB_ICONINFORMATION, MB_OK);
        return false;
    }
    if (!ScanResults.empty())
        return Listener.AskUser(GetTextFmt1(kTextResultsOpen, GetProductName()), MB_ICONQUESTION, 0) == IDYES;
    return true;
}
