#include "ui/Main.h"

#include "core/Lang.h"
#include "core/LibGen.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/Timerex.h"
#include "core/gui/Controls.h"
#include "core/gui/FileOpener.h"
#include "database/Dblitedesc.h"
#include "decoding/AVLibraries.h"
#include "decoding/AVcodec.h"
#include "platform/Folders.h"
#include "scan/control/ScanResult.h"
#include "scan/model/Device.h"
#include "scan/model/Fileexttype.h"
#include "scan/model/ScanItem.h"
#include "sources/DiskView.h"
#include "sources/FileList.h"
#include "sources/FolderTree.h"
#include "sources/NetworkParts.h"
#include "sysinfo/SystemReport.h"
#include "ui/AppParams.h"
#include "ui/LabeledEdit.h"
#include "ui/NewVersionDialog.h"
#include "ui/PrepareGroupPoolDialog.h"
#include "ui/ProgramServices.h"
#include "ui/ScanTabs.h"
#include "ui/SecretStore.h"
#include "ui/TaskbarProgress.h"
#include "ui/TipDialog.h"
#include "ui/VersionCheck.h"
#include "ui/themes/ThemeWidgets.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QGroupBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <cerrno>
#include <cstdio>

TfMain* fMain = nullptr;
UnicodeString WorkingFolder;
UnicodeString TfMain::LangFolder = "Lang";

namespace {
// The value of the debug code that shows missing texts as their ids.
const int kDbgShowMissingIds = 0x666;
const int kHintHideMs = 4000;
const int kFirstTipDelayMs = 15000;
const int kTipRetryMs = 5000;
const int kTipRestart = 10;
// The texts of tips 0 to 5 (no tip 3); tip 4's names a result tab.
const int kTipTexts[] = {11910, TextId::kTipManageDuplicates, 11912, 0, 11914, 11915};
const int kTextTipTabMenu = 11914;

void setTabShown(QTabWidget* tabs, QWidget* page, bool shown) {
    tabs->setTabVisible(tabs->indexOf(page), shown);
}

} // namespace

TfMain::TfMain(TProgramServices* services)
    : OwnServices(services ? nullptr : std::make_unique<TProgramServices>()),
      Services(services ? *services : *OwnServices) {
    ShowNewVersion = [this](const UnicodeString& version) {
        TfNewVersion dialog(this, version);
        dialog.exec();
    };
    MakeSession();
    BuildForm();
    bStartImages = new TButtonImages(bStart);
    ConnectHandlers();
    pcMain->setCurrentWidget(tsScanConfig);
    pcParams->setCurrentWidget(tsParamsGeneral);
    setTabShown(pcParams, tsParamsExpert, false);
    for (QWidget* w : findChildren<QWidget*>())
        w->setToolTipDuration(kHintHideMs);
    // The window's hints show only while "Display tooltips" is ticked.
    qApp->installEventFilter(this);
    // The design size; the window cannot be made smaller.
    resize(kMainDesignSize);
    try {
        RegistryLoad();
        ++AppParams.StartsNb;
        Services.ExtTypes = std::make_unique<TFileExtType>(AppParams.ImageDarkExt, AppParams.VideoDarkExt,
                                                           AppParams.AudioDarkExt, AppParams.TextDarkExt);
        FileExtType = Services.ExtTypes.get();
        PrepareWorkingDirectory();
        PrepareLang();
        // The single-instance test runs in the program entry, before the log is recreated.
        MinimalSystem();
        PrepareDB();
        Services.Devices = std::make_unique<TDeviceList>();
        DeviceList = Services.Devices.get();
        // Building the tree registers every drive it shows in the device list.
        TDiskViewSetup setup;
        setup.SkipHiddenFolders = [] { return AppParams.SkipHiddenDir_F != 0; };
        setup.ReadOptions = [this](int* dateFormatIndex, bool* followJunctions) {
            *dateFormatIndex = cbDateFormat->currentIndex();
            *followJunctions = cbFollowJunctionPoints->isChecked();
        };
        // Servers, shares and portable devices are read on worker threads.
        TNetworkSetup network;
        network.ServerBufferSize = [] { return AppParams.NetServerEnumBufferSize; };
        setup.Parts = std::make_shared<TNetworkParts>(setup.Parts, std::move(network));
        FolderTree = std::make_unique<TFolderTree>(sbDirs, lvFiles, cbDateFormat->currentIndex(),
                                                   cbFollowJunctionPoints->isChecked(), setup);
        setTabShown(pcMain, tsDebug, false);
        lVersionLang->setVisible(false);
        tsScanRef->setVisible(false);
        setMinimumSize(size());
        FillThemesList();
        ApplyLanguageTexts();
        ApplyTheme();
        miScanConfigDefaultClick();
        PrepareLogs();
        PrepareVideoLibraries();
        Logs->Log("Main", 277, "TfMain", "Starting Step 0 (End)", llInit, "", -1, false);
    } catch (...) {
        // A failed step ends the program: free what the earlier steps made, as the destructor would.
        FreeStartupObjects();
        throw;
    }
}

TfMain::~TfMain() {
    FreeStartupObjects();
}

void TfMain::FreeStartupObjects() {
    if (Logs) Logs->SetLogWindow(0);
    // The scans and their pages go before the services they use.
    TabMenuScan = nullptr;
    Session.reset();
    // The identification dialogs' threads read the services: those that end now are joined, those
    // held by a mount are let go. Such a walk reaches no scan any more and looks at the drop after each
    // call that may wait, but one may have looked just before: it may still read the media-type table
    // when its mount answers, and the services keep that table while any is left.
    for (TfPrepareGroopPool* identification : findChildren<TfPrepareGroopPool*>(Qt::FindDirectChildrenOnly))
        delete identification;
    // The tree lets go of its watches and drives before the device list goes, and
    // its last listing has read the extension table.
    FolderTree.reset();
    // The entry's services outlive the window; its own go here.
    // A scan's worker let go in a read may go on decoding when its read returns: then the services and the
    // video libraries stay until the process ends.
    const bool scanWorkersLeft = nsScan::ScansLetGo() > 0;
    if (OwnServices) OwnServices->Free(nsScan::IdentificationsLetGo() > 0, scanWorkersLeft);
    if (scanWorkersLeft) {
        static auto* kept = new std::vector<std::unique_ptr<TAVcodec>>;
        kept->push_back(std::move(AvLib));
        return;
    }
    FreeAVLibraries();
    // The reader calls nothing in the libraries once they are gone.
    AvLib.reset();
}

void TfMain::ConnectHandlers() {
    connect(cbShowHint, &QCheckBox::toggled, this, [this] { cbShowHintClick(); });
    connect(cbRibbonVisible, &QCheckBox::toggled, this, [this] { cbRibbonVisibleClick(); });
    connect(cbActivateLogs, &QCheckBox::toggled, this, [this] { cbActivateLogsClick(); });
    connect(cbShowParamsExpert, &QCheckBox::toggled, this, [this] { cbShowParamsExpertClick(); });
    connect(cbIgnoreReadOnly, &QCheckBox::toggled, this, [this] { cbShowParamsExpertClick(); });
    connect(cbFollowJunctionPoints, &QCheckBox::toggled, this, [this] { cbFollowJunctionPointsClick(); });
    connect(cbLang, &QComboBox::activated, this, [this] { cbLangChange(); });
    connect(cbThemes, &QComboBox::activated, this, [this] { cbThemesChange(); });
    connect(bReloadTheme, &QPushButton::clicked, this, [this] { bReloadThemeClick(); });
    connect(miScanConfigDefault, &QAction::triggered, this, [this] { miScanConfigDefaultClick(); });
    connect(miHideRibbon, &QAction::triggered, this, [this] { miHideRibbonClick(); });
    connect(lvFiles, &TFileListView::OpenRequested, this, [this] { lvFilesDblClick(); });
    connect(miFilesOpen, &QAction::triggered, this, [this] { lvFilesDblClick(); });
    connect(miFilesViewStyleIcon, &QAction::triggered, this, [this] { miFilesViewStyleIconClick(); });
    connect(miFilesViewStyleSmallIcon, &QAction::triggered, this,
            [this] { miFilesViewStyleSmallIconClick(); });
    connect(miFilesViewStyleList, &QAction::triggered, this, [this] { miFilesViewStyleListClick(); });
    connect(miFilesViewStyleReport, &QAction::triggered, this, [this] { miFilesViewStyleReportClick(); });
    ConnectScanHandlers();
    BuildParamsCommands();
}

void TfMain::PrepareWorkingDirectory() {
    Logs->Log("Main", 1380, "PrepareWorkingDirectory", "Starting Step 3", llInit, "", -1, false);
    WorkingFolder = GetDataFolder();
    errno = 0;
    if (!ForceDirectories(WorkingFolder)) {
        const int error = errno != 0 ? errno : ENOTDIR;
        // No log file can exist without the folder: standard error has it too.
        const UnicodeString message =
            "Cannot create working folder\r\n\r\n" + WorkingFolder + "\r\n" + SysErrorText(error, 0);
        std::fprintf(stderr, "%s\n", qPrintable(QString(message).replace("\r\n", "\n")));
        throw ExceptionEx("Main", 1386, "PrepareWorkingDirectory", message, llError, WorkingFolder, error);
    }
    if (lTrash->text().isEmpty()) lTrash->setText(GetMovedFolder());
}

void TfMain::PrepareDB() {
    Logs->Log("Main", 838, "PrepareDB", "Starting Step 1", llInit, "", -1, false);
    PrepareAppDB(Services.DB, WorkingFolder, GetProductName());
}

void TfMain::PrepareLang() {
    Logs->Log("Main", 1406, "PrepareLang", "Starting Step 2", llInit, "", -1, false);
    Services.Lang = std::make_unique<TLang>(LangFolder, "<Corvina>");
    AppLang = Services.Lang.get();
    // The built-in texts serve while the file is looked for.
    AppLang->SetSource(lsDllThenLocal);
    const QSignalBlocker blocker(cbLang);
    cbLang->clear();
    for (int i = 0; i < AppLang->GetLanguageCount(); ++i)
        cbLang->addItem(AppLang->GetLanguageName(i));
    int index = AppLang->LoadLanguage(LangFileNameOf(AppParams.LangDll));
    if (index < 0 && AppLang->GetLanguageCount() > 0 && AppLang->LoadDll(0)) {
        index = 0;
        AppParams.LangDll = LangBaseNameOf(AppLang->GetCurrentLanguageName());
    }
    cbLang->setCurrentIndex(index);
    // Applied once the file is loaded, so that "language file only" can hold; a
    // mode that cannot serve falls back to the file, then the built-in texts.
    if (!AppLang->SetSource(static_cast<TLangSource>(AppParams.LangSource_F))) {
        Logs->Log("Main", 1420, "PrepareLang", "Text source not available", llWarning,
                  QString::number(AppParams.LangSource_F), -1, false);
        AppLang->SetSource(lsDllThenLocal);
    }
    if (index < 0) {
        const UnicodeString text = "Cannot load language dll. Default language ressource will be used!";
        Logs->Log("Main", 1428, "PrepareLang", text, llWarning, AppParams.LangDll, -1, false);
        LangMessageBox(text, MB_ICONWARNING, MB_OK, "");
    }
    if (AppParams.DbgCode_F == kDbgShowMissingIds) AppLang->ShowMissingIds = true;
    const UnicodeString line =
        QString("\r\nLanguage:%1 (%2) Version:%3")
            .arg(AppParams.LangDll, GetText(TextId::kLanguageName), GetText(TextId::kLanguageVersion)) +
        QString("     Rev:%1    Date last rev.:%2")
            .arg(GetText(TextId::kLanguageRevision), GetText(TextId::kLanguageDate));
    Logs->Log("Main", 1441, "PrepareLang", "Lang", llInit, line, -1, false);
}

void TfMain::PrepareLogs() {
    // Entries handed over by other threads reach this window from now on.
    Logs->SetLogWindow(Handle());
    // A diagnostic never stops the start.
    UnicodeString report;
    try {
        report = GetSystemInfoText();
    } catch (const std::exception& e) {
        Logs->Log("Main", 428, "PrepareLogs", "Cannot build the system report.", llWarning, e.what(), -1,
                  false);
    }
    Logs->Log("Main", 426, "PrepareLogs", "Computer", llInit,
              "Num starts:" + QString::number(AppParams.StartsNb) + "\r\n" + report + "\r\n", -1, false);
    Logs->Log("Main", 427, "PrepareLogs", "Thumbnail windows cache", llInit, GetThumbnailCacheListing(), -1,
              false);
}

void TfMain::PrepareVideoLibraries() {
    if (LoadAVLibraries()) throw ExceptionEx("Main", 270, "TfMain", "Missing dll video", llError, "", -1);
    AvLib = std::make_unique<TAVcodec>(true);
    Logs->Log("Main", 274, "TfMain", "AvLib", llInit, GetAVLibVersions(), -1, false);
}

void TfMain::Dispatch(TMessage& message) {
    switch (message.Msg) {
    case WM_LOG_ENTRY:
        Logs->WriteAsyncEntry(message);
        break;
    case WM_SHOW_TIP:
        // A tip asked for before the close does not open once the window has closed.
        if (!ScansClosed()) ShowTipMessage(static_cast<int>(message.WParam));
        break;
    case WM_FILE_LIST_LOOKED:
        FileListLooked(message);
        break;
    case WM_STORAGE_CHECKED:
        StorageChecked(message);
        break;
    default:
        break;
    }
}

bool TfMain::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) FormActivate();
    return QMainWindow::event(e);
}

bool TfMain::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* w = qobject_cast<QWidget*>(watched);
        // The result pages' two legends always show their hints; the template grid never does. The
        // identification dialog follows the switch as the window does.
        const QString name = w ? w->objectName() : QString();
        const bool always = nsScan::ShowsHintAlways(w) || name == "bDebugDiversChiffre";
        const bool ours = w && (w->window() == this || qobject_cast<TfPrepareGroopPool*>(w->window()));
        if (ours && (name == "dgScanRef" || (!HintsShown && !always))) return true;
    }
    if (e->type() == QEvent::Wheel) {
        auto* w = qobject_cast<QWidget*>(watched);
        auto* wheel = static_cast<QWheelEvent*>(e);
        const int delta = wheel->angleDelta().y();
        if (w && w->window() == this && delta != 0 &&
            FormMouseWheel(w->mapTo(this, wheel->position().toPoint()), delta < 0))
            return true;
    }
    return QMainWindow::eventFilter(watched, e);
}

void TfMain::FormActivate() {
    if (FirstActivationDone) return;
    FirstActivationDone = true;
    StartNewVersionCheck();
    PostMessageDelayed(Handle(), WM_SHOW_TIP, tipFirstSearch, 0, kFirstTipDelayMs);
}

void TfMain::closeEvent(QCloseEvent* event) {
    if (!ScansClosed() && !SessionEnding && !Session->CloseQuery()) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
}

void TfMain::FormClose() {
    // The scans go with their pages; messages about them that still arrive are dropped.
    if (!ScansClosed()) {
        TabMenuScan = nullptr;
        Session->Close();
    }
    if (SettingsWritable) RegistrySave();
    // Saved once, even when the close comes twice (a signal, then the user).
    SettingsWritable = false;
}

// --- Tips -------------------------------------------------------------------

bool CountTip(std::int32_t& counter) {
    if (counter <= 0) return false;
    if (--counter > 0) return false;
    counter = kTipRestart;
    return true;
}

void TfMain::ShowTipMessage(int tip) {
    if (!cbShowHint->isChecked()) return;
    std::int32_t* counter = TipCounter(tip);
    if (!counter) return;
    if (tip == tipFirstSearch) {
        if (*counter <= 0) return;
        // Not counted until the configuration page is shown.
        if (pcMain->currentWidget() != tsScanConfig) {
            PostMessageDelayed(Handle(), WM_SHOW_TIP, tip, 0, kTipRetryMs);
            return;
        }
    }
    if (!CountTip(*counter)) return;
    if (OpenTip) {
        if (std::find(WaitingTips.begin(), WaitingTips.end(), tip) == WaitingTips.end())
            WaitingTips.push_back(tip);
        return;
    }
    ShowTip(tip);
}

std::int32_t* TfMain::TipCounter(int tip) {
    switch (tip) {
    case tipFirstSearch:
        return &AppParams.TipOnStarting1;
    case tipFirstDuplicates:
        return &AppParams.TipOn1stDoublon;
    case tipPanels:
        return &AppParams.TipMinMaxPanels;
    case tipTabMenu:
        return &AppParams.TipClicTabSearch;
    case tipMoveCell:
        return &AppParams.TipMoveCell;
    default:
        return nullptr;
    }
}

void TfMain::ShowTip(int tip) {
    const UnicodeString text = tip == tipTabMenu
                                   ? GetTextFmt1(kTextTipTabMenu, GetTextFmt1(TextId::kResultCaption, ""))
                                   : GetText(kTipTexts[tip]);
    OpenTip = new TfTip(this, text, TipCounter(tip), cbShowHint, tip, 0);
    // The next waiting tip once this one is gone, outside its destruction.
    connect(OpenTip, &QObject::destroyed, this,
            [this] { QTimer::singleShot(0, this, [this] { ShowWaitingTip(); }); });
}

void TfMain::ShowWaitingTip() {
    if (OpenTip || WaitingTips.empty()) return;
    // Hints switched off meanwhile (the closed tip's own box among the ways): nothing more shows.
    if (ScansClosed() || !cbShowHint->isChecked()) {
        WaitingTips.clear();
        return;
    }
    const int tip = WaitingTips.front();
    WaitingTips.pop_front();
    ShowTip(tip);
}

// --- Check boxes that the settings run --------------------------------------

void TfMain::cbShowHintClick() {
    HintsShown = cbShowHint->isChecked();
    if (!HintsShown) return;
    AppParams.TipOnStarting1 = DefaultParams::kTips[0];
    AppParams.TipOn1stDoublon = DefaultParams::kTips[1];
    AppParams.TipMinMaxPanels = DefaultParams::kTips[2];
    AppParams.TipClicTabSearch = DefaultParams::kTips[3];
    AppParams.TipMoveCell = DefaultParams::kTips[4];
}

void TfMain::cbRibbonVisibleClick() {
    pRibbon->setVisible(cbRibbonVisible->isChecked());
}

void TfMain::miHideRibbonClick() {
    cbRibbonVisible->setChecked(false);
}

void TfMain::cbActivateLogsClick() {
    if (Logs) Logs->LogMask = cbActivateLogs->isChecked() ? 0x3F : 0x1F;
}

void TfMain::cbShowParamsExpertClick() {
    setTabShown(pcParams, tsParamsExpert, cbShowParamsExpert->isChecked());
}

void TfMain::cbFollowJunctionPointsClick() {
    // Changes made during start-up are taken by the tree when it is built.
    if (!FirstActivationDone) return;
    if (FolderTree) FolderTree->View()->Rebuild();
}

void TfMain::cbLangChange() {
    const int index = cbLang->currentIndex();
    if (!AppLang || index == AppLang->GetDllIndex()) return;
    if (AppLang->LoadDll(index)) {
        AppParams.LangDll = LangBaseNameOf(AppLang->GetCurrentLanguageName());
        ApplyLanguageTexts();
    } else {
        LangMessageBox("Error in loading dll language.", MB_ICONERROR, MB_OK, GetText(TextId::kCaptionError));
        const QSignalBlocker blocker(cbLang);
        cbLang->setCurrentIndex(AppLang->GetDllIndex());
    }
}

// --- Scan configuration page ------------------------------------------------

struct TfMain::TFileListLook {
    QByteArray Path;
    int Error = 0;
};

void TfMain::lvFilesDblClick() {
    TTreeExNode* node = FolderTree ? FolderTree->Tree()->GetSelectedNode() : nullptr;
    if (!node) return;
    const QByteArray path = FolderTree->View()->FilePath(node, lvFiles->SelectedRow());
    if (path.isEmpty()) return;
    FileListLook = nsScan::RunOffWindow<TFileListLook>("TfMain", Handle(), WM_FILE_LIST_LOOKED, 0, [path] {
        return std::make_unique<TFileListLook>(TFileListLook{path, LookAtLocalFile(path, true)});
    });
}

void TfMain::FileListLooked(TMessage& message) {
    std::shared_ptr<TFileListLook> look(reinterpret_cast<TFileListLook*>(message.LParam));
    // From the event loop, not inside the dispatch: a box runs a loop of its own.
    QMetaObject::invokeMethod(
        this,
        [look] {
            if (look->Error != 0)
                LangMessageBox(GetTextFmt1(TextId::kFileGone, nsScan::PathText(look->Path)), MB_ICONWARNING,
                               MB_OK);
            else
                OpenFoundFile(look->Path);
        },
        Qt::QueuedConnection);
}

void TfMain::SetFilesViewStyle(int style) {
    lvFiles->SetViewStyle(static_cast<TViewStyle>(style));
    sbDirs->setFocus();
}

void TfMain::miFilesViewStyleIconClick() {
    SetFilesViewStyle(vsIcon);
}
void TfMain::miFilesViewStyleSmallIconClick() {
    SetFilesViewStyle(vsSmallIcon);
}
void TfMain::miFilesViewStyleListClick() {
    SetFilesViewStyle(vsList);
}
void TfMain::miFilesViewStyleReportClick() {
    SetFilesViewStyle(vsReport);
}

void TfMain::miScanConfigDefaultClick() {
    LockRedraw(pScanConfigLeft);
    pcSelectParams->setCurrentWidget(tsMode);
    UpdateModeImages(false);
    cbAllFilesCRC->setChecked(true);
    sbImages->setChecked(true);
    cbImageSameDimension->setChecked(false);
    cbImageSameProportion->setChecked(false);
    cbImageRotSym->setChecked(false);
    cbNegative->setChecked(false);
    sbVideos->setChecked(true);
    cbVideoSameDimension->setChecked(false);
    sbAudios->setChecked(true);
    tbSensibility->setValue(3);
    for (QCheckBox* c : {cbFileName, cbFileExt, cbFileDate, cbFileSize})
        c->setChecked(false);
    UpdateScanConfigControls(nullptr);
    UnlockRedraw(pScanConfigLeft);
}

// --- New version --------------------------------------------------------------

void TfMain::StartNewVersionCheck() {
    if (!cbCheckNewVersion->isChecked()) return;
    const TVersionService& service = VersionService();
    const std::int64_t unixNow = service.Clock ? service.Clock() : QDateTime::currentSecsSinceEpoch();
    const std::int32_t now = SecondsSince2000(unixNow);
    if (!VersionCheckDue(now, AppParams.LastCheckUpdate)) return;
    // Stored before the request: a failed check waits for the next day too.
    AppParams.LastCheckUpdate = now;
    UnicodeString password;
    if (AppParams.ProxyON != 0) password = AppParams.ProxyPassword;
    const QNetworkProxy proxy = VersionCheckProxy(AppParams.ProxyON, AppParams.ProxyHost, AppParams.ProxyPort,
                                                  AppParams.ProxyUsername, password);
    const UnicodeString base = service.BaseAddress.isEmpty() ? VersionServiceAddress() : service.BaseAddress;
    GetHTTP(this, base, kVersionRequestName, proxy,
            [this](THttpStatus status, UnicodeString text) { OnVersionAnswer(status, text); });
}

void TfMain::OnVersionAnswer(int status, const UnicodeString& text) {
    if (status != hsAnswer) return;
    const std::optional<TVersion> version = StrictVersion(text);
    if (!version) {
        Logs->Log("Main", 2240, "StartNewVersionCheck", "The version service gave no version.", llWarning,
                  text.left(100), -1, false);
        return;
    }
    if (!IsNewerVersion(*version, AppParams.LastCheckUpdateVersion)) return;
    // Only the checked text is kept and shown.
    AppParams.LastCheckUpdateVersion = text.trimmed();
    if (ShowNewVersion) ShowNewVersion(AppParams.LastCheckUpdateVersion);
}
