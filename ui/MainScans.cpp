// The configuration page, Start, and the life of the scans in the window.
#include "core/Lang.h"
#include "core/LibGen.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/Timerex.h"
#include "core/gui/Controls.h"
#include "grid/ScanResultTab.h"
#include "scan/model/Device.h"
#include "sources/FolderTree.h"
#include "sources/TreeEx.h"
#include "sysinfo/SysInfo.h"
#include "ui/AppParams.h"
#include "ui/LabeledEdit.h"
#include "ui/Main.h"
#include "ui/PrepareGroupPoolDialog.h"
#include "ui/ProgramServices.h"
#include "ui/ScanTabs.h"
#include "ui/TaskbarProgress.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QToolButton>

#include <algorithm>

using nsScan::TScanResult;

namespace {

constexpr int kTextNothingToScan = 11113;
constexpr int kTextStillRunning = 10120;
constexpr int kTextResultsOpen = 10121;
constexpr int kTextClose = 11195;
constexpr int kTextStop = 11196;
constexpr int kTextPause = 11197;
constexpr int kTextRestart = 11198;
constexpr int kTextCloseAll = 11199;

// Runs a handler when the left button is released over a label.
class TClickFilter : public QObject {
public:
    TClickFilter(QObject* parent, std::function<void(QObject*)> onClick)
        : QObject(parent), OnClick(std::move(onClick)) {}
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && w->isEnabled()) OnClick(watched);
        }
        return QObject::eventFilter(watched, e);
    }

private:
    std::function<void(QObject*)> OnClick;
};

void setTabShown(QTabWidget* tabs, QWidget* page, bool shown) {
    tabs->setTabVisible(tabs->indexOf(page), shown);
}

std::int8_t referentRule(const QComboBox* list, const QCheckBox* reverse) {
    const auto index = static_cast<std::int8_t>(std::max(0, list->currentIndex()));
    return reverse->isChecked() ? static_cast<std::int8_t>(-index) : index;
}

} // namespace

void TfMain::ConnectScanHandlers() {
    auto* modes = new TClickFilter(this, [this](QObject* s) { imCheckAllFilesTypeClick(s); });
    for (QLabel* l : {imCheckAllFilesType, lCheckAllFilesType, imCheckMediaContent, lCheckMediaContent})
        l->installEventFilter(modes);
    for (QCheckBox* c : {cbImageSameProportion, cbAllFilesCRC, cbFileName, cbFileExt, cbFileDate, cbFileSize})
        connect(c, &QCheckBox::toggled, this, [this, c] { imCheckAllFilesTypeClick(c); });
    connect(tbSensibility, &QSlider::valueChanged, this, [this] { imCheckAllFilesTypeClick(tbSensibility); });
    for (QToolButton* b : {sbImages, sbVideos, sbAudios})
        connect(b, &QToolButton::toggled, this, [this, b] { UpdateScanConfigControls(b); });
    auto* media = new TClickFilter(this, [this](QObject* s) {
        lMediaClick(s == lImages ? sbImages : s == lVideos ? sbVideos : sbAudios, s);
    });
    for (QLabel* l : {lImages, lVideos, lAudios})
        l->installEventFilter(media);
    const std::initializer_list<QLabel*> levels{lSensibilityMax,    lSensibilityVeryHigh, lSensibilityHigh,
                                                lSensibilityNormal, lSensibilityLow,      lSensibilityVeryLow,
                                                lSensibilityMin};
    int tag = 0;
    for (QLabel* l : levels)
        l->setProperty("Tag", tag++);
    lSensibility->setProperty("Tag", 0);
    auto* level = new TClickFilter(this, [this](QObject* s) { lSensibilityClick(s); });
    for (QLabel* l : levels)
        l->installEventFilter(level);
    lSensibility->installEventFilter(level);
    connect(bStart, &QPushButton::clicked, this, [this] { bStartClick(); });
    Scans.OnScanEnded = [this](TScanResult* scan) { OnScanEnded(scan); };
    BuildScanMenu();
}

void TfMain::BuildScanMenu() {
    TaskbarProgress = std::make_unique<TTaskbarProgress>(MakeLauncherEntryBackend());
    pmScanResult = new QMenu(this);
    pmScanResult->setObjectName("pmScanResult");
    auto add = [this](const char* name) {
        auto* a = pmScanResult->addAction(name);
        a->setObjectName(name);
        return a;
    };
    miClose1ScanResult = add("miClose1ScanResult");
    miCloseAllScanResult = add("miCloseAllScanResult");
    miStop1ScanResult = add("miStop1ScanResult");
    miPauseContinue1ScanResult = add("miPauseContinue1ScanResult");
    connect(miClose1ScanResult, &QAction::triggered, this, [this] {
        if (TabMenuScan && Scans.Contains(TabMenuScan)) TabMenuScan->PostCloseRequest();
    });
    connect(miStop1ScanResult, &QAction::triggered, this, [this] {
        if (TabMenuScan && Scans.Contains(TabMenuScan)) TabMenuScan->Stop();
    });
    connect(miPauseContinue1ScanResult, &QAction::triggered, this, [this] {
        if (TabMenuScan && Scans.Contains(TabMenuScan)) TabMenuScan->PauseContinue();
    });
    connect(miCloseAllScanResult, &QAction::triggered, this, [this] { Scans.CloseAll(); });
    ScanTabs->ReadOptions = [this] {
        nsScan::TGridOptions o;
        o.ShowHint = cbShowHint->isChecked();
        o.DateFormat = cbDateFormat->currentIndex();
        o.ShowBeginningPath = cbShowBeginningPath->isChecked();
        o.ShowCodecName = cbShowCodecName->isChecked();
        o.IgnoreReadOnly = cbIgnoreReadOnly->isChecked();
        o.CsvDelimiter = leCsvSeparator->text();
        o.StorageFolder = lTrash->text();
        o.IconH265 = cbPE_IconH265Win10->isChecked();
        o.MasterRules = MasterRules();
        return o;
    };
    ScanTabs->OnTabMenu = [this](QPoint p, QPoint global) {
        PrepareTabMenu(p);
        pmScanResult->popup(global);
    };
}

// --- The configuration page -----------------------------------------------------

void TfMain::imCheckAllFilesTypeClick(QObject* sender) {
    if (sender == imCheckAllFilesType || sender == lCheckAllFilesType) UpdateModeImages(true);
    if (sender == imCheckMediaContent || sender == lCheckMediaContent) UpdateModeImages(false);
    UpdateScanConfigControls(sender);
}

void TfMain::lMediaClick(QToolButton* button, QObject* sender) {
    // toggled() refreshes the page.
    button->setChecked(!button->isChecked());
    (void)sender;
}

void TfMain::lSensibilityClick(QObject* sender) {
    tbSensibility->setValue(sender->property("Tag").toInt());
}

void TfMain::UpdateScanConfigControls(QObject* sender) {
    LockRedraw(pScanConfigLeft);
    const bool identical = imCheckAllFilesType->property("Tag").toInt() != 0;
    const bool media = imCheckMediaContent->property("Tag").toInt() != 0;
    const bool belowTop = tbSensibility->value() != 0;
    cbAllFilesCRC->setEnabled(identical);
    for (QWidget* w : std::initializer_list<QWidget*>{
             lImages, lVideos, lAudios, sbImages, sbVideos, sbAudios, tbSensibility, lSensibility,
             lSensibilityMax, lSensibilityVeryHigh, lSensibilityHigh, lSensibilityNormal, lSensibilityLow,
             lSensibilityVeryLow, lSensibilityMin})
        w->setEnabled(media);
    if (sender == imCheckAllFilesType || sender == lCheckAllFilesType) pcCriteria->setCurrentWidget(tsFileX);
    if (sender == imCheckMediaContent || sender == lCheckMediaContent) pcCriteria->setCurrentWidget(tsMedia);
    if (media) {
        setTabShown(pcCriteria, tsFileX, false);
        setTabShown(pcCriteria, tsMedia, true);
        const bool images = sbImages->isChecked() && belowTop;
        cbImageSameProportion->setEnabled(images);
        cbImageSameDimension->setEnabled(images && cbImageSameProportion->isChecked());
        cbImageRotSym->setEnabled(images);
        cbNegative->setEnabled(cbImageRotSym->isEnabled());
        cbVideoSameDimension->setEnabled(sbVideos->isChecked() && belowTop);
    } else {
        setTabShown(pcCriteria, tsFileX, true);
        setTabShown(pcCriteria, tsMedia, false);
    }
    if (cbAllFilesCRC->isEnabled() && cbAllFilesCRC->isChecked())
        cbFileSize->setEnabled(false);
    else
        cbFileSize->setEnabled(!media || belowTop);
    const bool criterion = cbAllFilesCRC->isChecked() || cbFileName->isChecked() || cbFileExt->isChecked() ||
                           cbFileDate->isChecked() || cbFileSize->isChecked();
    const bool mediaButton = sbImages->isChecked() || sbVideos->isChecked() || sbAudios->isChecked();
    bStart->setEnabled((!identical || criterion) && (!media || mediaButton));
    UnlockRedraw(pScanConfigLeft);
}

// --- Start ------------------------------------------------------------------------

nsScan::TMasterRules TfMain::MasterRules() const {
    return {referentRule(cbReferentFileX, cbReferentFileXReverse),
            referentRule(cbReferentFileImage, cbReferentFileImageReverse),
            referentRule(cbReferentFileVideo, cbReferentFileVideoReverse),
            referentRule(cbReferentFileAudio, cbReferentFileAudioReverse)};
}

void TfMain::FillScanParams(TScanParams& p) const {
    p.ScanId = ScanCounter;
    const nsScan::TMasterRules rules = MasterRules();
    p.ReferentFileX = rules[mtAnyFile];
    p.ReferentFileImage = rules[mtImage];
    p.ReferentFileVideo = rules[mtVideo];
    p.ReferentFileAudio = rules[mtAudio];
    p.IdentifySubGroupsImage = cbIdentifySubGroupsImage->isChecked();
    p.IdentifySubGroupsVideo = cbIdentifySubGroupsVideo->isChecked();
    p.IdentifySubGroupsAudio = cbIdentifySubGroupsAudio->isChecked();
    p.IdentifySubGroupsAutoRegroup = cbIdentifySubGroupsAutoRegroup->isChecked();
    p.ItinerantFileSystem = cbItinerantFileSystem->isChecked();
    p.ScanHiddenFolders = cbScanHiddenFolders->isChecked() && AppParams.SkipHiddenDir_F == 0;
    p.ScanHiddenFiles = cbScanHiddenFiles->isChecked();
    p.ScanEmptyFiles = cbScanEmptyFiles->isChecked();
    p.FollowJunctionPoints = cbFollowJunctionPoints->isChecked();
    p.DoNotProcessExcludedItems = cbDoNotProcessExcludedItems->isChecked();
    p.ImageSizeMin = AppParams.ImageSizeMin;
    p.SpeedVsRam = cbSpeedVsRam->isChecked();
    ::FillScanParams(AppParams, p);
}

void TfMain::FillScanCriteria(TScanCriteria& c) const {
    c = TScanCriteria{};
    c.ModeIdentical = imCheckAllFilesType->property("Tag").toInt() != 0;
    c.AllFilesCRC = cbAllFilesCRC->isChecked() && cbAllFilesCRC->isEnabled();
    c.Images = lImages->isEnabled() && sbImages->isChecked();
    c.ImageSameDimension = cbImageSameDimension->isChecked();
    c.ImageSameProportion = cbImageSameProportion->isChecked();
    c.ImageRotSym = cbImageRotSym->isChecked();
    c.Negative = cbNegative->isChecked();
    c.Videos = lVideos->isEnabled() && sbVideos->isChecked();
    c.VideoSameDimension = cbVideoSameDimension->isEnabled() && cbVideoSameDimension->isChecked();
    c.Audios = sbAudios->isEnabled() && sbAudios->isChecked();
    c.Sensibility = tbSensibility->maximum() - tbSensibility->value();
    auto ticked = [](const QCheckBox* b) { return b->isEnabled() && b->isChecked(); };
    c.FileName = ticked(cbFileName);
    c.FileExt = ticked(cbFileExt);
    c.FileSize = ticked(cbFileSize);
    c.FileDate = ticked(cbFileDate);
    CompleteScanCriteria(c);
}

void TfMain::bStartClick() {
    try {
        StartScan();
    } catch (const ExceptionEx& e) {
        Logs->LogException("Main", 2926, "bStartClick", e, llError, "", -1, false);
        LangMessageBox(e.Message, MB_ICONERROR, 0, "");
    } catch (const Exception& e) {
        Logs->LogException("Main", 2931, "bStartClick", e, llError, "", -1, false);
        LangMessageBox(e.Message, MB_ICONERROR, 0, "");
    }
}

void TfMain::StartScan() {
    QStringList paths;
    if (FolderTree) FolderTree->Tree()->GetCheckedPaths(&paths);
    StartScanOn(paths);
}

void TfMain::StartScanOn(const QStringList& paths) {
    TaskbarProgress->SetProgress(0);
    ++ScanCounter;
    TScanParams params;
    FillScanParams(params);
    TScanCriteria criteria;
    FillScanCriteria(criteria);
    Logs->Log("Main", 2903, "StartScan", BuildScanSettingsText(criteria, params), llInfo,
              "ScanId=" + QString::number(ScanCounter), -1, false);
    Logs->Log("Main", 2905, "StartScan", "Memory Snapshot", llInfo, GetMemorySnapshot(), -1, false);
    const nsScan::TPoolFactory pools = PoolFactory;
    const HWND window = Handle();
    const TScanEnv env = Services.ScanEnv();
    const nsScan::TScanFactory factory = [pools, window, env](const TScanParams& p, const TScanCriteria& c,
                                                              const QStringList& folders) {
        return std::make_unique<TScanResult>(p, c, folders, env, window, pools);
    };
    auto* dialog = new TfPrepareGroopPool(this, criteria, params, paths, factory, Handle());
    if (!dialog->StartIdentification()) PendingIdentifications.push_back(dialog);
}

// --- The settings in the log ---------------------------------------------------------

namespace {
QString boolText(int value) {
    return value != 0 ? "true" : "false";
}
} // namespace

UnicodeString TfMain::BuildCriteriaText(const TScanCriteria& c) {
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

UnicodeString TfMain::BuildScanParamsText(const TScanParams& p) {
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

UnicodeString TfMain::BuildScanSettingsText(const TScanCriteria& c, const TScanParams& p) {
    const QString nl = "\r\n";
    const QString rule = "|" + QString(43, '-') + "|" + nl;
    return nl + rule + "|" + QString(11, ' ') + "STARTING   NEW   SCAN" + QString(11, ' ') + "|" + nl + rule +
           "sCriteria:" + nl + QString(9, '=') + nl + BuildCriteriaText(c) + "sScanParams:" + nl +
           QString(11, '=') + nl + BuildScanParamsText(p);
}

// --- Messages -----------------------------------------------------------------------

bool TfMain::IsLive(const TScanResult* scan) {
    const auto s = scan->GetStatus();
    return s != nsScan::ssAborted && s != nsScan::ssEnded;
}

TScanResult* TfMain::ActiveScan() const {
    const int k = ScanTabs->CurrentIndex();
    if (k < 0 || k >= static_cast<int>(ScanResults.size())) return nullptr;
    return ScanResults[static_cast<std::size_t>(k)];
}

void TfMain::OnFilesIdentified(TfPrepareGroopPool* dialog, int state) {
    const auto pending = std::find(PendingIdentifications.begin(), PendingIdentifications.end(), dialog);
    // A dialog this window did not start (or after the close) is not read.
    const bool known = pending != PendingIdentifications.end() || state == nsScan::idsNothingToScan;
    if (pending != PendingIdentifications.end()) PendingIdentifications.erase(pending);
    if (!known || ScansClosed) return;
    if (state == nsScan::idsRunning || state == nsScan::idsScanNow) {
        std::unique_ptr<nsScan::TScanContext> context = dialog->TakeScan();
        auto* raw = dynamic_cast<TScanResult*>(context.get());
        if (!raw) return;
        context.release();
        AdoptScan(std::unique_ptr<TScanResult>(raw));
    } else if (state == nsScan::idsNothingToScan) {
        LangMessageBox(GetText(kTextNothingToScan), MB_ICONWARNING, MB_OK);
    }
}

TScanResult* TfMain::AdoptScan(std::unique_ptr<TScanResult> owned) {
    TScanResult* scan = Scans.Add(std::move(owned));
    ScanResults.push_back(scan);
    scan->Caption = GetTextFmt1(TextId::kResultCaption, QString::number(scan->Params.ScanId)) + "   ";
    pcMain->setCurrentWidget(tsScanResult);
    pScanEmptyLeft->setVisible(false);
    pcScanResults->setVisible(true);
    nsScan::TScanResultPage* page = nsScan::CreateScanResultTab(*scan, *ScanTabs);
    if (page) {
        ScanTabs->SetPageCaption(page, scan->Caption);
        ScanTabs->ShowPage(page);
    }
    RefreshTimer->Start(0);
    UpdateMaintenanceButtons(true);
    scan->StartScan();
    return scan;
}

void TfMain::OnScanEnded(TScanResult* scan) {
    Logs->Log("Main", 2960, "OnScanEnded", "Memory Snapshot", llInfo, GetMemorySnapshot(), -1, false);
    const bool live = std::any_of(ScanResults.begin(), ScanResults.end(), IsLive);
    if (!live) {
        UpdateMaintenanceButtons(false);
        RefreshTimer->Stop();
        TaskbarProgress->SetProgress(100);
    } else if (scan && scan == ActiveScan()) {
        TaskbarProgress->SetProgress(100);
    }
    ScanTabs->RefreshStates();
}

void TfMain::OnRefreshTimer() {
    ++RefreshTickCount;
    TScanResult* active = ActiveScan();
    if (active && IsLive(active)) {
        active->UpdateProgress(false);
        TaskbarProgress->SetProgress(active->ProgressPercent());
    }
    if (RefreshTickCount % 2 == 0)
        for (TScanResult* scan : ScanResults)
            if (scan != active && IsLive(scan)) scan->UpdateProgress(false);
    ScanTabs->RefreshStates();
}

void TfMain::OnScanTabClosed(TMessage& message) {
    // The dispatcher frees the scan, its page first, once: a second request finds nothing.
    Scans.Dispatch(message);
    auto* scan = reinterpret_cast<TScanResult*>(message.WParam);
    const auto it = std::find(ScanResults.begin(), ScanResults.end(), scan);
    if (it == ScanResults.end() || Scans.Contains(scan)) return;
    ScanResults.erase(it);
    if (TabMenuScan == scan) TabMenuScan = nullptr;
    if (ScanResults.empty()) {
        pcMain->setCurrentWidget(tsScanConfig);
        pScanEmptyLeft->setVisible(true);
        pcScanResults->setVisible(false);
        TaskbarProgress->SetProgress(0);
    }
    ScanTabs->RefreshStates();
}

TScanResult* TfMain::PrepareTabMenu(QPoint p) {
    TabMenuScan = ScanTabs->ScanAt(p);
    TScanResult* scan = TabMenuScan;
    miClose1ScanResult->setText(GetText(kTextClose));
    miStop1ScanResult->setText(GetText(kTextStop));
    miCloseAllScanResult->setText(GetText(kTextCloseAll));
    const auto status = scan ? scan->GetStatus() : nsScan::ssWaiting;
    if (scan && status == nsScan::ssRun) miPauseContinue1ScanResult->setText(GetText(kTextPause));
    if (scan && status == nsScan::ssPause) miPauseContinue1ScanResult->setText(GetText(kTextRestart));
    miPauseContinue1ScanResult->setVisible(scan && (status == nsScan::ssRun || status == nsScan::ssPause));
    miClose1ScanResult->setVisible(scan && !IsLive(scan));
    miStop1ScanResult->setVisible(scan && (status == nsScan::ssRun || status == nsScan::ssPause));
    const auto finished = std::count_if(ScanResults.begin(), ScanResults.end(),
                                        [](const TScanResult* s) { return !IsLive(s); });
    miCloseAllScanResult->setVisible(scan && (finished >= 2 || (finished == 1 && IsLive(scan))));
    return scan;
}

// --- Closing --------------------------------------------------------------------------

bool TfMain::FormCloseQuery() {
    const bool working = std::any_of(ScanResults.begin(), ScanResults.end(), IsLive);
    if (working || !PendingIdentifications.empty()) {
        LangMessageBox(GetTextFmt1(kTextStillRunning, GetProductName()), MB_ICONINFORMATION, MB_OK);
        return false;
    }
    if (!ScanResults.empty())
        return LangMessageBox(GetTextFmt1(kTextResultsOpen, GetProductName()), MB_ICONQUESTION, 0) == IDYES;
    return true;
}
