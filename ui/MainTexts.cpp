// The text pass of the main window: every caption, hint and list item from
// the current language. A pass may run any number of times; it changes no
// tick, selection or edit text the user has set.
#include "core/Charcrypt.h"
#include "core/Lang.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "grid/ScanPageTemplate.h"
#include "grid/ScanResultTab.h"
#include "sources/FolderTree.h"
#include "ui/AppParams.h"
#include "ui/LabeledEdit.h"
#include "ui/Main.h"

#include "sources/FileList.h"
#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>

namespace {

// The site address is kept in stored form and decoded only when the About link is built.
constexpr auto kSiteAddress = Charcrypt::MakeStoredText("https://corvina.invalid/", 0x37);

// What the window's caption and the version label say of the build.
UnicodeString buildWord() {
    // Judged by pointer size: 8 bytes gives 64 bits, any other size 32 bits.
    return sizeof(void*) == 8 ? "64 bits" : "32 bits";
}

// The caption of the sensitivity steps that have no wording of their own.
constexpr int kBlanks = -1;

// One row per control: Name is the object name findChild looks for, and Caption and Hint are ids
// passed to GetText.
struct TTextEntry {
    const char* Name;
    int Caption; // 0: left as it is; kBlanks: ten blanks
    // In the code a 0 hint leaves the control's current tooltip as it is rather than clearing it.
    int Hint;    // 0: none
};

// Controls whose caption and hint are one text each.
const TTextEntry kTexts[] = {
    {"pSelectDirs", TextId::kSelectDirs, 0},
    {"miFilesOpen", TextId::kFilesOpen, 0},
    {"miFilesViewStyleIcon", TextId::kFilesViewStyleIcon, 0},
    {"miFilesViewStyleList", TextId::kFilesViewStyleList, 0},
    {"miFilesViewStyleReport", TextId::kFilesViewStyleReport, 0},
    {"miFilesViewStyleSmallIcon", TextId::kFilesViewStyleSmallIcon, 0},
    {"miScanConfigDefault", TextId::kScanConfigDefault, 0},
    {"lCheckAllFilesType", TextId::kCheckAllFilesType, TextId::kCheckAllFilesTypeHint},
    {"lCheckMediaContent", TextId::kCheckMediaContent, TextId::kCheckMediaContentHint},
    {"lImages", TextId::kImageFiles, 0},
    {"lVideos", TextId::kVideoFiles, 0},
    {"lAudios", TextId::kAudioFiles, 0},
    {"lSensibility", TextId::kSensibility, TextId::kSensibilityHint},
    {"lSensibilityMax", TextId::kLevelMaximum, TextId::kSensibilityMaxHint},
    {"lSensibilityVeryHigh", kBlanks, TextId::kSensibilityHint},
    {"lSensibilityHigh", kBlanks, TextId::kSensibilityHint},
    {"lSensibilityNormal", TextId::kSensibilityNormal, TextId::kSensibilityNormalHint},
    {"lSensibilityLow", kBlanks, TextId::kSensibilityLowHint},
    {"lSensibilityVeryLow", kBlanks, TextId::kSensibilityLowHint},
    {"lSensibilityMin", TextId::kLevelMinimum, TextId::kSensibilityLowHint},
    {"bStart", TextId::kStart, TextId::kStartHint},
    {"tsFileX", TextId::kFileContent, 0},
    {"tsMedia", TextId::kFileContent, 0},
    {"tsProperties", TextId::kProperties, 0},
    {"gbSP_OptionsFileX", TextId::kSPOptionsFileX, 0},
    {"cbAllFilesCRC", TextId::kContentsIdentical, TextId::kAllFilesCRCHint},
    {"gbSP_Image", TextId::kSPImage, 0},
    {"cbImageSameProportion", TextId::kSameProportions, TextId::kImageSameProportionHint},
    {"cbImageSameDimension", TextId::kSameResolution, TextId::kImageSameDimensionHint},
    {"cbImageRotSym", TextId::kRotations, TextId::kImageRotSymHint},
    {"cbNegative", TextId::kNegatives, TextId::kNegativeHint},
    {"gbSP_Video", TextId::kSPVideo, 0},
    {"cbVideoSameDimension", TextId::kVideoSameDimensions, TextId::kVideoSameDimensionHint},
    {"gbSP_Audio", TextId::kSPAudio, 0},
    {"cbFileName", TextId::kSameName, TextId::kFileNameHint},
    {"cbFileExt", TextId::kSameExtension, TextId::kFileExtHint},
    {"cbFileDate", TextId::kSameDate, TextId::kFileDateHint},
    {"cbFileSize", TextId::kSameSize, TextId::kFileSizeHint},
    {"lScanEmptyRef", TextId::kScanEmptyRef, 0},
    {"lParamsLeft", TextId::kConfigurationTab, 0},
    {"tsParamsGeneral", TextId::kParamsGeneral, 0},
    {"tsParamsSearch", TextId::kParamsSearch, 0},
    {"tsParamsAdvanced", TextId::kParamsAdvanced, 0},
    {"tsParamsExpert", TextId::kParamsExpert, 0},
    {"bParamsDefault", TextId::kParamsDefault, TextId::kParamsDefaultHint},
    {"lLang", TextId::kLang, 0},
    {"lDateFormat", TextId::kDateFormat, 0},
    {"lThemes", TextId::kThemes, TextId::kThemesHint},
    {"cbThemes", 0, TextId::kThemesHint},
    {"cbShowHint", TextId::kShowHint, 0},
    {"cbRibbonVisible", TextId::kRibbonVisible, 0},
    {"cbShowBeginningPath", TextId::kShowBeginningPath, TextId::kShowBeginningPathHint},
    {"cbShowCodecName", TextId::kShowCodecName, TextId::kShowCodecNameHint},
    {"cbCheckNewVersion", TextId::kCheckNewVersion, TextId::kCheckNewVersionHint},
    {"miHideRibbon", TextId::kHideRibbon, 0},
    {"cbScanHiddenFolders", TextId::kScanHiddenFolders, TextId::kScanHiddenFoldersHint},
    {"cbScanHiddenFiles", TextId::kScanHiddenFiles, TextId::kScanHiddenFilesHint},
    {"cbScanEmptyFiles", TextId::kScanEmptyFiles, TextId::kScanEmptyFilesHint},
    {"cbFollowJunctionPoints", TextId::kFollowJunctionPoints, TextId::kFollowJunctionPointsHint},
    {"gbIdentifySubGroups", TextId::kIdentifySubGroups, 0},
    {"cbIdentifySubGroupsImage", TextId::kIdentifySubGroupsImage, TextId::kIdentifySubGroupsHint},
    {"cbIdentifySubGroupsVideo", TextId::kIdentifySubGroupsVideo, TextId::kIdentifySubGroupsHint},
    {"cbIdentifySubGroupsAudio", TextId::kIdentifySubGroupsAudio, TextId::kIdentifySubGroupsHint},
    {"lIdentifySubGroups", TextId::kIdentifySubGroupsNote, 0},
    {"cbIdentifySubGroupsAutoRegroup", TextId::kIdentifySubGroupsAutoRegroup,
     TextId::kIdentifySubGroupsAutoRegroupHint},
    {"gbReferentFile", TextId::kReferentFile, 0},
    {"lReferentReverse", TextId::kReferentReverse, 0},
    {"lReferentFileX", TextId::kReferentFileX, TextId::kReferentFileHint},
    {"lReferentFileImage", TextId::kReferentFileImage, TextId::kReferentFileHint},
    {"lReferentFileVideo", TextId::kReferentFileVideo, TextId::kReferentFileHint},
    {"lReferentFileAudio", TextId::kReferentFileAudio, TextId::kReferentFileHint},
    {"cbReferentFileXReverse", 0, TextId::kReferentReverseHint},
    {"cbReferentFileImageReverse", 0, TextId::kReferentReverseHint},
    {"cbReferentFileVideoReverse", 0, TextId::kReferentReverseHint},
    {"cbReferentFileAudioReverse", 0, TextId::kReferentReverseHint},
    {"bCacheErase", TextId::kCacheErase, TextId::kCacheEraseHint},
    {"lTrash", TextId::kTrash, TextId::kTrashHint},
    {"bTrashEmpty", TextId::kTrashEmpty, TextId::kTrashEmptyHint},
    {"bTrashOpenExplorer", TextId::kTrashOpenExplorer, 0},
    {"cbItinerantFileSystem", TextId::kItinerantFileSystem, TextId::kItinerantFileSystemHint},
    {"cbIgnoreReadOnly", TextId::kIgnoreReadOnly, TextId::kIgnoreReadOnlyHint},
    {"cbShowParamsExpert", TextId::kShowParamsExpert, TextId::kShowParamsExpertHint},
    {"miOpenLogs", TextId::kOpenLogs, 0},
    {"miOpenExplorerLogsDir", TextId::kOpenExplorerLogsDir, 0},
    {"cbSpeedVsRam", TextId::kSpeedVsRam, TextId::kSpeedVsRamHint},
    {"lPortableDevicesSizeFile", TextId::kPortableDevicesSizeFile, TextId::kPortableDevicesSizeFileHint},
    {"lPortableDevicesSizeFileMin", TextId::kPortableDevicesSizeFileMin, TextId::kBytes},
    {"lPortableDevicesSizeFileMax", TextId::kPortableDevicesSizeFileMax, TextId::kBytes},
    {"leCsvSeparator", TextId::kCsvSeparator, TextId::kCsvSeparatorHint},
    {"bThumbnailsErase", TextId::kThumbnailsErase, 0},
    {"bParamsDefaultLowLevel", TextId::kParamsDefaultLowLevel, TextId::kParamsDefaultLowLevelHint},
    {"cbPE_IconH265Win10", TextId::kPEIconH265Win10, 0},
    {"cbDoNotProcessExcludedItems", TextId::kDoNotProcessExcludedItems, 0},
    {"bProxy", TextId::kProxy, TextId::kProxyHint},
};

// The tab widget that shows a page, if any.
QTabWidget* tabsOf(QWidget* page) {
    // A QTabWidget page sits in the tab widget's internal QStackedWidget, whose parent is the tab
    // widget. A widget not placed that way gives null.
    QWidget* stack = page->parentWidget();
    if (!qobject_cast<QStackedWidget*>(stack)) return nullptr;
    return qobject_cast<QTabWidget*>(stack->parentWidget());
}

} // namespace

// Tests kinds in the same order as SetCaption, so both reach the same text. A labeled edit is
// caught before the button and widget tests, so its label's text is used. A tab page gives its
// tab's text; anything else gives empty.
UnicodeString CaptionOf(const QObject* o) {
    if (auto* a = qobject_cast<const QAction*>(o)) return a->text();
    if (auto* e = qobject_cast<const TLabeledEdit*>(o)) return e->EditLabel->text();
    if (auto* b = qobject_cast<const QAbstractButton*>(o)) return b->text();
    if (auto* g = qobject_cast<const QGroupBox*>(o)) return g->title();
    if (auto* l = qobject_cast<const QLabel*>(o)) return l->text();
    if (auto* w = qobject_cast<const QWidget*>(o))
        if (QTabWidget* tabs = tabsOf(const_cast<QWidget*>(w))) return tabs->tabText(tabs->indexOf(w));
    return {};
}

// An object of no listed kind, or a widget that is not a tab page, is left unchanged.
void SetCaption(QObject* o, const UnicodeString& text) {
    if (auto* a = qobject_cast<QAction*>(o))
        a->setText(text);
    else if (auto* e = qobject_cast<TLabeledEdit*>(o))
        e->EditLabel->setText(text);
    else if (auto* b = qobject_cast<QAbstractButton*>(o))
        b->setText(text);
    else if (auto* g = qobject_cast<QGroupBox*>(o))
        g->setTitle(text);
    else if (auto* l = qobject_cast<QLabel*>(o))
        l->setText(text);
    else if (auto* w = qobject_cast<QWidget*>(o))
        if (QTabWidget* tabs = tabsOf(w)) tabs->setTabText(tabs->indexOf(w), text);
}

UnicodeString HintOf(const QObject* o) {
    // An action without a tooltip of its own reports its text as tooltip, so equal texts are read
    // as no hint.
    if (auto* a = qobject_cast<const QAction*>(o))
        return a->toolTip() == a->text() ? QString() : a->toolTip();
    // For a labeled edit the hint lives on the edit, not on its label.
    if (auto* e = qobject_cast<const TLabeledEdit*>(o)) return e->Edit->toolTip();
    if (auto* w = qobject_cast<const QWidget*>(o)) return w->toolTip();
    return {};
}

// Writes to the same part HintOf reads: the edit of a labeled edit, otherwise the action or widget
// itself.
void SetHint(QObject* o, const UnicodeString& text) {
    if (auto* a = qobject_cast<QAction*>(o))
        a->setToolTip(text);
    else if (auto* e = qobject_cast<TLabeledEdit*>(o))
        e->Edit->setToolTip(text);
    else if (auto* w = qobject_cast<QWidget*>(o))
        w->setToolTip(text);
}

void TfMain::ApplyLanguageTexts() {
    // The product name serves both the window title and, further down, the About heading.
    const UnicodeString title = GetProductName();
    setWindowTitle(title + " - " + buildWord());

    // Main page tabs carry a blank on each side, the configuration tabs three and four.
    const std::pair<QWidget*, int> mainTabs[] = {{tsScanConfig, TextId::kSearchTab},
                                                 {tsScanResult, TextId::kResultsTab},
                                                 {tsParams, TextId::kConfigurationTab},
                                                 {tsAbout, TextId::kAboutTab}};
    for (auto [page, id] : mainTabs)
        SetCaption(page, " " + GetText(id) + " ");
    SetCaption(tsMode, "   " + GetText(TextId::kModeTab) + "    ");
    SetCaption(tsCriteria, "   " + GetText(TextId::kCriteriaTab) + "    ");
    // The folder tree may not exist yet. When it does, it relabels its own nodes and refreshes its
    // texts.
    if (FolderTree) {
        FolderTree->View()->RelabelTree();
        FolderTree->Tree()->UpdateTexts();
    }

    // Names that no child carries are skipped without a log. A row with both ids 0 would change
    // nothing.
    for (const TTextEntry& t : kTexts) {
        QObject* o = findChild<QObject*>(t.Name);
        if (!o) continue;
        // Example: lSensibilityHigh gets ten blanks and kSensibilityHint, while cbThemes keeps its
        // caption and gets only the hint.
        if (t.Caption == kBlanks)
            SetCaption(o, "          ");
        else if (t.Caption != 0)
            SetCaption(o, GetText(t.Caption));
        if (t.Hint != 0) SetHint(o, GetText(t.Hint));
    }
    // SetHint puts a labeled edit's hint on its edit, so the trash label gets the same hint here
    // by hand.
    lTrash->EditLabel->setToolTip(GetText(TextId::kTrashHint));
    // The file list's column headers, in order: name, size, modification date.
    lvFiles->Model()->SetHeaderTexts(GetText(TextId::kFileColumnName), GetText(TextId::kFileColumnSize),
                                     GetText(TextId::kFileColumnModified));
    // The result pages' templates, which every page copies.
    nsScan::ApplyScanPageTemplateTexts(PageTemplate);
    // Set outside the table because its hint adds the log file's name on a second line, empty when
    // Logs does not exist.
    cbActivateLogs->setText(GetText(TextId::kActivateLogs));
    cbActivateLogs->setToolTip(GetText(TextId::kActivateLogsHint) + "\r\n" +
                               (Logs ? Logs->LogFileName() : UnicodeString()));

    // Lists: the items are replaced, the selection stays.
    auto refill = [](QComboBox* list, const QStringList& items) {
        // Blocking signals keeps clear and addItems from running the list's handlers as if the
        // user had picked an item.
        const QSignalBlocker blocker(list);
        const int index = list->currentIndex();
        list->clear();
        list->addItems(items);
        // Example: index 4 survives a refill with five items; with three items the list is left
        // with no selection.
        list->setCurrentIndex(index < list->count() ? index : -1);
    };
    // The date formats come as one text, one format per CRLF-separated line, in list order.
    refill(cbDateFormat, GetText(TextId::kDateFormats).split("\r\n"));
    // The first three master-file choices are the same in every list, so indices 0 to 2 mean the
    // same across file kinds. The kind-specific choices follow them.
    const QStringList common{GetText(TextId::kMasterNone), GetText(TextId::kMasterEarliestDate),
                             GetText(TextId::kMasterSmallerSize)};
    refill(cbReferentFileX, common);
    refill(cbReferentFileImage, common + QStringList{GetText(TextId::kMasterBestQuality),
                                                     GetText(TextId::kMasterLargestResolution)});
    refill(cbReferentFileVideo,
           common + QStringList{GetText(TextId::kMasterBestQuality), GetText(TextId::kMasterHighestFrameRate),
                                GetText(TextId::kMasterLongestDuration)});
    refill(cbReferentFileAudio, common + QStringList{GetText(TextId::kMasterBestQuality),
                                                     GetText(TextId::kMasterHighestSampleRate),
                                                     GetText(TextId::kMasterLongestDuration)});

    // Hidden folders cannot be chosen while the SkipHiddenDir_F setting is nonzero.
    cbScanHiddenFolders->setEnabled(AppParams.SkipHiddenDir_F == 0);

    // About page: the version keeps its own colour under every theme.
    lAboutLeft->setText(CaptionOf(tsAbout));
    // The version label shows kProgramVersion followed by the same build word as the window title.
    lVersionAppli->setText(QString("v") + kProgramVersion + " " + " (" + buildWord() + ")");
    const QString green = "color: #35A126;";
    // A style sheet set on the label itself, so the colour does not come from the theme.
    lVersionAppli->setStyleSheet(green);
    lAboutCVN->setText(title);
    lAboutCVN->setStyleSheet(green);
    // Decoded from kSiteAddress on each pass rather than kept in plain form.
    const UnicodeString site = CharDecryptW(kSiteAddress.data());
    // The decoded address is HTML-escaped and used both as the link target and as the link text.
    llSiteURL->setText(QString("<a href=\"%1\">%1</a>").arg(site.toHtmlEscaped()));

    // Last, once the templates hold the new texts: every open result page copies them.
    for (nsScan::TScanResult* scan : Session->ScanResults)
        if (auto* page = dynamic_cast<nsScan::TScanResultPage*>(scan->GetView())) page->RefreshTexts(true);

    // Never below the design size; wider when this language's captions need it.
    if (layout()) setMinimumSize(kMainDesignSize.expandedTo(QSize(layout()->totalMinimumSize().width(), 0)));
}
