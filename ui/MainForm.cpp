// The controls of the main window, as its design holds them: captions hold
// the control's name until the text pass gives them their wording, the lists
// hold their final number of placeholder items, every check box is unticked.
#include "core/Libspec.h"
#include "grid/ScanPageTemplate.h"
#include "ui/LabeledEdit.h"
#include "ui/Main.h"
#include "ui/ScanTabs.h"
#include "ui/themes/MainTabs.h"
#include "ui/themes/ThemeWidgets.h"

#include "sources/FileList.h"
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QSplitter>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Creates a T whose Qt parent deletes it along with itself, and stamps the given name as its
// objectName. Every helper below builds on this, so each control can be looked up by that name.
template <class T> T* named(QWidget* parent, const char* name) {
    auto* w = new T(parent);
    w->setObjectName(name);
    return w;
}

// The visible text is the name itself, so label(p, "lImages") shows "lImages" until the wording
// pass replaces it.
QLabel* label(QWidget* parent, const char* name) {
    auto* l = named<QLabel>(parent, name);
    l->setText(name);
    return l;
}

// A new QCheckBox starts unchecked. Only its text is set here, to the name, so no handler sees a
// tick before the settings load.
QCheckBox* checkBox(QWidget* parent, const char* name) {
    auto* c = named<QCheckBox>(parent, name);
    c->setText(name);
    return c;
}

// The button's text is its name, like a label's.
QPushButton* button(QWidget* parent, const char* name) {
    auto* b = named<QPushButton>(parent, name);
    b->setText(name);
    return b;
}

// Tool buttons get no text. The media buttons are made checkable so that their checked state holds
// the user's choice, and the style sheet below paints that state.
QToolButton* toolButton(QWidget* parent, const char* name, bool checkable) {
    auto* b = named<QToolButton>(parent, name);
    b->setCheckable(checkable);
    return b;
}

// Fills the list with placeholders made of the name plus an index. For example, comboBox(p,
// "cbDateFormat", 3) gives "cbDateFormat0", "cbDateFormat1" and "cbDateFormat2". A count of 0
// leaves the list empty.
QComboBox* comboBox(QWidget* parent, const char* name, int items) {
    auto* c = named<QComboBox>(parent, name);
    for (int i = 0; i < items; ++i)
        c->addItem(QString(name) + QString::number(i));
    // An index of -1 leaves no item selected, so the combo shows nothing until code picks an
    // index.
    c->setCurrentIndex(-1);
    return c;
}

// The page is made without a parent. addTab reparents it to the tab widget, which then owns it and
// shows the name as the tab's caption. The order of the calls gives the tab indices.
QWidget* page(QTabWidget* tabs, const char* name) {
    auto* w = new QWidget;
    w->setObjectName(name);
    tabs->addTab(w, name);
    return w;
}

// The group's frame title is its name until the wording pass.
QGroupBox* groupBox(QWidget* parent, const char* name) {
    auto* g = named<QGroupBox>(parent, name);
    g->setTitle(name);
    return g;
}

// addAction makes an action that the menu owns, with the name as its text. The objectName is set
// as well, so the action can be found by name like the widgets.
QAction* action(QMenu* menu, const char* name) {
    QAction* a = menu->addAction(name);
    a->setObjectName(name);
    return a;
}

// The menu is a child of owner and is freed with it. It shows only through popupOn or an explicit
// popup.
QMenu* menu(QWidget* owner, const char* name) {
    auto* m = new QMenu(owner);
    m->setObjectName(name);
    return m;
}

// With CustomContextMenu the widget emits customContextMenuRequested with a point in its own
// coordinates. QMenu::popup needs screen coordinates, hence mapToGlobal. The connection's context
// is the menu, so the connection ends when the menu is deleted.
void popupOn(QWidget* w, QMenu* m) {
    w->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(w, &QWidget::customContextMenuRequested, m,
                     [w, m](const QPoint& at) { m->popup(w->mapToGlobal(at)); });
}

// A page's left panel: 140 pixels wide at least, wider when its title needs it.
QVBoxLayout* leftPanelLayout(QWidget* panel) {
    // On a vertical box layout, addStrut sets a minimum width for the layout's contents. The
    // margins are subtracted so the panel itself comes to 140. For example, with margins of 9 and
    // 9 the strut is 122, and 122 + 18 = 140.
    auto* layout = new QVBoxLayout(panel);
    const QMargins m = layout->contentsMargins();
    layout->addStrut(140 - m.left() - m.right());
    return layout;
}

} // namespace

// Builds the whole widget tree and stores each control in its member. Every widget ends up
// parented under the central widget and every menu under the window, so the window's destruction
// frees them all.
void TfMain::BuildForm() {
    setObjectName("fMain");
    auto* central = new QWidget(this);
    central->setObjectName("pMain");
    auto* mainLayout = new QVBoxLayout(central);
    mainLayout->setContentsMargins(4, 4, 4, 4);
    setCentralWidget(central);

    // The ribbon: hidden in the design; its check box shows it.
    pRibbon = named<QWidget>(central, "pRibbon");
    // The ribbon keeps a fixed 36-pixel height whatever its contents.
    pRibbon->setFixedHeight(36);
    pRibbon->setVisible(false);
    // Until a theme gives the ribbon its picture: the product's name on the highlight colour.
    pRibbon->setAutoFillBackground(true);
    // Auto-fill makes the widget paint its own background, using the palette's Highlight colour as
    // chosen here. Without auto-fill the role would have no visible effect.
    pRibbon->setBackgroundRole(QPalette::Highlight);
    auto* ribbonTitle = named<QLabel>(pRibbon, "lRibbonTitle");
    // The title uses HighlightedText, the palette's matching text colour for a Highlight
    // background.
    ribbonTitle->setForegroundRole(QPalette::HighlightedText);
    QFont ribbonFont = ribbonTitle->font();
    ribbonFont.setBold(true);
    // Scales the default size by 1.4; for example, a 9-point font becomes 12.6 points.
    ribbonFont.setPointSizeF(ribbonFont.pointSizeF() * 1.4);
    ribbonTitle->setFont(ribbonFont);
    ribbonTitle->setText(GetProductName());
    // The backdrop is a child of the ribbon, while the ribbon's layout holds only the title label.
    imgRibbon = new TBackdrop(pRibbon);
    imgRibbon->setObjectName("imgRibbon");
    (new QHBoxLayout(pRibbon))->addWidget(ribbonTitle);
    pmRibbon = menu(this, "pmRibbon");
    miHideRibbon = action(pmRibbon, "miHideRibbon");
    // A right-click on the ribbon offers its menu, which holds miHideRibbon.
    popupOn(pRibbon, pmRibbon);
    mainLayout->addWidget(pRibbon);

    // TThemeTabWidget is stored in a QTabWidget pointer, so the rest of the window handles it as a
    // plain tab widget.
    pcMain = named<TThemeTabWidget>(central, "pcMain");
    mainLayout->addWidget(pcMain);
    // The order of the page calls gives the tab indices: configuration 0, results 1, parameters 2,
    // about 3, debug 4.
    tsScanConfig = page(pcMain, "tsScanConfig");
    tsScanResult = page(pcMain, "tsScanResult");
    tsParams = page(pcMain, "tsParams");
    tsAbout = page(pcMain, "tsAbout");
    tsDebug = page(pcMain, "tsDebug");

    // --- Scan configuration page -------------------------------------------
    auto* configLayout = new QHBoxLayout(tsScanConfig);
    pScanConfigLeft = named<QWidget>(tsScanConfig, "pScanConfigLeft");
    // The design width at least; wider when a caption of the panel needs it.
    pScanConfigLeft->setMinimumWidth(330);
    configLayout->addWidget(pScanConfigLeft);
    imScanConfig = new TBackdrop(pScanConfigLeft);
    imScanConfig->setObjectName("imScanConfig");
    // Zero margins let the tab widget cover the whole left panel.
    auto* leftLayout = new QVBoxLayout(pScanConfigLeft);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    pcSelectParams = named<QTabWidget>(pScanConfigLeft, "pcSelectParams");
    leftLayout->addWidget(pcSelectParams);
    tsMode = page(pcSelectParams, "tsMode");
    tsCriteria = page(pcSelectParams, "tsCriteria");
    // The window owns this menu. It is attached to the mode picture and to each of the three
    // criteria pages, so a right-click on any of them offers the reset.
    pmSelectParams = menu(this, "pmSelectParams");
    miScanConfigDefault = action(pmSelectParams, "miScanConfigDefault");

    auto* modeOuter = new QVBoxLayout(tsMode);
    modeOuter->setContentsMargins(0, 0, 0, 0);
    // A TPictureLabel stored as a QLabel. The grid below is laid on it, so the mode controls sit
    // on top of its picture.
    imFond = new TPictureLabel(tsMode);
    imFond->setObjectName("imFond");
    modeOuter->addWidget(imFond);
    popupOn(imFond, pmSelectParams);
    auto* mode = new QGridLayout(imFond);
    imCheckAllFilesType = named<QLabel>(imFond, "imCheckAllFilesType");
    imCheckMediaContent = named<QLabel>(imFond, "imCheckMediaContent");
    lCheckAllFilesType = label(imFond, "lCheckAllFilesType");
    lCheckMediaContent = label(imFond, "lCheckMediaContent");
    // Column 0 holds the mode images, and each mode label spans columns 1 and 2.
    mode->addWidget(imCheckAllFilesType, 0, 0);
    mode->addWidget(lCheckAllFilesType, 0, 1, 1, 2);
    mode->addWidget(imCheckMediaContent, 1, 0);
    mode->addWidget(lCheckMediaContent, 1, 1, 1, 2);
    sbImages = toolButton(imFond, "sbImages", true);
    sbVideos = toolButton(imFond, "sbVideos", true);
    sbAudios = toolButton(imFond, "sbAudios", true);
    lImages = label(imFond, "lImages");
    lVideos = label(imFond, "lVideos");
    lAudios = label(imFond, "lAudios");
    // Rows 0 and 1 hold the two modes. The loop fills rows 2 to 4 with a media button in column 1
    // and its label in column 2, leaving row at 5.
    int row = 2;
    for (auto [b, l] : {std::pair{sbImages, lImages}, {sbVideos, lVideos}, {sbAudios, lAudios}}) {
        mode->addWidget(b, row, 1);
        mode->addWidget(l, row++, 2);
    }
    lSensibility = label(imFond, "lSensibility");
    // The sensitivity title takes row 5 across all three columns; row then moves to 6.
    mode->addWidget(lSensibility, row++, 0, 1, 3);
    tbSensibility = named<QSlider>(imFond, "tbSensibility");
    tbSensibility->setOrientation(Qt::Vertical);
    // Seven positions, 0 to 6, one per label placed below. A vertical slider has its minimum at
    // the bottom by default. The inverted appearance puts 0 at the top, next to lSensibilityMax,
    // and 6 at the bottom, next to lSensibilityMin.
    tbSensibility->setRange(0, 6);
    tbSensibility->setInvertedAppearance(true);
    tbSensibility->setTickPosition(QSlider::TicksLeft);
    // With a page step of 1, Page Up/Down and clicks in the groove move one position at a time,
    // not several.
    tbSensibility->setPageStep(1);
    // The slider spans rows 6 to 12, the same seven rows that the loop below gives the labels.
    mode->addWidget(tbSensibility, row, 1, 7, 1);
    lSensibilityMax = label(imFond, "lSensibilityMax");
    lSensibilityVeryHigh = label(imFond, "lSensibilityVeryHigh");
    lSensibilityHigh = label(imFond, "lSensibilityHigh");
    lSensibilityNormal = label(imFond, "lSensibilityNormal");
    lSensibilityLow = label(imFond, "lSensibilityLow");
    lSensibilityVeryLow = label(imFond, "lSensibilityVeryLow");
    lSensibilityMin = label(imFond, "lSensibilityMin");
    // The labels fill rows 6 to 12 from the Max label down to the Min label, leaving row at 13.
    for (QLabel* l : {lSensibilityMax, lSensibilityVeryHigh, lSensibilityHigh, lSensibilityNormal,
                      lSensibilityLow, lSensibilityVeryLow, lSensibilityMin})
        mode->addWidget(l, row++, 2);
    // Start takes row 13 across all columns, at least 40 pixels high.
    bStart = button(imFond, "bStart");
    bStart->setMinimumHeight(40);
    mode->addWidget(bStart, row, 0, 1, 3);
    bReloadTheme = button(imFond, "bReloadTheme");
    // The text set by button() is replaced here with a short caption, and the button starts
    // hidden.
    bReloadTheme->setText("R.T.");
    bReloadTheme->setVisible(false);
    // Row 14 and column 2 soak up the spare space, so the controls stay packed at the top left of
    // the picture.
    mode->setRowStretch(row + 1, 1);
    mode->setColumnStretch(2, 1);
    // A chosen media type reads as pressed until a theme gives the buttons their pictures.
    for (QToolButton* b : {sbImages, sbVideos, sbAudios})
        b->setStyleSheet("QToolButton:checked { background: palette(highlight); }");

    auto* criteriaLayout = new QVBoxLayout(tsCriteria);
    pcCriteria = named<QTabWidget>(tsCriteria, "pcCriteria");
    criteriaLayout->addWidget(pcCriteria);
    tsFileX = page(pcCriteria, "tsFileX");
    tsMedia = page(pcCriteria, "tsMedia");
    tsProperties = page(pcCriteria, "tsProperties");
    // The criteria pages share the configuration menu with the mode picture.
    for (QWidget* w : {tsFileX, tsMedia, tsProperties})
        popupOn(w, pmSelectParams);
    auto* fileX = new QVBoxLayout(tsFileX);
    gbSP_OptionsFileX = groupBox(tsFileX, "gbSP_OptionsFileX");
    fileX->addWidget(gbSP_OptionsFileX);
    fileX->addStretch();
    cbAllFilesCRC = checkBox(gbSP_OptionsFileX, "cbAllFilesCRC");
    (new QVBoxLayout(gbSP_OptionsFileX))->addWidget(cbAllFilesCRC);
    auto* media = new QVBoxLayout(tsMedia);
    gbSP_Image = groupBox(tsMedia, "gbSP_Image");
    cbImageSameProportion = checkBox(gbSP_Image, "cbImageSameProportion");
    cbImageSameDimension = checkBox(gbSP_Image, "cbImageSameDimension");
    cbImageRotSym = checkBox(gbSP_Image, "cbImageRotSym");
    cbNegative = checkBox(gbSP_Image, "cbNegative");
    auto* image = new QVBoxLayout(gbSP_Image);
    for (QCheckBox* c : {cbImageSameProportion, cbImageSameDimension, cbImageRotSym, cbNegative})
        image->addWidget(c);
    gbSP_Video = groupBox(tsMedia, "gbSP_Video");
    cbVideoSameDimension = checkBox(gbSP_Video, "cbVideoSameDimension");
    (new QVBoxLayout(gbSP_Video))->addWidget(cbVideoSameDimension);
    gbSP_Audio = groupBox(tsMedia, "gbSP_Audio");
    new QVBoxLayout(gbSP_Audio);
    media->addWidget(gbSP_Image);
    media->addWidget(gbSP_Video);
    media->addWidget(gbSP_Audio);
    media->addStretch();
    auto* properties = new QVBoxLayout(tsProperties);
    cbFileName = checkBox(tsProperties, "cbFileName");
    cbFileExt = checkBox(tsProperties, "cbFileExt");
    cbFileDate = checkBox(tsProperties, "cbFileDate");
    cbFileSize = checkBox(tsProperties, "cbFileSize");
    for (QCheckBox* c : {cbFileName, cbFileExt, cbFileDate, cbFileSize})
        properties->addWidget(c);
    properties->addStretch();

    // Stretch 1 gives this column all the width beyond the left panel's minimum.
    auto* right = new QVBoxLayout;
    configLayout->addLayout(right, 1);
    pSelectDirs = label(tsScanConfig, "pSelectDirs");
    pSelectDirs->setMargin(4);
    right->addWidget(pSelectDirs);
    // The splitter lets the user trade height between the folder box and the file list. The
    // objectName is set by hand because the splitter is not made through named().
    auto* split = new QSplitter(Qt::Vertical, tsScanConfig);
    split->setObjectName("spDirsFiles");
    right->addWidget(split, 1);
    // The folder tree paints itself in this box.
    sbDirs = named<QAbstractScrollArea>(split, "sbDirs");
    lvFiles = named<TFileListView>(split, "lvFiles");
    split->addWidget(sbDirs);
    split->addWidget(lvFiles);
    // Factors 3 and 2 split the splitter's spare height about 60/40 between the folder box and the
    // file list.
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    pmFiles = menu(this, "pmFiles");
    miFilesOpen = action(pmFiles, "miFilesOpen");
    pmFiles->addSeparator();
    miFilesViewStyleIcon = action(pmFiles, "miFilesViewStyleIcon");
    miFilesViewStyleList = action(pmFiles, "miFilesViewStyleList");
    miFilesViewStyleReport = action(pmFiles, "miFilesViewStyleReport");
    miFilesViewStyleSmallIcon = action(pmFiles, "miFilesViewStyleSmallIcon");
    miFilesViewStyleSmallIcon->setVisible(false); // never shown
    // The file list's right-click menu holds Open and the view-style actions.
    popupOn(lvFiles, pmFiles);

    // --- Results page ------------------------------------------------------
    auto* results = new QVBoxLayout(tsScanResult);
    // In the design only this panel shows, since pcScanResults starts hidden. Both have stretch 1,
    // so whichever is visible fills the page.
    pScanEmptyLeft = named<QWidget>(tsScanResult, "pScanEmptyLeft");
    imScanResultLeft = new TBackdrop(pScanEmptyLeft);
    imScanResultLeft->setObjectName("imScanResultLeft");
    lScanEmptyRef = label(pScanEmptyLeft, "lScanEmptyRef");
    lScanEmptyRef->setAlignment(Qt::AlignCenter);
    (new QVBoxLayout(pScanEmptyLeft))->addWidget(lScanEmptyRef);
    results->addWidget(pScanEmptyLeft, 1);
    // The same object is kept twice: as ScanTabs, for its own methods, and as pcScanResults, a
    // plain QWidget pointer under the design name.
    ScanTabs = new TScanTabs(tsScanResult);
    ScanTabs->setObjectName("pcScanResults");
    pcScanResults = ScanTabs;
    pcScanResults->setVisible(false);
    results->addWidget(pcScanResults, 1);
    // The template tab, hidden: every result tab clones its controls, their places and texts.
    tsScanRef = ScanTabs->TemplatePage();
    tsScanRef->setObjectName("tsScanRef");
    tsScanRef->setVisible(false);
    // The template is built from the page only after the page has its name and is hidden.
    PageTemplate = nsScan::BuildScanPageTemplate(tsScanRef);

    // --- Parameters page ---------------------------------------------------
    auto* params = new QHBoxLayout(tsParams);
    pParamsLeft = named<QWidget>(tsParams, "pParamsLeft");
    imParamsLeft = new TBackdrop(pParamsLeft);
    imParamsLeft->setObjectName("imParamsLeft");
    lParamsLeft = label(pParamsLeft, "lParamsLeft");
    lParamsLeft->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // Scales the title by 1.6; for example, 9 points becomes 14.4. The same font is reused for the
    // About page's title, so both left titles match.
    QFont titleFont = lParamsLeft->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    lParamsLeft->setFont(titleFont);
    // The title sits in a left panel at least 140 pixels wide.
    leftPanelLayout(pParamsLeft)->addWidget(lParamsLeft);
    params->addWidget(pParamsLeft);
    auto* paramsRight = new QVBoxLayout;
    params->addLayout(paramsRight, 1);
    pcParams = named<QTabWidget>(tsParams, "pcParams");
    paramsRight->addWidget(pcParams, 1);
    bParamsDefault = button(tsParams, "bParamsDefault");
    // The reset button keeps its natural size at the right, under the tabs.
    paramsRight->addWidget(bParamsDefault, 0, Qt::AlignRight);
    tsParamsGeneral = page(pcParams, "tsParamsGeneral");
    tsParamsSearch = page(pcParams, "tsParamsSearch");
    tsParamsAdvanced = page(pcParams, "tsParamsAdvanced");
    tsParamsExpert = page(pcParams, "tsParamsExpert");

    auto* general = new QGridLayout(tsParamsGeneral);
    lLang = label(tsParamsGeneral, "lLang");
    // The language and theme lists start empty, unlike the date format list, which gets three
    // placeholders.
    cbLang = named<QComboBox>(tsParamsGeneral, "cbLang");
    lDateFormat = label(tsParamsGeneral, "lDateFormat");
    cbDateFormat = comboBox(tsParamsGeneral, "cbDateFormat", 3);
    lThemes = label(tsParamsGeneral, "lThemes");
    cbThemes = named<QComboBox>(tsParamsGeneral, "cbThemes");
    // The three label/combo pairs take rows 0 to 2. The five check boxes then take rows 3 to 7,
    // and row 8 takes the spare height.
    row = 0;
    for (auto [l, c] : {std::pair{lLang, cbLang}, {lDateFormat, cbDateFormat}, {lThemes, cbThemes}}) {
        general->addWidget(l, row, 0);
        general->addWidget(c, row++, 1);
    }
    cbShowHint = checkBox(tsParamsGeneral, "cbShowHint");
    cbRibbonVisible = checkBox(tsParamsGeneral, "cbRibbonVisible");
    cbShowBeginningPath = checkBox(tsParamsGeneral, "cbShowBeginningPath");
    cbShowCodecName = checkBox(tsParamsGeneral, "cbShowCodecName");
    cbCheckNewVersion = checkBox(tsParamsGeneral, "cbCheckNewVersion");
    for (QCheckBox* c :
         {cbShowHint, cbRibbonVisible, cbShowBeginningPath, cbShowCodecName, cbCheckNewVersion})
        general->addWidget(c, row++, 0, 1, 2);
    general->setRowStretch(row, 1);
    // Nothing is placed in column 2, so the empty column takes the spare width and columns 0 and 1
    // stay at their natural size.
    general->setColumnStretch(2, 1);

    auto* search = new QVBoxLayout(tsParamsSearch);
    cbScanHiddenFolders = checkBox(tsParamsSearch, "cbScanHiddenFolders");
    cbScanHiddenFiles = checkBox(tsParamsSearch, "cbScanHiddenFiles");
    cbScanEmptyFiles = checkBox(tsParamsSearch, "cbScanEmptyFiles");
    cbFollowJunctionPoints = checkBox(tsParamsSearch, "cbFollowJunctionPoints");
    for (QCheckBox* c : {cbScanHiddenFolders, cbScanHiddenFiles, cbScanEmptyFiles, cbFollowJunctionPoints})
        search->addWidget(c);
    gbIdentifySubGroups = groupBox(tsParamsSearch, "gbIdentifySubGroups");
    search->addWidget(gbIdentifySubGroups);
    auto* sub = new QVBoxLayout(gbIdentifySubGroups);
    cbIdentifySubGroupsImage = checkBox(gbIdentifySubGroups, "cbIdentifySubGroupsImage");
    cbIdentifySubGroupsVideo = checkBox(gbIdentifySubGroups, "cbIdentifySubGroupsVideo");
    cbIdentifySubGroupsAudio = checkBox(gbIdentifySubGroups, "cbIdentifySubGroupsAudio");
    lIdentifySubGroups = label(gbIdentifySubGroups, "lIdentifySubGroups");
    cbIdentifySubGroupsAutoRegroup = checkBox(gbIdentifySubGroups, "cbIdentifySubGroupsAutoRegroup");
    // The list mixes check boxes and a label, so it is typed explicitly as QWidget*; a plain
    // braced list of mixed pointer types would not deduce.
    for (QWidget* w : std::initializer_list<QWidget*>{cbIdentifySubGroupsImage, cbIdentifySubGroupsVideo,
                                                      cbIdentifySubGroupsAudio, lIdentifySubGroups,
                                                      cbIdentifySubGroupsAutoRegroup})
        sub->addWidget(w);
    gbReferentFile = groupBox(tsParamsSearch, "gbReferentFile");
    search->addWidget(gbReferentFile);
    search->addStretch();
    auto* referent = new QGridLayout(gbReferentFile);
    lReferentReverse = label(gbReferentFile, "lReferentReverse");
    referent->addWidget(lReferentReverse, 0, 2);
    lReferentFileX = label(gbReferentFile, "lReferentFileX");
    lReferentFileImage = label(gbReferentFile, "lReferentFileImage");
    lReferentFileVideo = label(gbReferentFile, "lReferentFileVideo");
    lReferentFileAudio = label(gbReferentFile, "lReferentFileAudio");
    cbReferentFileX = comboBox(gbReferentFile, "cbReferentFileX", 3);
    // Placeholder counts differ per row: 3 for the general row, 5 for images, and 6 each for video
    // and audio.
    cbReferentFileImage = comboBox(gbReferentFile, "cbReferentFileImage", 5);
    cbReferentFileVideo = comboBox(gbReferentFile, "cbReferentFileVideo", 6);
    cbReferentFileAudio = comboBox(gbReferentFile, "cbReferentFileAudio", 6);
    // These boxes have no text, because the lReferentReverse header above the column labels them.
    cbReferentFileXReverse = named<QCheckBox>(gbReferentFile, "cbReferentFileXReverse");
    cbReferentFileImageReverse = named<QCheckBox>(gbReferentFile, "cbReferentFileImageReverse");
    cbReferentFileVideoReverse = named<QCheckBox>(gbReferentFile, "cbReferentFileVideoReverse");
    cbReferentFileAudioReverse = named<QCheckBox>(gbReferentFile, "cbReferentFileAudioReverse");
    const std::tuple<QLabel*, QComboBox*, QCheckBox*> referentRows[] = {
        {lReferentFileX, cbReferentFileX, cbReferentFileXReverse},
        {lReferentFileImage, cbReferentFileImage, cbReferentFileImageReverse},
        {lReferentFileVideo, cbReferentFileVideo, cbReferentFileVideoReverse},
        {lReferentFileAudio, cbReferentFileAudio, cbReferentFileAudioReverse}};
    // Row 0 holds only the header in column 2. The four rows 1 to 4 each take a label, its combo
    // and its reverse box.
    row = 1;
    for (auto [l, c, r] : referentRows) {
        referent->addWidget(l, row, 0);
        referent->addWidget(c, row, 1);
        referent->addWidget(r, row++, 2);
    }

    auto* advanced = new QGridLayout(tsParamsAdvanced);
    bCacheErase = button(tsParamsAdvanced, "bCacheErase");
    // TLabeledEdit takes its name in the constructor, and its label carries the caption.
    lTrash = new TLabeledEdit("lTrash", tsParamsAdvanced);
    bTrashEmpty = button(tsParamsAdvanced, "bTrashEmpty");
    bTrashOpenExplorer = button(tsParamsAdvanced, "bTrashOpenExplorer");
    cbItinerantFileSystem = checkBox(tsParamsAdvanced, "cbItinerantFileSystem");
    cbIgnoreReadOnly = checkBox(tsParamsAdvanced, "cbIgnoreReadOnly");
    cbShowParamsExpert = checkBox(tsParamsAdvanced, "cbShowParamsExpert");
    cbActivateLogs = checkBox(tsParamsAdvanced, "cbActivateLogs");
    pmLogs = menu(this, "pmLogs");
    miOpenLogs = action(pmLogs, "miOpenLogs");
    miOpenExplorerLogsDir = action(pmLogs, "miOpenExplorerLogsDir");
    // The logging check box carries the logs menu on right-click.
    popupOn(cbActivateLogs, pmLogs);
    cbSpeedVsRam = checkBox(tsParamsAdvanced, "cbSpeedVsRam");
    lPortableDevicesSizeFile = label(tsParamsAdvanced, "lPortableDevicesSizeFile");
    lPortableDevicesSizeFileMin = new TLabeledEdit("lPortableDevicesSizeFileMin", tsParamsAdvanced);
    lPortableDevicesSizeFileMax = new TLabeledEdit("lPortableDevicesSizeFileMax", tsParamsAdvanced);
    // Digits only; the sizes stay hidden in the design.
    for (TLabeledEdit* e : {lPortableDevicesSizeFileMin, lPortableDevicesSizeFileMax}) {
        // The empty mask clears any input mask. The validator then accepts up to ten digits:
        // "1234567890" and an empty field pass, while "12345678901" and "12a" are refused. The
        // edit owns the validator.
        e->Edit->setInputMask("");
        e->Edit->setValidator(new QRegularExpressionValidator(QRegularExpression("\\d{0,10}"), e->Edit));
        e->setVisible(false);
    }
    lPortableDevicesSizeFile->setVisible(false);
    leCsvSeparator = new TLabeledEdit("leCsvSeparator", tsParamsAdvanced);
    // Grid rows: 0 cache, 1 the storage path across three columns, 2 empty and open. Then rows 3
    // to 7 hold the check boxes, 8 the size title, 9 the min and max sizes, 10 the CSV separator,
    // and 11 the stretch.
    advanced->addWidget(bCacheErase, 0, 0);
    // The path takes the page's width, its picker button after it.
    advanced->addWidget(lTrash, 1, 0, 1, 3);
    advanced->addWidget(bTrashEmpty, 2, 0);
    advanced->addWidget(bTrashOpenExplorer, 2, 1);
    row = 3;
    for (QCheckBox* c :
         {cbItinerantFileSystem, cbIgnoreReadOnly, cbShowParamsExpert, cbActivateLogs, cbSpeedVsRam})
        advanced->addWidget(c, row++, 0, 1, 2);
    advanced->addWidget(lPortableDevicesSizeFile, row++, 0, 1, 2);
    advanced->addWidget(lPortableDevicesSizeFileMin, row, 0);
    advanced->addWidget(lPortableDevicesSizeFileMax, row++, 1);
    advanced->addWidget(leCsvSeparator, row++, 0);
    advanced->setRowStretch(row, 1);
    advanced->setColumnStretch(2, 1);

    auto* expert = new QVBoxLayout(tsParamsExpert);
    bThumbnailsErase = button(tsParamsExpert, "bThumbnailsErase");
    bParamsDefaultLowLevel = button(tsParamsExpert, "bParamsDefaultLowLevel");
    cbPE_IconH265Win10 = checkBox(tsParamsExpert, "cbPE_IconH265Win10");
    cbDoNotProcessExcludedItems = checkBox(tsParamsExpert, "cbDoNotProcessExcludedItems");
    // AlignLeft keeps each button at its natural width instead of the page's width.
    expert->addWidget(bThumbnailsErase, 0, Qt::AlignLeft);
    expert->addWidget(bParamsDefaultLowLevel, 0, Qt::AlignLeft);
    expert->addWidget(cbPE_IconH265Win10);
    expert->addWidget(cbDoNotProcessExcludedItems);
    expert->addStretch();

    // --- About page --------------------------------------------------------
    auto* about = new QGridLayout(tsAbout);
    pAboutLeft = named<QWidget>(tsAbout, "pAboutLeft");
    ImAboutLeft = new TBackdrop(pAboutLeft);
    ImAboutLeft->setObjectName("ImAboutLeft");
    lAboutLeft = label(pAboutLeft, "lAboutLeft");
    lAboutLeft->setFont(titleFont);
    lAboutLeft->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    leftPanelLayout(pAboutLeft)->addWidget(lAboutLeft);
    lAboutCVN = label(tsAbout, "lAboutCVN");
    QFont productFont = lAboutCVN->font();
    // Scales the product title by 2.2 and makes it bold; for example, 9 points becomes 19.8.
    productFont.setPointSizeF(productFont.pointSizeF() * 2.2);
    productFont.setBold(true);
    lAboutCVN->setFont(productFont);
    lVersionAppli = label(tsAbout, "lVersionAppli");
    bProxy = button(tsAbout, "bProxy");
    llSiteURL = label(tsAbout, "llSiteURL");
    // Rich text lets the label hold a link, and with external links enabled a click on it opens
    // the system browser.
    llSiteURL->setTextFormat(Qt::RichText);
    llSiteURL->setOpenExternalLinks(true);
    lVersionLang = label(tsAbout, "lVersionLang");
    about->addWidget(pAboutLeft, 0, 0, 6, 1);
    about->addWidget(lAboutCVN, 0, 1);
    about->addWidget(lVersionAppli, 1, 1);
    about->addWidget(llSiteURL, 2, 1);
    about->addWidget(lVersionLang, 3, 1);
    about->addWidget(bProxy, 4, 1, Qt::AlignLeft);
    about->setRowStretch(5, 1);
    about->setColumnStretch(1, 1);
    // The debug page gets only an empty layout.
    new QVBoxLayout(tsDebug);
}
