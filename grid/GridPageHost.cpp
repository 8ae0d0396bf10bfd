#include "grid/GridPageHost.h"

#include "grid/ScanResultTab.h"

#include <QFrame>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace nsScan {

namespace {

constexpr int kProgressFrames = 12;
constexpr int kProgressEdge = 66;
const QColor kLeftPanelBack(0x2E, 0x4A, 0x6B);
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
    theme.ColorMsgBoxTopBack = QColor(Qt::white);
    theme.ColorMsgBoxBottomBack = QColor(0xF0, 0xF0, 0xF0);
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

// The design's controls, with this host's colours and pictures.
void TGridPageHost::BuildTemplate() {
    Controls = BuildScanPageTemplate(TemplateRef);
    const TScanPageTemplate& t = Controls;
    QPalette leftPalette = t.pLeftRef->palette();
    leftPalette.setColor(QPalette::Window, kLeftPanelBack);
    t.pLeftRef->setPalette(leftPalette);
    t.pLeftRef->setAutoFillBackground(true);
    t.imLeftRef->setPixmap(LeftBackground());
    t.imProgressRef->setPixmap(Solid(kProgressBar, 32, 14));
    const std::pair<QToolButton*, QPixmap> glyphs[] = {
        {t.sbStopRef, Glyph("\u25A0", Qt::white, 24, 22)},
        {t.sbPauseRef, Glyph("\u2016", Qt::white, 24, 22)},
        {t.sbFilterFTimageRef, GroupPicture(1, 18, 22)},
        {t.sbFilterFTvideoRef, GroupPicture(2, 18, 22)},
        {t.sbFilterFTaudioRef, GroupPicture(3, 18, 22)},
        {t.sbShowHideSubGroupsRef, Glyph("\u2261", Qt::white, 22, 22)}};
    for (const auto& [button, glyph] : glyphs) {
        button->setIcon(QIcon(glyph));
        button->setIconSize(glyph.size());
    }
    t.imLegErrorRef->setPixmap(FTheme.ilCellIcons.Images[0]);
    t.imLegSymbLinkRef->setPixmap(FTheme.ilCellIcons.Images[1]);
    t.imLegCriteriaRef->setPixmap(Glyph("?", Qt::white, 16, 16));
    t.imLegPathsRef->setPixmap(Glyph("\u2302", Qt::white, 16, 16));
}

void TGridPageHost::ApplyLanguageTexts() {
    ApplyScanPageTemplateTexts(Controls);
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
