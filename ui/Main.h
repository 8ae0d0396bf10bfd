// TfMain: the main window.
//
// Its constructor is the whole start-up: it loads the settings, runs the
// numbered start-up steps (data folder, language, database), builds the
// services every later action uses (media-type table, device list, video
// decoding), labels the window and writes the start-up report to
// the log. The language, the tables, the media types and the devices go into
// the services the program's entry owns and frees after the window. Any step
// may raise; the program entry then logs the error, shows it and ends. Every
// control carries its name as its objectName. The window receives the
// messages of the other threads through Dispatch; the scans' messages go to
// its scan session (TScanSession), which keeps the scans' life.
#pragma once

#include "grid/OffWindow.h"
#include "grid/ScanPageTemplate.h"
#include "platform/Messages.h"
#include "scan/control/ScanDispatcher.h"
#include "scan/model/ScanParams.h"
#include "ui/ScanSession.h"

#include <QMainWindow>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QPoint;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QAbstractScrollArea;
class QSlider;
class QTabWidget;
class QToolButton;
class TFileListView;
class TAVcodec;
class TFolderTree;
class TLabeledEdit;
class TBackdrop;
class TScanTabs;
class TTaskbarProgress;
class TfPrepareGroopPool;
class TProgramServices;
class TfTip;
class TButtonImages;
struct TImageList;

// Messages of the main window (WM_USER + n).
using nsScan::WM_SHOW_TIP;
// The look at a file of the folder file list, made on a worker: lParam a TFileListLook.
constexpr unsigned WM_FILE_LIST_LOOKED = WM_USER + 41;
// The storage folder's check before it is emptied, made on a worker: lParam a TStorageCheck.
constexpr unsigned WM_STORAGE_CHECKED = WM_USER + 42;

// The tips whose counters the settings keep.
enum TTipId : int {
    tipFirstSearch = 0,
    tipFirstDuplicates = 1,
    tipPanels = 2,
    tipTabMenu = 4,
    tipMoveCell = 5
};
// The window's design size; it is never made smaller.
inline constexpr QSize kMainDesignSize{784, 561};

// Counts one event on a tip's counter: true when the tip shows now (the counter then starts again at 10).
// A counter of 0 or less never counts.
bool CountTip(std::int32_t& counter);

class TfMain : public QMainWindow, public TMessageTarget {
    Q_OBJECT
public:
    // services: the program's entry's, which the start-up steps fill; without
    // them (tests, benchmarks) the window makes and frees services of its own.
    explicit TfMain(TProgramServices* services = nullptr);
    ~TfMain() override;

    void Dispatch(TMessage& message) override;

    // Settings: the load of start-up step 4, the save at close, and the two resets.
    void RegistryLoad();
    void RegistrySave();
    void SetDefaultParams(bool all);
    // Gives every text of the window its wording in the current language.
    void ApplyLanguageTexts();
    // Resets the scan configuration page.
    void miScanConfigDefaultClick();
    // The folder file list: opens the selected file of the selected folder.
    void lvFilesDblClick();
    // The list's view style; the focus goes back to the folder tree.
    void miFilesViewStyleIconClick();
    void miFilesViewStyleSmallIconClick();
    void miFilesViewStyleListClick();
    void miFilesViewStyleReportClick();
    // The first activation runs the version check and schedules the first tip.
    void FormActivate();
    void FormClose();
    // Asks the version service when the day has passed; never waits for it.
    void StartNewVersionCheck();
    // Shows the new-version window; replaceable so that tests record it.
    std::function<void(const UnicodeString& version)> ShowNewVersion;

    bool FirstActivationDone = false;
    // False when the settings file could not be read: the close then leaves it alone.
    bool SettingsWritable = true;
    // The desktop session ends (logout, shutdown): the close asks nothing, stops the scans and saves.
    bool SessionEnding = false;
    bool HintsShown = false;
    // The folder of the language files; tests point it elsewhere before the window is made.
    static UnicodeString LangFolder;
    // The folder of the themes; empty for "Themes" beside the program. Tests point it elsewhere.
    static UnicodeString ThemesRoot;
    // The user's language for the defaults; the system's when null.
    const struct TReportSources* LanguageSources = nullptr;

    // Controls of the window, by their names.
    QTabWidget* pcMain = nullptr;
    QWidget* tsScanConfig = nullptr;
    QWidget* tsScanResult = nullptr;
    QWidget* tsParams = nullptr;
    QWidget* tsAbout = nullptr;
    QWidget* tsDebug = nullptr;
    // Scan configuration page.
    QWidget* pScanConfigLeft = nullptr;
    QLabel* pSelectDirs = nullptr;
    QAbstractScrollArea* sbDirs = nullptr;
    TFileListView* lvFiles = nullptr;
    QMenu* pmFiles = nullptr;
    QAction* miFilesOpen = nullptr;
    QAction* miFilesViewStyleIcon = nullptr;
    QAction* miFilesViewStyleList = nullptr;
    QAction* miFilesViewStyleReport = nullptr;
    QAction* miFilesViewStyleSmallIcon = nullptr;
    QTabWidget* pcSelectParams = nullptr;
    QWidget* tsMode = nullptr;
    QWidget* tsCriteria = nullptr;
    QMenu* pmSelectParams = nullptr;
    QAction* miScanConfigDefault = nullptr;
    QLabel* imFond = nullptr;
    TBackdrop* imScanConfig = nullptr;
    QPushButton* bReloadTheme = nullptr;
    QLabel* lCheckAllFilesType = nullptr;
    QLabel* lCheckMediaContent = nullptr;
    QLabel* imCheckAllFilesType = nullptr;
    QLabel* imCheckMediaContent = nullptr;
    QLabel* lImages = nullptr;
    QLabel* lVideos = nullptr;
    QLabel* lAudios = nullptr;
    QToolButton* sbImages = nullptr;
    QToolButton* sbVideos = nullptr;
    QToolButton* sbAudios = nullptr;
    QLabel* lSensibility = nullptr;
    QLabel* lSensibilityMax = nullptr;
    QLabel* lSensibilityVeryHigh = nullptr;
    QLabel* lSensibilityHigh = nullptr;
    QLabel* lSensibilityNormal = nullptr;
    QLabel* lSensibilityLow = nullptr;
    QLabel* lSensibilityVeryLow = nullptr;
    QLabel* lSensibilityMin = nullptr;
    QSlider* tbSensibility = nullptr;
    QPushButton* bStart = nullptr;
    QTabWidget* pcCriteria = nullptr;
    QWidget* tsFileX = nullptr;
    QWidget* tsMedia = nullptr;
    QWidget* tsProperties = nullptr;
    QGroupBox* gbSP_OptionsFileX = nullptr;
    QCheckBox* cbAllFilesCRC = nullptr;
    QGroupBox* gbSP_Image = nullptr;
    QCheckBox* cbImageSameProportion = nullptr;
    QCheckBox* cbImageSameDimension = nullptr;
    QCheckBox* cbImageRotSym = nullptr;
    QCheckBox* cbNegative = nullptr;
    QGroupBox* gbSP_Video = nullptr;
    QCheckBox* cbVideoSameDimension = nullptr;
    QGroupBox* gbSP_Audio = nullptr;
    QCheckBox* cbFileName = nullptr;
    QCheckBox* cbFileExt = nullptr;
    QCheckBox* cbFileDate = nullptr;
    QCheckBox* cbFileSize = nullptr;
    // Results page: the place of the result tabs and the hidden template tab.
    QWidget* pScanEmptyLeft = nullptr;
    TBackdrop* imScanResultLeft = nullptr;
    QLabel* lScanEmptyRef = nullptr;
    QWidget* pcScanResults = nullptr;
    TScanTabs* ScanTabs = nullptr;
    QMenu* pmScanResult = nullptr;
    QAction* miClose1ScanResult = nullptr;
    QAction* miCloseAllScanResult = nullptr;
    QAction* miStop1ScanResult = nullptr;
    QAction* miPauseContinue1ScanResult = nullptr;
    QWidget* tsScanRef = nullptr;
    // Its controls.
    nsScan::TScanPageTemplate PageTemplate;
    // Parameters page.
    QWidget* pParamsLeft = nullptr;
    TBackdrop* imParamsLeft = nullptr;
    QLabel* lParamsLeft = nullptr;
    QTabWidget* pcParams = nullptr;
    QWidget* tsParamsGeneral = nullptr;
    QWidget* tsParamsSearch = nullptr;
    QWidget* tsParamsAdvanced = nullptr;
    QWidget* tsParamsExpert = nullptr;
    QPushButton* bParamsDefault = nullptr;
    QLabel* lLang = nullptr;
    QComboBox* cbLang = nullptr;
    QLabel* lDateFormat = nullptr;
    QComboBox* cbDateFormat = nullptr;
    QLabel* lThemes = nullptr;
    QComboBox* cbThemes = nullptr;
    QCheckBox* cbShowHint = nullptr;
    QCheckBox* cbRibbonVisible = nullptr;
    QCheckBox* cbShowBeginningPath = nullptr;
    QCheckBox* cbShowCodecName = nullptr;
    QCheckBox* cbCheckNewVersion = nullptr;
    QWidget* pRibbon = nullptr;
    TBackdrop* imgRibbon = nullptr;
    QMenu* pmRibbon = nullptr;
    QAction* miHideRibbon = nullptr;
    QCheckBox* cbScanHiddenFolders = nullptr;
    QCheckBox* cbScanHiddenFiles = nullptr;
    QCheckBox* cbScanEmptyFiles = nullptr;
    QCheckBox* cbFollowJunctionPoints = nullptr;
    QGroupBox* gbIdentifySubGroups = nullptr;
    QCheckBox* cbIdentifySubGroupsImage = nullptr;
    QCheckBox* cbIdentifySubGroupsVideo = nullptr;
    QCheckBox* cbIdentifySubGroupsAudio = nullptr;
    QLabel* lIdentifySubGroups = nullptr;
    QCheckBox* cbIdentifySubGroupsAutoRegroup = nullptr;
    QGroupBox* gbReferentFile = nullptr;
    QLabel* lReferentReverse = nullptr;
    QLabel* lReferentFileX = nullptr;
    QLabel* lReferentFileImage = nullptr;
    QLabel* lReferentFileVideo = nullptr;
    QLabel* lReferentFileAudio = nullptr;
    QComboBox* cbReferentFileX = nullptr;
    QComboBox* cbReferentFileImage = nullptr;
    QComboBox* cbReferentFileVideo = nullptr;
    QComboBox* cbReferentFileAudio = nullptr;
    QCheckBox* cbReferentFileXReverse = nullptr;
    QCheckBox* cbReferentFileImageReverse = nullptr;
    QCheckBox* cbReferentFileVideoReverse = nullptr;
    QCheckBox* cbReferentFileAudioReverse = nullptr;
    QPushButton* bCacheErase = nullptr;
    TLabeledEdit* lTrash = nullptr;
    QPushButton* bTrashEmpty = nullptr;
    QPushButton* bTrashOpenExplorer = nullptr;
    QCheckBox* cbItinerantFileSystem = nullptr;
    QCheckBox* cbIgnoreReadOnly = nullptr;
    QCheckBox* cbShowParamsExpert = nullptr;
    QCheckBox* cbActivateLogs = nullptr;
    QMenu* pmLogs = nullptr;
    QAction* miOpenLogs = nullptr;
    QAction* miOpenExplorerLogsDir = nullptr;
    QCheckBox* cbSpeedVsRam = nullptr;
    QLabel* lPortableDevicesSizeFile = nullptr;
    TLabeledEdit* lPortableDevicesSizeFileMin = nullptr;
    TLabeledEdit* lPortableDevicesSizeFileMax = nullptr;
    TLabeledEdit* leCsvSeparator = nullptr;
    QPushButton* bThumbnailsErase = nullptr;
    QPushButton* bParamsDefaultLowLevel = nullptr;
    QCheckBox* cbPE_IconH265Win10 = nullptr;
    QCheckBox* cbDoNotProcessExcludedItems = nullptr;
    // About page.
    QWidget* pAboutLeft = nullptr;
    TBackdrop* ImAboutLeft = nullptr;
    QLabel* lAboutLeft = nullptr;
    QLabel* lVersionAppli = nullptr;
    QLabel* lAboutCVN = nullptr;
    QPushButton* bProxy = nullptr;
    QLabel* llSiteURL = nullptr;
    QLabel* lVersionLang = nullptr;

private:
    // The look before a file of the folder file list opens: the disk may be a mount that does not answer.
    struct TFileListLook;
    nsScan::TOffWindowCall FileListLook;
    void FileListLooked(TMessage& message);
    // The storage folder's links are resolved before Empty asks: that too may wait on a mount.
    struct TStorageCheck;
    nsScan::TOffWindowCall StorageCheck;
    void StorageChecked(TMessage& message);
    // The check's answer, asked over the page of the storage folder's commands: while another page is
    // shown it waits, and once the storage folder was changed it is dropped.
    void StorageCheckAnswered(const std::shared_ptr<TStorageCheck>& check);
    void EmptyStorageFolderChecked(const QString& folder);

    // What the session asks of the window (MainScans.cpp); made before the session, freed after it.
    std::unique_ptr<TScanSessionListener> SessionListener;
    void MakeSession();

public:
    // --- Scans: the configuration page, Start and the life of scans ---
    void imCheckAllFilesTypeClick(QObject* sender);
    void lMediaClick(QToolButton* button, QObject* sender);
    void lSensibilityClick(QObject* sender);
    void bStartClick();
    void StartScan();
    // Start with the given folders in place of the tree's ticks.
    void StartScanOn(const QStringList& paths);
    // The master-file rules of the parameters page, by pool index.
    nsScan::TMasterRules MasterRules() const;
    // The records of a scan from the pages and the settings.
    void FillScanParams(TScanParams& params) const;
    void FillScanCriteria(TScanCriteria& criteria) const;
    // Fills the tab menu for the point of the strip; returns the scan under it.
    nsScan::TScanResult* PrepareTabMenu(QPoint stripPoint);

    // The scans' life: the list of scans, the identifications, the refresh and the close query.
    std::unique_ptr<TScanSession> Session;
    // True once the scans are closed: messages about them are dropped from then on.
    bool ScansClosed() const;
    nsScan::TScanResult* TabMenuScan = nullptr;
    // The shown scan's progress on the task bar; tests replace its backend.
    std::unique_ptr<TTaskbarProgress> TaskbarProgress;

    // Parameters page commands (MainParams.cpp).
    TLabeledEdit* leMagNum = nullptr;
    QToolButton* btTrash = nullptr;
    void bParamsDefaultClick();
    void bParamsDefaultLowLevelClick();
    void leMagNumChange();
    void bCacheEraseClick();
    void bThumbnailsEraseClick();
    void btTrashClick();
    void bTrashOpenExplorerClick();
    void bTrashEmptyClick();
    void miOpenLogsClick();
    void miOpenExplorerLogsDirClick();
    void bProxyClick();
    void imgRibbonDblClick();
    // The buttons that must not run under a live scan: the two erases and the factory reset.
    // The scans' life calls it when the first scan starts and when the last one ends.
    void UpdateMaintenanceButtons(bool scanLive);
    // One wheel step scrolls sbDirs or lvFiles by a line when the point (window
    // coordinates) lies strictly inside it; true when one of them scrolled.
    bool FormMouseWheel(const QPoint& point, bool down);
    // The Expert tab's number; written only by leMagNum.
    static qint64 MagNum;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildForm();
    void ConnectHandlers();
    // The Parameters page's own controls and handlers (MainParams.cpp).
    void BuildParamsCommands();

    // Start-up steps, in this order; a step that cannot go on raises ExceptionEx.
    void PrepareWorkingDirectory();
    void PrepareLang();
    // Every system this program builds for is new enough: nothing to refuse.
    static void MinimalSystem() {}
    void PrepareDB();
    void PrepareLogs();
    // Loads the video decoding libraries; raises "Missing dll video" when one is missing.
    void PrepareVideoLibraries();
    void FreeStartupObjects();

    // Handlers that the settings load and the resets run through the check boxes.
    void cbShowHintClick();
    void cbRibbonVisibleClick();
    void cbActivateLogsClick();
    void cbShowParamsExpertClick();
    void cbFollowJunctionPointsClick();
    void cbLangChange();
    void miHideRibbonClick();
    void SetFilesViewStyle(int style);

    // Themes: the list of the Parameters page, the load of the chosen theme and its application.
    void FillThemesList();
    void ApplyTheme();
    void LoadTheme(const UnicodeString& themeName);
    static void AddPngToImageList(TImageList& list, const UnicodeString& fileName);
    void cbThemesChange();
    void bReloadThemeClick();
    UnicodeString ThemesFolderPath() const;
    // The Start button's look from ilStart.
    TButtonImages* bStartImages = nullptr;

    void UpdateModeImages(bool identicalFiles);

public:
    void UpdateScanConfigControls(QObject* sender);
    void ConnectScanHandlers();
    void BuildScanMenu();
    // A request for a tip: counted, and shown when its counter runs out. One tip
    // window at a time: a tip due while another is open waits for its close.
    void ShowTipMessage(int tip);

private:
    // The counter of a tip in AppParams; null for a number that is no tip.
    static std::int32_t* TipCounter(int tip);
    void ShowTip(int tip);
    void ShowWaitingTip();
    QPointer<TfTip> OpenTip;
    std::deque<int> WaitingTips;
    void OnVersionAnswer(int status, const UnicodeString& text);

    // The proxy password as the keyring holds it, so that the save writes only a change.
    UnicodeString StoredProxyPassword;
    // Set while a settings file of another layout is thrown away and the load runs again.
    bool ReloadingSettings = false;

    // The services the start-up steps fill and the scans are made with: the entry's, or OwnServices.
    std::unique_ptr<TProgramServices> OwnServices;
    TProgramServices& Services;
    // The video reader of the GUI thread, made once the libraries are loaded.
    std::unique_ptr<TAVcodec> AvLib;
    // The folder tree of the configuration page with its disk view.
    std::unique_ptr<TFolderTree> FolderTree;
};

// The caption and hint of a named control of the window, whatever its kind
// (a page shows its caption on its tab, a labelled edit on its label).
UnicodeString CaptionOf(const QObject* control);
void SetCaption(QObject* control, const UnicodeString& text);
UnicodeString HintOf(const QObject* control);
void SetHint(QObject* control, const UnicodeString& text);

// The data folder; set by the working-directory step.
extern UnicodeString WorkingFolder;

// The one main form; null before the entry creates it.
extern TfMain* fMain;
