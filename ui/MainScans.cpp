// The configuration page, Start, the tab menu and the window's side of the scans' session.
#include "core/Lang.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/gui/Controls.h"
#include "grid/ScanResultTab.h"
#include "scan/model/Device.h"
#include "sources/FolderTree.h"
#include "sources/TreeEx.h"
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

// Text ids for the tab menu's items, looked up each time PrepareTabMenu runs.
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
    // Acts only on the left button's release over an enabled widget. The event is never consumed,
    // so the label still receives it.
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

// Hides or shows the tab of page without removing the page from tabs.
void setTabShown(QTabWidget* tabs, QWidget* page, bool shown) {
    tabs->setTabVisible(tabs->indexOf(page), shown);
}

// Encodes the referent rule as the combo's index, negated when reverse is ticked; no selection
// (-1) counts as 0. For example, index 3 with reverse gives -3, while index 0 gives 0 either way,
// so reverse does nothing for the first entry.
std::int8_t referentRule(const QComboBox* list, const QCheckBox* reverse) {
    const auto index = static_cast<std::int8_t>(std::max(0, list->currentIndex()));
    return reverse->isChecked() ? static_cast<std::int8_t>(-index) : index;
}

} // namespace

// Every configuration control ends in imCheckAllFilesTypeClick or UpdateScanConfigControls, which
// recompute the whole page from the current state. The sender only decides which criteria tab is
// brought forward.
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
    // Each level label gets its slider value as Tag, from lSensibilityMax 0 down to
    // lSensibilityMin 6. Clicking a label moves the slider there.
    int tag = 0;
    for (QLabel* l : levels)
        l->setProperty("Tag", tag++);
    // lSensibility itself maps to 0, the same value as lSensibilityMax.
    lSensibility->setProperty("Tag", 0);
    auto* level = new TClickFilter(this, [this](QObject* s) { lSensibilityClick(s); });
    for (QLabel* l : levels)
        l->installEventFilter(level);
    lSensibility->installEventFilter(level);
    connect(bStart, &QPushButton::clicked, this, [this] { bStartClick(); });
    BuildScanMenu();
}

void TfMain::BuildScanMenu() {
    // ShowTaskbarProgress and the tab menu use what is built here, so this must run before the
    // session adopts a scan or reports progress.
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
    // The scan the tab menu was opened on, while the session still holds it.
    const auto menuScan = [this]() -> TScanResult* {
        return TabMenuScan && Session->Scans.Contains(TabMenuScan) ? TabMenuScan : nullptr;
    };
    // Each item looks the scan up again when triggered, so a scan removed from the session between
    // popup and click is ignored rather than used.
    connect(miClose1ScanResult, &QAction::triggered, this, [menuScan] {
        if (TScanResult* scan = menuScan()) scan->PostCloseRequest();
    });
    connect(miStop1ScanResult, &QAction::triggered, this, [menuScan] {
        if (TScanResult* scan = menuScan()) scan->Stop();
    });
    connect(miPauseContinue1ScanResult, &QAction::triggered, this, [menuScan] {
        if (TScanResult* scan = menuScan()) scan->PauseContinue();
    });
    connect(miCloseAllScanResult, &QAction::triggered, this, [this] { Session->Scans.CloseAll(); });
    // The grid reads its options on demand from the live parameter controls, so a change on that
    // page shows up at the next read.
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
    // PrepareTabMenu records the scan under the click and sets the items' texts and visibility
    // before the menu pops up at the global point.
    ScanTabs->OnTabMenu = [this](QPoint p, QPoint global) {
        PrepareTabMenu(p);
        pmScanResult->popup(global);
    };
}

// --- The configuration page -----------------------------------------------------

void TfMain::imCheckAllFilesTypeClick(QObject* sender) {
    // Clicks on the all-files picture or label pass true to UpdateModeImages, those on the media
    // pair pass false; any other sender only refreshes.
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
    // The Tag set in ConnectScanHandlers becomes the slider value. The slider's valueChanged then
    // refreshes the page.
    tbSensibility->setValue(sender->property("Tag").toInt());
}

void TfMain::UpdateScanConfigControls(QObject* sender) {
    // The redraw lock must be paired with UnlockRedraw at the end; nothing in between returns
    // early.
    LockRedraw(pScanConfigLeft);
    const bool identical = imCheckAllFilesType->property("Tag").toInt() != 0;
    const bool media = imCheckMediaContent->property("Tag").toInt() != 0;
    // Slider value 0 is the top level. The image options, video dimension and file size need a
    // lower one in media mode.
    const bool belowTop = tbSensibility->value() != 0;
    cbAllFilesCRC->setEnabled(identical);
    for (QWidget* w : std::initializer_list<QWidget*>{
             lImages, lVideos, lAudios, sbImages, sbVideos, sbAudios, tbSensibility, lSensibility,
             lSensibilityMax, lSensibilityVeryHigh, lSensibilityHigh, lSensibilityNormal, lSensibilityLow,
             lSensibilityVeryLow, lSensibilityMin})
        w->setEnabled(media);
    // The sender only chooses the current criteria tab; which tabs are visible follows the mode
    // below.
    if (sender == imCheckAllFilesType || sender == lCheckAllFilesType) pcCriteria->setCurrentWidget(tsFileX);
    if (sender == imCheckMediaContent || sender == lCheckMediaContent) pcCriteria->setCurrentWidget(tsMedia);
    if (media) {
        setTabShown(pcCriteria, tsFileX, false);
        setTabShown(pcCriteria, tsMedia, true);
        // Same dimension also needs same proportion ticked, and negative follows rotation's
        // enabled state.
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
    // A usable, ticked CRC check disables the size box. Otherwise size is off only in media mode
    // at the top level: media with slider 0 disables it, and media with slider 2 enables it.
    if (cbAllFilesCRC->isEnabled() && cbAllFilesCRC->isChecked())
        cbFileSize->setEnabled(false);
    else
        cbFileSize->setEnabled(!media || belowTop);
    const bool criterion = cbAllFilesCRC->isChecked() || cbFileName->isChecked() || cbFileExt->isChecked() ||
                           cbFileDate->isChecked() || cbFileSize->isChecked();
    const bool mediaButton = sbImages->isChecked() || sbVideos->isChecked() || sbAudios->isChecked();
    // One identification at a time: its box is the user's until it ends.
    const bool identifying = Session && !Session->PendingIdentifications.empty();
    // For example, identical mode with no file criterion ticked, or media mode with no media
    // button down, keeps Start disabled.
    bStart->setEnabled((!identical || criterion) && (!media || mediaButton) && !identifying);
    UnlockRedraw(pScanConfigLeft);
}

// --- Start ------------------------------------------------------------------------

nsScan::TMasterRules TfMain::MasterRules() const {
    // Order is any file, image, video, audio. FillScanParams reads the rules back through the mt
    // indices.
    return {referentRule(cbReferentFileX, cbReferentFileXReverse),
            referentRule(cbReferentFileImage, cbReferentFileImageReverse),
            referentRule(cbReferentFileVideo, cbReferentFileVideoReverse),
            referentRule(cbReferentFileAudio, cbReferentFileAudioReverse)};
}

void TfMain::FillScanParams(TScanParams& p) const {
    // Takes the session's current ScanCounter as the scan's id, so Session must exist.
    p.ScanId = Session->ScanCounter;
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
    // Hidden folders are scanned only when ticked and AppParams.SkipHiddenDir_F is 0.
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
    // Starts from a default TScanCriteria, so fields not set here keep their defaults when
    // CompleteScanCriteria runs.
    c = TScanCriteria{};
    c.ModeIdentical = imCheckAllFilesType->property("Tag").toInt() != 0;
    // Most options count only when enabled as well as ticked, so a box greyed out by the mode is
    // ignored even if ticked. The image sub-options and Negative are taken from the tick alone.
    c.AllFilesCRC = cbAllFilesCRC->isChecked() && cbAllFilesCRC->isEnabled();
    c.Images = lImages->isEnabled() && sbImages->isChecked();
    c.ImageSameDimension = cbImageSameDimension->isChecked();
    c.ImageSameProportion = cbImageSameProportion->isChecked();
    c.ImageRotSym = cbImageRotSym->isChecked();
    c.Negative = cbNegative->isChecked();
    c.Videos = lVideos->isEnabled() && sbVideos->isChecked();
    c.VideoSameDimension = cbVideoSameDimension->isEnabled() && cbVideoSameDimension->isChecked();
    c.Audios = sbAudios->isEnabled() && sbAudios->isChecked();
    // The slider's scale is inverted: with a maximum of 6, value 0 (top) gives Sensibility 6 and
    // value 6 gives 0.
    c.Sensibility = tbSensibility->maximum() - tbSensibility->value();
    auto ticked = [](const QCheckBox* b) { return b->isEnabled() && b->isChecked(); };
    c.FileName = ticked(cbFileName);
    c.FileExt = ticked(cbFileExt);
    c.FileSize = ticked(cbFileSize);
    c.FileDate = ticked(cbFileDate);
    CompleteScanCriteria(c);
}

void TfMain::bStartClick() {
    // Both exception kinds are logged through Logs and shown in a box. Any other exception
    // propagates to the caller.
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
    // Without a folder tree, the list stays empty and the session is started with no paths.
    if (FolderTree) FolderTree->GetCheckedPaths(&paths);
    StartScanOn(paths);
}

void TfMain::StartScanOn(const QStringList& paths) {
    Session->StartScan(paths);
}

// --- The scans' life ------------------------------------------------------------------

namespace {

// The window's side of the session: the tabs, the pages, the buttons, the task bar and the boxes.
class TScanListener : public TScanSessionListener {
public:
    explicit TScanListener(TfMain& form) : Form(form) {}

    void ReadScanRecords(TScanParams& params, TScanCriteria& criteria) override {
        Form.FillScanParams(params);
        Form.FillScanCriteria(criteria);
    }
    // The dialog is parented to the window. A true return from its StartIdentification yields a
    // null handle; otherwise the dialog itself becomes the handle the session hands back to the
    // methods below.
    TIdentificationHandle StartIdentification(const TScanCriteria& criteria, const TScanParams& params,
                                              const QStringList& paths,
                                              const nsScan::TScanFactory& factory) override {
        auto* dialog =
            new TfPrepareGroopPool(&Form, criteria, params, paths, factory, Form.Session->Handle());
        return dialog->StartIdentification() ? nullptr : dialog;
    }
    std::unique_ptr<nsScan::TScanContext> TakeIdentifiedScan(TIdentificationHandle identification) override {
        // These casts depend on each handle coming from StartIdentification above, which only ever
        // returns a TfPrepareGroopPool or null.
        return static_cast<TfPrepareGroopPool*>(identification)->TakeScan();
    }
    QStringList FoldersNotRead(TIdentificationHandle identification) override {
        return static_cast<TfPrepareGroopPool*>(identification)->FoldersNotRead();
    }
    void EndIdentification(TIdentificationHandle identification) override {
        static_cast<TfPrepareGroopPool*>(identification)->Abort();
    }
    // Refreshes the page so Start follows whether an identification is pending.
    void IdentifyingChanged(bool) override { Form.UpdateScanConfigControls(nullptr); }
    // Brings the results page forward, swaps the empty placeholder for the tab control, and
    // captions and shows the scan's tab when one could be created.
    void ScanAdopted(TScanResult& scan) override {
        Form.pcMain->setCurrentWidget(Form.tsScanResult);
        Form.pScanEmptyLeft->setVisible(false);
        Form.pcScanResults->setVisible(true);
        nsScan::TScanResultPage* page = nsScan::CreateScanResultTab(scan, *Form.ScanTabs);
        if (page) {
            Form.ScanTabs->SetPageCaption(page, scan.Caption);
            Form.ScanTabs->ShowPage(page);
        }
    }
    void ScanClosed(const TScanResult* scan, bool last) override {
        // Forgets the scan held for the tab menu. Only when the last scan closes does the window
        // go back to the configuration page.
        if (Form.TabMenuScan == scan) Form.TabMenuScan = nullptr;
        if (!last) return;
        Form.pcMain->setCurrentWidget(Form.tsScanConfig);
        Form.pScanEmptyLeft->setVisible(true);
        Form.pcScanResults->setVisible(false);
    }
    void RefreshTabs() override { Form.ScanTabs->RefreshStates(); }
    int ShownScanIndex() const override { return Form.ScanTabs->CurrentIndex(); }
    void ScansLive(bool live) override { Form.UpdateMaintenanceButtons(live); }
    void ShowTaskbarProgress(int percent) override { Form.TaskbarProgress->SetProgress(percent); }
    int AskUser(const UnicodeString& text, unsigned icon, unsigned buttons) override {
        return LangMessageBox(text, icon, buttons);
    }
    void ShowTip(int tip) override { Form.ShowTipMessage(tip); }

private:
    TfMain& Form;
};

} // namespace

void TfMain::MakeSession() {
    // The session takes the listener by reference, so the listener is made first. The scan
    // environment is fetched through the lambda whenever the session asks for it.
    SessionListener = std::make_unique<TScanListener>(*this);
    Session = std::make_unique<TScanSession>(*SessionListener, [this] { return Services.ScanEnv(); });
}

bool TfMain::ScansClosed() const {
    // True when no session exists yet; otherwise the session decides.
    return !Session || Session->Closed();
}

TScanResult* TfMain::PrepareTabMenu(QPoint p) {
    // Records the scan under p, which is null when p hits no tab, then sets every item's text and
    // visibility for it.
    TabMenuScan = ScanTabs->ScanAt(p);
    TScanResult* scan = TabMenuScan;
    miClose1ScanResult->setText(GetText(kTextClose));
    miStop1ScanResult->setText(GetText(kTextStop));
    miCloseAllScanResult->setText(GetText(kTextCloseAll));
    // With no scan the status counts as waiting, so pause, stop and close stay hidden.
    const auto status = scan ? scan->GetStatus() : nsScan::ssWaiting;
    if (scan && status == nsScan::ssRun) miPauseContinue1ScanResult->setText(GetText(kTextPause));
    if (scan && status == nsScan::ssPause) miPauseContinue1ScanResult->setText(GetText(kTextRestart));
    // Pause/continue and Stop are only shown for a running or paused scan, and Close only for a
    // scan that is no longer live.
    miPauseContinue1ScanResult->setVisible(scan && (status == nsScan::ssRun || status == nsScan::ssPause));
    miClose1ScanResult->setVisible(scan && !TScanSession::IsLive(scan));
    miStop1ScanResult->setVisible(scan && (status == nsScan::ssRun || status == nsScan::ssPause));
    const std::vector<TScanResult*>& scans = Session->ScanResults;
    const auto finished = std::count_if(scans.begin(), scans.end(),
                                        [](const TScanResult* s) { return !TScanSession::IsLive(s); });
    // Close all appears only when it would close more than Close alone: two or more finished
    // scans, or one finished scan while the clicked one is live. For example, a single finished
    // scan that was clicked gives no Close all.
    miCloseAllScanResult->setVisible(scan &&
                                     (finished >= 2 || (finished == 1 && TScanSession::IsLive(scan))));
    return scan;
}
