#include "grid/GridPageHost.h"

#include "core/Lang.h"
#include "core/TextIds.h"
#include "core/gui/DrawGrid.h"
#include "grid/GridTables.h"
#include "grid/ScanResultTab.h"

#include <QFrame>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace nsScan {

namespace {

constexpr int kProgressFrames = 12;
constexpr int kProgressEdge = 66;
const QColor kStatsFont(Qt::white);
const QColor kStatsBack(0x5A, 0x82, 0xB1);
const QColor kLeftPanelBack(0x2E, 0x4A, 0x6B);
const QColor kProgressBack(0x87, 0xCE, 0xEB);
const QColor kProgressFont(0x14, 0x6B, 0x9A);
const QColor kProgressBar(0x3C, 0xB3, 0x71);
const QStringList kGroupLetters = {"F", "I", "V", "A"};
const std::array<QColor, 4> kGroupColors = {QColor(0x80, 0x80, 0x80), QColor(0x3C, 0x8D, 0xBC),
                                            QColor(0xC0, 0x50, 0x50), QColor(0x50, 0xA0, 0x50)};

QPixmap Blank(int w, int h) {
    QPixmap pixmap(w, h);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// One frame of the waiting animation: a ring of dots, one of them bright.
QPixmap ProgressFrameImage(int frame) {
    QPixmap pixmap = Blank(kProgressEdge, kProgressEdge);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < kProgressFrames; ++i) {
        const double angle = 2 * M_PI * i / kProgressFrames;
        const int age = (frame - i + kProgressFrames) % kProgressFrames;
        p.setBrush(QColor(0x14, 0x6B, 0x9A, 255 - age * 18));
        p.drawEllipse(QPointF(33 + 24 * std::sin(angle), 33 - 24 * std::cos(angle)), 5, 5);
    }
    return pixmap;
}

QPixmap GroupPicture(int type, int w, int h) {
    QPixmap pixmap = Blank(w, h);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(kGroupColors[static_cast<std::size_t>(type)]);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(1, 1, w - 2, h - 2), w / 6.0, w / 6.0);
    p.setPen(Qt::white);
    QFont font("DejaVu Sans");
    font.setPixelSize(h / 2);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(0, 0, w, h), Qt::AlignCenter, kGroupLetters[type]);
    return pixmap;
}

QPixmap Glyph(const QString& text, const QColor& color, int w, int h) {
    QPixmap pixmap = Blank(w, h);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(color);
    QFont font("DejaVu Sans");
    font.setPixelSize(h - 4);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(0, 0, w, h), Qt::AlignCenter, text);
    return pixmap;
}

QPixmap LeftBackground() {
    QPixmap pixmap(166, 416);
    QPainter p(&pixmap);
    QLinearGradient gradient(0, 0, 0, 416);
    gradient.setColorAt(0, kLeftPanelBack.lighter(130));
    gradient.setColorAt(1, kLeftPanelBack);
    p.fillRect(pixmap.rect(), gradient);
    return pixmap;
}

QPixmap Solid(const QColor& color, int w, int h) {
    QPixmap pixmap(w, h);
    pixmap.fill(color);
    return pixmap;
}

template <class T> T* Make(QWidget* parent, const char* name, QRect geometry) {
    auto* control = new T(parent);
    control->setObjectName(name);
    control->setGeometry(geometry);
    return control;
}

QToolButton* MakeButton(QWidget* parent, const char* name, QRect geometry, const QPixmap& glyph, bool down) {
    auto* button = Make<QToolButton>(parent, name, geometry);
    button->setCheckable(true);
    button->setChecked(down);
    button->setAutoRaise(true);
    button->setIcon(QIcon(glyph));
    button->setIconSize(glyph.size());
    return button;
}

QLabel* MakeStatsLabel(QWidget* parent, const char* name, QRect geometry) {
    auto* label = Make<QLabel>(parent, name, geometry);
    QFont font("DejaVu Sans");
    font.setPixelSize(13);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kStatsFont);
    palette.setColor(QPalette::Window, kStatsBack);
    label->setPalette(palette);
    label->setAutoFillBackground(true);
    return label;
}

QLabel* MakePicture(QWidget* parent, const char* name, QRect geometry, const QPixmap& picture) {
    auto* label = Make<QLabel>(parent, name, geometry);
    label->setPixmap(picture);
    return label;
}

} // namespace

TGridTheme MakeGridTheme() {
    TGridTheme theme;
    theme.ColorCellFixedBack = QColor(0xB4, 0xC8, 0xDC);
    theme.ColorColumnFont = QColor(0x20, 0x30, 0x40);
    theme.ColorColumnMasterFileFont = QColor(0xA0, 0x10, 0x10);
    theme.ColorGroupFont = QColor(0x10, 0x20, 0x30);
    theme.ColorMessageFont = QColor(0x14, 0x6B, 0x9A);
    theme.ColorCellBack = QColor(Qt::white);
    theme.ColorCellMasterFileBack = QColor(0xFF, 0xF0, 0xC8);
    theme.ColorCellSelectedBack = QColor(0x99, 0xC9, 0xFF);
    theme.ColorDataBack = QColor(0xF4, 0xF6, 0xF9);
    theme.ColorDataFilenameFont = QColor(0x10, 0x20, 0x30);
    theme.ColorDataPathFont = QColor(0x50, 0x60, 0x70);
    theme.ColorDataSizeFont = QColor(0x14, 0x6B, 0x9A);
    theme.ColorDataDateFont = QColor(0x60, 0x60, 0x60);
    theme.ColorDataExtraFont = QColor(0x8A, 0x3C, 0x14);
    theme.ilProgress = {kProgressEdge, kProgressEdge, {}};
    for (int i = 0; i < kProgressFrames; ++i)
        theme.ilProgress.Images.push_back(ProgressFrameImage(i));
    theme.ilGroupNormal = {48, 60, {}};
    theme.ilGroupSmall = {24, 30, {}};
    for (int type = 0; type < 4; ++type) {
        theme.ilGroupNormal.Images.push_back(GroupPicture(type, 48, 60));
        theme.ilGroupSmall.Images.push_back(GroupPicture(type, 24, 30));
    }
    theme.ilCellIcons = {16, 16, {Glyph("!", Qt::red, 16, 16), Glyph("\u2197", Qt::darkBlue, 16, 16)}};
    return theme;
}

TGridPageHost::TGridPageHost(QWidget* parent)
    : QWidget(parent), Tabs(new QTabBar(this)), Stack(new QStackedWidget(this)),
      TemplateRef(new QWidget(this)), FTheme(MakeGridTheme()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(Tabs);
    column->addWidget(Stack, 1);
    TemplateRef->setObjectName("tsScanRef");
    TemplateRef->hide();
    connect(Tabs, &QTabBar::currentChanged, this, [this](int index) {
        if (index >= 0 && index < PageCount())
            Stack->setCurrentWidget(Pages[static_cast<std::size_t>(index)]);
    });
    BuildTemplate();
    ApplyLanguageTexts();
}

TGridPageHost::~TGridPageHost() {
    // The scans own their pages: none is deleted with the host.
    for (QWidget* page : Pages) {
        Stack->removeWidget(page);
        page->setParent(nullptr);
    }
}

// The result tab's design values.
void TGridPageHost::BuildTemplate() {
    auto* pRight = Make<QFrame>(TemplateRef, "pRightRef", {168, 0, 443, 418});
    QPalette rightPalette = pRight->palette();
    rightPalette.setColor(QPalette::Window, Qt::white);
    pRight->setPalette(rightPalette);
    pRight->setAutoFillBackground(true);
    auto* grid = Make<TDrawGrid>(pRight, "dgScanRef", {0, 0, 443, 398});
    grid->SetColCount(2);
    grid->SetRowCount(2);
    grid->SetDefaultColWidth(200);
    grid->SetDefaultRowHeight(145);
    grid->SetFixedColor(Qt::black);
    grid->SetColSizing(true);
    grid->setFocusPolicy(Qt::ClickFocus);
    QFont gridFont("DejaVu Sans Mono");
    gridFont.setPixelSize(12);
    grid->setFont(gridFont);
    auto* status = Make<QStatusBar>(pRight, "sbRef", {0, 398, 443, 20});
    status->setSizeGripEnabled(false);

    auto* pLeft = Make<QFrame>(TemplateRef, "pLeftRef", {0, 0, 168, 418});
    QPalette leftPalette = pLeft->palette();
    leftPalette.setColor(QPalette::Window, kLeftPanelBack);
    pLeft->setPalette(leftPalette);
    pLeft->setAutoFillBackground(true);
    QFont leftFont("Liberation Sans");
    leftFont.setPixelSize(13);
    pLeft->setFont(leftFont);
    MakePicture(pLeft, "imLeftRef", {1, 1, 166, 416}, LeftBackground());
    // The stats labels are as wide as the progress bar, so that their counts fit.
    MakeStatsLabel(pLeft, "lNbFiles2ScanRef", {12, 28, 144, 18});
    MakeStatsLabel(pLeft, "lNbGroupsDuplRef", {12, 52, 144, 18});
    MakeStatsLabel(pLeft, "lNbFilesDuplRef", {12, 76, 144, 18});
    MakeStatsLabel(pLeft, "lVolumeDuplRef", {12, 100, 144, 18});
    auto* progress = Make<QFrame>(pLeft, "pProgressRef", {12, 124, 144, 16});
    progress->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    progress->setLineWidth(1);
    QPalette progressPalette = progress->palette();
    progressPalette.setColor(QPalette::Window, kProgressBack);
    progress->setPalette(progressPalette);
    progress->setAutoFillBackground(true);
    MakePicture(progress, "imProgressRef", {1, 1, 32, 14}, Solid(kProgressBar, 32, 14));
    auto* percent = Make<QLabel>(progress, "lProgressRef", {57, 1, 30, 15});
    percent->setAlignment(Qt::AlignCenter);
    percent->setText("100%");
    QFont percentFont("Liberation Sans");
    percentFont.setPixelSize(12);
    percentFont.setBold(true);
    percent->setFont(percentFont);
    QPalette percentPalette = percent->palette();
    percentPalette.setColor(QPalette::WindowText, kProgressFont);
    percent->setPalette(percentPalette);
    MakeStatsLabel(pLeft, "lDurationRef", {12, 142, 144, 18});
    MakeButton(pLeft, "sbStopRef", {16, 187, 63, 26}, Glyph("\u25A0", Qt::white, 24, 22), false);
    MakeButton(pLeft, "sbPauseRef", {93, 187, 63, 26}, Glyph("\u2016", Qt::white, 24, 22), false);
    MakeButton(pLeft, "sbFilterFTimageRef", {14, 244, 40, 26}, GroupPicture(1, 18, 22), true);
    MakeButton(pLeft, "sbFilterFTvideoRef", {64, 244, 40, 26}, GroupPicture(2, 18, 22), true);
    MakeButton(pLeft, "sbFilterFTaudioRef", {116, 244, 40, 26}, GroupPicture(3, 18, 22), true);
    MakeButton(pLeft, "sbShowHideSubGroupsRef", {14, 280, 40, 26}, Glyph("\u2261", Qt::white, 22, 22), false);
    auto* zoom = Make<QSlider>(pLeft, "tbCellsSizeRef", {7, 310, 155, 22});
    zoom->setOrientation(Qt::Horizontal);
    zoom->setRange(0, kCellsSizeLevels - 1);
    zoom->setValue(2);
    zoom->setPageStep(1);
    zoom->setTickPosition(QSlider::TicksAbove);
    zoom->setTickInterval(1);
    Make<QLabel>(pLeft, "lDebugRef", {16, 352, 59, 16});
    MakePicture(pLeft, "imLegErrorRef", {14, 394, 16, 16}, FTheme.ilCellIcons.Images[0]);
    MakePicture(pLeft, "imLegSymbLinkRef", {36, 394, 16, 16}, FTheme.ilCellIcons.Images[1]);
    MakePicture(pLeft, "imLegCriteriaRef", {116, 394, 16, 16}, Glyph("?", Qt::white, 16, 16));
    MakePicture(pLeft, "imLegPathsRef", {140, 394, 16, 16}, Glyph("\u2302", Qt::white, 16, 16));
}

void TGridPageHost::ApplyLanguageTexts() {
    const auto set = [this](const char* name, const QString& caption, const QString& hint) {
        QWidget* control = TemplateRef->findChild<QWidget*>(name);
        if (auto* label = qobject_cast<QLabel*>(control); label && !caption.isNull()) label->setText(caption);
        control->setToolTip(hint);
    };
    const QString none;
    set("lNbFiles2ScanRef", GetText(TextId::kFilesToAnalyze), GetText(TextId::kFilesToAnalyzeHint));
    set("lNbGroupsDuplRef", GetText(TextId::kGroupsIdentified) + " 0",
        GetText(TextId::kGroupsIdentifiedHint));
    set("lNbFilesDuplRef", GetText(TextId::kDuplicates) + " 0", GetText(TextId::kDuplicatesHint));
    set("lVolumeDuplRef", GetText(TextId::kDuplVolume) + " 0 k" + GetText(TextId::kBytes).left(1),
        GetText(TextId::kDuplVolumeHint));
    set("lDurationRef", GetText(TextId::kDuration), GetText(TextId::kDurationHint));
    set("sbPauseRef", none, GetText(TextId::kPause) + " / " + GetText(TextId::kContinue));
    set("sbStopRef", none, GetText(TextId::kStop));
    set("sbFilterFTimageRef", none, GetText(TextId::kFilterImage));
    set("sbFilterFTvideoRef", none, GetText(TextId::kFilterVideo));
    set("sbFilterFTaudioRef", none, GetText(TextId::kFilterAudio));
    set("sbShowHideSubGroupsRef", none, GetText(TextId::kShowSubGroupsHint));
    set("tbCellsSizeRef", none, GetText(TextId::kCellsSizeHint));
    set("imLegErrorRef", none, GetText(TextId::kLegendFault));
    set("imLegSymbLinkRef", none, GetText(TextId::kLegendSymbolicLink));
    for (int i = 0; i < PageCount(); ++i)
        Page(i)->RefreshTexts(true);
}

int TGridPageHost::IndexOf(QWidget* page) const {
    const auto found = std::find(Pages.begin(), Pages.end(), page);
    return found == Pages.end() ? -1 : static_cast<int>(found - Pages.begin());
}

TScanResultPage* TGridPageHost::Page(int index) const {
    return static_cast<TScanResultPage*>(Pages[static_cast<std::size_t>(index)]);
}

QString TGridPageHost::PageCaption(int index) const {
    return Tabs->tabText(index);
}

void TGridPageHost::AddPage(QWidget* page, TScanResult*, const QString& caption) {
    Pages.push_back(page);
    Stack->addWidget(page);
    Tabs->addTab(caption);
}

void TGridPageHost::SetPageCaption(QWidget* page, const QString& caption) {
    const int index = IndexOf(page);
    if (index >= 0) Tabs->setTabText(index, caption);
}

void TGridPageHost::SetPageState(QWidget* page, TScanStatus status, int percent, bool) {
    const int index = IndexOf(page);
    if (index < 0) return;
    const bool live = status != ssAborted && status != ssEnded;
    Tabs->setTabTextColor(index, live ? QColor(0x14, 0x6B, 0x9A) : QColor(Qt::black));
    Tabs->setTabToolTip(index, QString::number(percent) + "%");
}

void TGridPageHost::ShowPage(QWidget* page) {
    const int index = IndexOf(page);
    if (index < 0) return;
    Tabs->setCurrentIndex(index);
    Stack->setCurrentWidget(page);
}

void TGridPageHost::RemovePage(QWidget* page) {
    const int index = IndexOf(page);
    if (index < 0) return;
    Pages.erase(Pages.begin() + index);
    Tabs->removeTab(index);
    Stack->removeWidget(page);
    page->hide();
    page->setParent(nullptr);
}

} // namespace nsScan
