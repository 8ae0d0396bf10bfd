// The main window's themes: the list of the Parameters page, the load of the
// chosen theme into ThemeData and the window's pictures, and its application
// to the window's colours.
#include "core/ExceptionEx.h"
#include "core/Lang.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/gui/Controls.h"
#include "ui/AppParams.h"
#include "ui/Corvina.h"
#include "ui/Main.h"
#include "ui/ScanTabs.h"
#include "ui/themes/ThemeData.h"
#include "ui/themes/ThemeList.h"
#include "ui/themes/ThemePictures.h"
#include "ui/themes/ThemeWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QToolButton>

UnicodeString TfMain::ThemesRoot;

namespace {

// The mode pictures of the design, until a theme gives its own: the style's radio mark.
QPixmap modePicture(const QWidget* w, bool checked) {
    QPixmap pixmap(20, 20);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QStyleOptionButton option;
    option.initFrom(w);
    option.rect = QRect(2, 2, 16, 16);
    option.state = QStyle::State_Enabled | (checked ? QStyle::State_On : QStyle::State_Off);
    w->style()->drawPrimitive(QStyle::PE_IndicatorRadioButton, &option, &painter, w);
    return pixmap;
}

} // namespace

UnicodeString TfMain::ThemesFolderPath() const {
    return ThemesRoot.isEmpty() ? ThemesFolder() : ThemesRoot;
}

void TfMain::FillThemesList() {
    const QStringList names = ThemeFolderNames(ThemesFolderPath());
    cbThemes->addItems(names);
    cbThemes->setCurrentIndex(ThemeIndexOf(names, AppParams.Theme));
}

void TfMain::AddPngToImageList(TImageList& list, const UnicodeString& fileName) {
    ::AddPngToImageList(list, fileName);
}

void TfMain::UpdateModeImages(bool identicalFiles) {
    const UnicodeString folder = ThemeFolderOf(ThemesFolderPath(), cbThemes->currentText());
    imCheckAllFilesType->setProperty("Tag", identicalFiles ? 1 : 0);
    imCheckMediaContent->setProperty("Tag", identicalFiles ? 0 : 1);
    if (imCheckAllFilesType->pixmap().isNull() && imCheckMediaContent->pixmap().isNull()) {
        imCheckAllFilesType->setPixmap(modePicture(this, identicalFiles));
        imCheckMediaContent->setPixmap(modePicture(this, !identicalFiles));
    }
    // A picture that cannot be read keeps the one it had; the second is then not tried.
    if (folder.isEmpty()) return;
    const UnicodeString common = folder + "/Common/";
    const QImage first =
        ReadThemeImage(common + (identicalFiles ? "ModeChecked.png" : "ModeUnchecked.png"), "png");
    if (first.isNull()) return;
    imCheckAllFilesType->setPixmap(QPixmap::fromImage(first));
    const QImage second =
        ReadThemeImage(common + (identicalFiles ? "ModeUnchecked.png" : "ModeChecked.png"), "png");
    if (!second.isNull()) imCheckMediaContent->setPixmap(QPixmap::fromImage(second));
}

void TfMain::LoadTheme(const UnicodeString& themeName) {
    const UnicodeString folder = ThemeFolderOf(ThemesFolderPath(), themeName);
    if (folder.isEmpty() && Logs)
        Logs->Log("Main", 1201, "LoadTheme", "Theme name outside the themes folder", llWarning, themeName, -1,
                  false);
    // Built aside, so that a failure leaves the theme in use whole.
    TThemeData data = ThemeData;
    // No theme installed at all: the desktop's colours, and nothing to warn about.
    const bool warn = !themeName.isEmpty();
    LoadThemeColours(folder.isEmpty() ? UnicodeString() : folder + "/Theme.ini", data, warn);
    const nsScan::TScanPageTemplate& r = PageTemplate;
    TThemeTargets targets{imgRibbon,
                          imFond,
                          imScanConfig,
                          r.imLeftRef,
                          imScanResultLeft,
                          imParamsLeft,
                          ImAboutLeft,
                          sbImages,
                          sbVideos,
                          sbAudios,
                          r.sbPauseRef,
                          r.sbStopRef,
                          r.sbFilterFTimageRef,
                          r.sbFilterFTvideoRef,
                          r.sbFilterFTaudioRef,
                          r.sbShowHideSubGroupsRef,
                          r.imProgressRef,
                          r.imLegErrorRef,
                          r.imLegSymbLinkRef,
                          r.imLegCriteriaRef,
                          r.imLegPathsRef,
                          {},
                          {}};
    targets.UpdateModeImages = [this] {
        UpdateModeImages(imCheckAllFilesType->property("Tag").toInt() != 0);
    };
    targets.RefreshSlider = [this] {
        // The slider's look is made again, as the theme's panels behind it changed.
        tbSensibility->style()->unpolish(tbSensibility);
        tbSensibility->style()->polish(tbSensibility);
        tbSensibility->update();
    };
    LoadThemePictures(folder, data, targets, warn);
    ThemeData = std::move(data);
}

void TfMain::ApplyTheme() {
    LoadTheme(cbThemes->currentText());
    const TThemeData& t = ThemeData;
    for (QWidget* w : {lCheckAllFilesType, lCheckMediaContent})
        SetFontColor(w, t.ColorModeFont);
    SetFontColor(pSelectDirs, t.ColorSelectDirsFont);
    SetBackColor(pSelectDirs, t.ColorSelectDirsBack);
    if (auto* split = findChild<QSplitter*>("spDirsFiles")) {
        // The splitter's handle is sSelectDirs.
        QPalette palette = split->palette();
        palette.setColor(QPalette::Window, t.ColorSelectDirsBack.toQColor());
        split->handle(1)->setPalette(palette);
        split->handle(1)->setAutoFillBackground(true);
    }
    for (QWidget* w : {lImages, lVideos, lAudios})
        SetFontColor(w, t.ColorGroopPoolFont);
    SetFontColor(lSensibility, t.ColorSensibilityFont);
    for (QWidget* w : {lSensibilityMax, lSensibilityNormal, lSensibilityMin})
        SetFontColor(w, t.ColorSensibilityLevelsFont);
    const nsScan::TScanPageTemplate& r = PageTemplate;
    const std::initializer_list<QWidget*> stats = {r.lNbFiles2ScanRef, r.lNbGroupsDuplRef, r.lNbFilesDuplRef,
                                                   r.lVolumeDuplRef, r.lDurationRef};
    for (QWidget* w : stats)
        SetFontColor(w, t.ColorStatsFont);
    SetFontColor(r.lProgressRef, t.ColorProgressBarFont);
    SetBackColor(r.pProgressRef, t.ColorProgressBarBack);
    for (QWidget* w : stats)
        SetBackColor(w, t.ColorStatsBack);
    for (QWidget* w : {lScanEmptyRef, lParamsLeft, lAboutLeft})
        SetFontColor(w, t.ColorTabTitle2Font);
    // The criteria pages are their own panels here.
    for (QWidget* w : {tsFileX, tsMedia, tsProperties})
        SetBackColor(w, t.ColorPanelRightBack);
    bStartImages->SetImages(&ThemeData.ilStart);
    ScanTabs->ApplyTheme(ThemeData);
    pcMain->update();
    pcSelectParams->setIconSize(QSize(t.ilMainTabs.Width, t.ilMainTabs.Height));
    for (int i = 0; i < pcSelectParams->count(); ++i) {
        const int index = 5 + i;
        pcSelectParams->setTabIcon(i, index < t.ilMainTabs.Count() ? QIcon(t.ilMainTabs.Images[index])
                                                                   : QIcon());
    }
    tbSensibility->setMaximum(6);
    SetBackColor(pRibbon, t.ColorRibbonBack);
    SetBackColor(tsScanRef, t.ColorPanelLeftBack); // the template's left panel
    // The right-hand panels of the pages are the pages themselves; their left panels sit on top.
    for (QWidget* w : {tsParams, tsAbout})
        SetBackColor(w, t.ColorPanelRightBack);
    for (QWidget* w : {pScanConfigLeft, pScanEmptyLeft, pParamsLeft, pAboutLeft})
        SetBackColor(w, t.ColorPanelLeftBack);
    HintsShown = cbShowHint->isChecked();
    for (QWidget* w : {tsScanResult, tsParamsGeneral, tsParamsSearch, tsParamsAdvanced})
        SetBackColor(w, t.ColorPanelRightBack);
}

// The theme list and the reload button apply a theme; a failure keeps the theme in use.
void TfMain::cbThemesChange() {
    try {
        ApplyTheme();
    } catch (const ExceptionEx& e) {
        if (Logs) Logs->LogExceptionEx(e, false);
        ShowExceptionEx(e);
    } catch (const std::exception& e) {
        const ExceptionEx wrapped("Main", 1202, "cbThemesChange", QString::fromLocal8Bit(e.what()), llError,
                                  "", -1);
        if (Logs) Logs->LogExceptionEx(wrapped, false);
        ShowExceptionEx(wrapped);
    }
}

void TfMain::bReloadThemeClick() {
    cbThemesChange();
}
