// The text pass of the main window: every caption, hint and list item from
// the current language. A pass may run any number of times; it changes no
// tick, selection or edit text the user has set.
#include "core/Charcrypt.h"
#include "core/Lang.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "ui/AppParams.h"
#include "ui/LabeledEdit.h"
#include "ui/Main.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>

namespace {

constexpr auto kSiteAddress = Charcrypt::MakeStoredText("https://corvina.invalid/", 0x37);

// What the window's caption and the version label say of the build.
UnicodeString buildWord() {
    return sizeof(void*) == 8 ? "64 bits" : "32 bits";
}

// The caption of the sensitivity steps that have no wording of their own.
constexpr int kBlanks = -1;

struct TTextEntry {
    const char* Name;
    int Caption; // 0: left as it is; kBlanks: ten blanks
    int Hint;    // 0: none
};

// Controls whose caption and hint are one text each.
const TTextEntry kTexts[] = {
    {"pSelectDirs", 10590, 0},
    {"miFilesOpen", 11015, 0},
    {"miFilesViewStyleIcon", 11016, 0},
    {"miFilesViewStyleList", 11017, 0},
    {"miFilesViewStyleReport", 11018, 0},
    {"miFilesViewStyleSmallIcon", 11019, 0},
    {"miScanConfigDefault", 10580, 0},
    {"lCheckAllFilesType", 10500, 10501},
    {"lCheckMediaContent", 10504, 10505},
    {"lImages", 10510, 0},
    {"lVideos", 10524, 0},
    {"lAudios", 10530, 0},
    {"lSensibility", 10540, 10541},
    {"lSensibilityMax", 10542, 10543},
    {"lSensibilityVeryHigh", kBlanks, 10541},
    {"lSensibilityHigh", kBlanks, 10541},
    {"lSensibilityNormal", 10548, 10549},
    {"lSensibilityLow", kBlanks, 10555},
    {"lSensibilityVeryLow", kBlanks, 10555},
    {"lSensibilityMin", 10554, 10555},
    {"bStart", 11180, 11181},
    {"tsFileX", 10508, 0},
    {"tsMedia", 10508, 0},
    {"tsProperties", 10560, 0},
    {"gbSP_OptionsFileX", 10400, 0},
    {"cbAllFilesCRC", 10502, 10503},
    {"gbSP_Image", 10520, 0},
    {"cbImageSameProportion", 10512, 10513},
    {"cbImageSameDimension", 10514, 10515},
    {"cbImageRotSym", 10516, 10517},
    {"cbNegative", 10518, 10519},
    {"gbSP_Video", 10526, 0},
    {"cbVideoSameDimension", 10528, 10529},
    {"gbSP_Audio", 10532, 0},
    {"cbFileName", 10562, 10563},
    {"cbFileExt", 10564, 10565},
    {"cbFileDate", 10566, 10567},
    {"cbFileSize", 10568, 10569},
    {"lScanEmptyRef", 11140, 0},
    {"lNbFiles2ScanRef", 11152, 11153},
    {"lDurationRef", 11156, 11157},
    {"sbStopRef", 0, 11184},
    {"sbFilterFTimageRef", 0, 11450},
    {"sbFilterFTvideoRef", 0, 11451},
    {"sbFilterFTaudioRef", 0, 11452},
    {"sbShowHideSubGroupsRef", 0, 11462},
    {"tbCellsSizeRef", 0, 11460},
    {"imLegErrorRef", 0, 11300},
    {"imLegSymbLinkRef", 0, 11302},
    {"lParamsLeft", 10002, 0},
    {"tsParamsGeneral", 10200, 0},
    {"tsParamsSearch", 10202, 0},
    {"tsParamsAdvanced", 10204, 0},
    {"tsParamsExpert", 10206, 0},
    {"bParamsDefault", 10582, 10583},
    {"lLang", 10800, 0},
    {"lDateFormat", 10860, 0},
    {"lThemes", 10810, 10811},
    {"cbThemes", 0, 10811},
    {"cbShowHint", 10874, 0},
    {"cbRibbonVisible", 10876, 0},
    {"cbShowBeginningPath", 10952, 10953},
    {"cbShowCodecName", 10954, 10955},
    {"cbCheckNewVersion", 10958, 10959},
    {"miHideRibbon", 10884, 0},
    {"cbScanHiddenFolders", 10886, 10887},
    {"cbScanHiddenFiles", 10888, 10889},
    {"cbScanEmptyFiles", 10890, 10891},
    {"cbFollowJunctionPoints", 10904, 10905},
    {"gbIdentifySubGroups", 10160, 0},
    {"cbIdentifySubGroupsImage", 10162, 10163},
    {"cbIdentifySubGroupsVideo", 10164, 10163},
    {"cbIdentifySubGroupsAudio", 10166, 10163},
    {"lIdentifySubGroups", 10168, 0},
    {"cbIdentifySubGroupsAutoRegroup", 10170, 10171},
    {"gbReferentFile", 11246, 0},
    {"lReferentReverse", 11278, 0},
    {"lReferentFileX", 11251, 11255},
    {"lReferentFileImage", 11252, 11255},
    {"lReferentFileVideo", 11253, 11255},
    {"lReferentFileAudio", 11254, 11255},
    {"cbReferentFileXReverse", 0, 11279},
    {"cbReferentFileImageReverse", 0, 11279},
    {"cbReferentFileVideoReverse", 0, 11279},
    {"cbReferentFileAudioReverse", 0, 11279},
    {"bCacheErase", 10852, 10853},
    {"lTrash", 10866, 10867},
    {"bTrashEmpty", 10896, 10897},
    {"bTrashOpenExplorer", 10868, 0},
    {"cbItinerantFileSystem", 10880, 10881},
    {"cbIgnoreReadOnly", 10906, 10907},
    {"cbShowParamsExpert", 10956, 10957},
    {"miOpenLogs", 10894, 0},
    {"miOpenExplorerLogsDir", 10895, 0},
    {"cbSpeedVsRam", 10902, 10903},
    {"lPortableDevicesSizeFile", 10600, 10601},
    {"lPortableDevicesSizeFileMin", 12200, 11040},
    {"lPortableDevicesSizeFileMax", 12202, 11040},
    {"leCsvSeparator", 10802, 10803},
    {"bThumbnailsErase", 10856, 0},
    {"bParamsDefaultLowLevel", 10584, 10585},
    {"cbPE_IconH265Win10", 12000, 0},
    {"cbDoNotProcessExcludedItems", 12002, 0},
    {"bProxy", 11850, 11851},
};

// The tab widget that shows a page, if any.
QTabWidget* tabsOf(QWidget* page) {
    QWidget* stack = page->parentWidget();
    if (!qobject_cast<QStackedWidget*>(stack)) return nullptr;
    return qobject_cast<QTabWidget*>(stack->parentWidget());
}

} // namespace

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
    if (auto* a = qobject_cast<const QAction*>(o)) return a->toolTip() == a->text() ? QString() : a->toolTip();
    if (auto* e = qobject_cast<const TLabeledEdit*>(o)) return e->Edit->toolTip();
    if (auto* w = qobject_cast<const QWidget*>(o)) return w->toolTip();
    return {};
}

void SetHint(QObject* o, const UnicodeString& text) {
    if (auto* a = qobject_cast<QAction*>(o))
        a->setToolTip(text);
    else if (auto* e = qobject_cast<TLabeledEdit*>(o))
        e->Edit->setToolTip(text);
    else if (auto* w = qobject_cast<QWidget*>(o))
        w->setToolTip(text);
}

void TfMain::ApplyLanguageTexts() {
    const UnicodeString title = GetProductName();
    setWindowTitle(title + " - " + buildWord());

    // Main page tabs carry a blank on each side, the configuration tabs three and four.
    const std::pair<QWidget*, int> mainTabs[] = {
        {tsScanConfig, 10000}, {tsScanResult, 10001}, {tsParams, 10002}, {tsAbout, 10013}};
    for (auto [page, id] : mainTabs)
        SetCaption(page, " " + GetText(id) + " ");
    SetCaption(tsMode, "   " + GetText(10506) + "    ");
    SetCaption(tsCriteria, "   " + GetText(10507) + "    ");
    // The folder tree renames its fixed nodes and menus here once the window holds it.

    for (const TTextEntry& t : kTexts) {
        QObject* o = findChild<QObject*>(t.Name);
        if (!o) continue;
        if (t.Caption == kBlanks)
            SetCaption(o, "          ");
        else if (t.Caption != 0)
            SetCaption(o, GetText(t.Caption));
        if (t.Hint != 0) SetHint(o, GetText(t.Hint));
    }
    lTrash->EditLabel->setToolTip(GetText(10867));
    lvFiles->headerItem()->setText(0, GetText(11010));
    lvFiles->headerItem()->setText(1, GetText(11011));
    lvFiles->headerItem()->setText(2, GetText(11012));
    lNbGroupsDuplRef->setText(GetText(11154) + " 0");
    lNbGroupsDuplRef->setToolTip(GetText(11155));
    lNbFilesDuplRef->setText(GetText(11158) + " 0");
    lNbFilesDuplRef->setToolTip(GetText(11159));
    lVolumeDuplRef->setText(GetText(11160) + " 0 k" + GetText(11040).left(1));
    lVolumeDuplRef->setToolTip(GetText(11161));
    sbPauseRef->setToolTip(GetText(11182) + " / " + GetText(11186));
    cbActivateLogs->setText(GetText(10892));
    cbActivateLogs->setToolTip(GetText(10893) + "\r\n" + (Logs ? Logs->LogFileName() : UnicodeString()));

    // Lists: the items are replaced, the selection stays.
    auto refill = [](QComboBox* list, const QStringList& items) {
        const int index = list->currentIndex();
        list->clear();
        list->addItems(items);
        list->setCurrentIndex(index < list->count() ? index : -1);
    };
    refill(cbDateFormat, GetText(10862).split("\r\n"));
    const QStringList common{GetText(11256), GetText(11258), GetText(11261)};
    refill(cbReferentFileX, common);
    refill(cbReferentFileImage, common + QStringList{GetText(11257), GetText(11262)});
    refill(cbReferentFileVideo, common + QStringList{GetText(11257), GetText(11264), GetText(11268)});
    refill(cbReferentFileAudio, common + QStringList{GetText(11257), GetText(11266), GetText(11268)});

    cbScanHiddenFolders->setEnabled(AppParams.SkipHiddenDir_F == 0);

    // About page: the version keeps its own colour under every theme.
    lAboutLeft->setText(CaptionOf(tsAbout));
    lVersionAppli->setText(QString("v") + kProgramVersion + " " + " (" + buildWord() + ")");
    const QString green = "color: #35A126;";
    lVersionAppli->setStyleSheet(green);
    lAboutCVN->setText(title);
    lAboutCVN->setStyleSheet(green);
    const UnicodeString site = CharDecryptW(kSiteAddress.data());
    llSiteURL->setText(QString("<a href=\"%1\">%1</a>").arg(site.toHtmlEscaped()));
    // The open result tabs copy the template texts here once the window holds them.
}
