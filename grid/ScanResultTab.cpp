/*
 * A result page for one scan: it clones the host's template controls by name and lays them out in
 * a row, with a left panel of counters, toggles and legends beside a right panel holding the scan
 * grid over a status bar. The scan drives it through ShowStatus, ShowProgress, TakeGroups and
 * ShowNotRead, which update the labels and, through the host, the page's tab. Button clicks go
 * back to the scan (pause, stop) or to the grid (filters, sub-groups, zoom). CreateScanResultTab
 * builds the page, gives it to the host, passes ownership to the scan and pushes the first
 * progress, texts and status; if building fails it logs the error, shows it and returns null.
 */
#include "grid/ScanResultTab.h"

#include "core/ExceptionEx.h"
#include "core/Format.h"
#include "core/Lang.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/gui/Controls.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanPageTemplate.h"
#include "platform/MessageBox.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QSlider>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace nsScan {

namespace {

// kSource and the two line codes are passed with the log entries and the exception raised in this
// file.
constexpr char kSource[] = "Scan";
constexpr int kLineZoomChange = 5766;
constexpr int kLineTabFailed = 5768;
// The progress frame's line width; it is subtracted on each side when the bar is sized.
constexpr int kBevelWidth = 1;
// Durations below this are shown in milliseconds.
constexpr std::int64_t kOneSecondMs = 1000;

} // namespace

// findChild searches every descendant of the template page by objectName. A missing page or child
// throws ExceptionEx with the name as detail, and CreateScanResultTab catches it.
QWidget* TScanResultPage::Template(const char* name) const {
    QWidget* page = Host.TemplatePage();
    auto* found = page ? page->findChild<QWidget*>(name) : nullptr;
    if (!found)
        throw ExceptionEx(kSource, kLineTabFailed, "CreateScanResultTab", "A result page template is missing",
                          llError, name, -1);
    return found;
}

// The clone also carries the source's always-show-hint mark, so hint handling keyed on that mark
// applies to the page's controls.
template <class T> T* TScanResultPage::Clone(const char* templateName, QWidget* parent) {
    QWidget* source = Template(templateName);
    auto* control = new T(parent);
    CloneComponent(control, source);
    if (ShowsHintAlways(source)) SetShowsHintAlways(control);
    return control;
}

// The grid is built directly rather than through Clone because it needs the scan, the host and the
// starting zoom. The zoom is taken from the template slider, or 2 if that control is not a
// QSlider. The left panel gets a fixed width, so the row gives all spare width to pRight (stretch
// 1).
TScanResultPage::TScanResultPage(TScanResult& scan, TScanPageHost& host) : Scan(scan), Host(host) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    pRight = Clone<QFrame>("pRightRef", this);
    auto* right = new QVBoxLayout(pRight);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    const auto* zoom = qobject_cast<QSlider*>(Template("tbCellsSizeRef"));
    dgScan = new TScanDrawGrid(&scan, this, host, zoom ? zoom->value() : 2, pRight);
    CloneComponent(dgScan, Template("dgScanRef"));
    right->addWidget(dgScan, 1);
    sb = Clone<QStatusBar>("sbRef", pRight);
    // With stretch 1 the text panel takes the bar's free width. The three permanent widgets sit on
    // the right and stay hidden until a stop or unread files show them.
    sbPanel0 = new TStatusLabel(sb);
    sb->addWidget(sbPanel0, 1);
    lStopped = new QLabel(sb);
    imNotRead = new QLabel(sb);
    lNotRead = new QLabel(sb);
    sb->addPermanentWidget(lStopped);
    sb->addPermanentWidget(imNotRead);
    sb->addPermanentWidget(lNotRead);
    lStopped->hide();
    imNotRead->hide();
    lNotRead->hide();
    right->addWidget(sb);
    pLeft = Clone<QFrame>("pLeftRef", this);
    ExpandedWidth = Template("pLeftRef")->width();
    pLeft->setFixedWidth(ExpandedWidth);
    row->addWidget(pLeft);
    row->addWidget(pRight, 1);
    BuildLeftPanel();
}

TScanResultPage::~TScanResultPage() {
    // The host only shows the page; the scan owns it.
    Host.RemovePage(this);
}

// The background picture is in a layout whose margins equal its template offset (1, 1), and it is
// cloned before the other controls. Later siblings stack above earlier ones, so the picture stays
// behind them. The remaining controls are not in a layout and keep their cloned absolute places.
void TScanResultPage::BuildLeftPanel() {
    auto* fill = new QVBoxLayout(pLeft); // the background picture fills the panel
    const QRect inner = Template("imLeftRef")->geometry();
    fill->setContentsMargins(inner.left(), inner.top(), inner.left(), inner.top());
    imLeft = Clone<QLabel>("imLeftRef", pLeft);
    imLeft->setScaledContents(true);
    fill->addWidget(imLeft);
    imLeft->installEventFilter(this);
    pLeft->installEventFilter(this);

    sbPause = Clone<QToolButton>("sbPauseRef", pLeft);
    connect(sbPause, &QToolButton::clicked, this, [this] { Scan.sbPauseClick(); });
    sbStop = Clone<QToolButton>("sbStopRef", pLeft);
    connect(sbStop, &QToolButton::clicked, this, [this] { Scan.sbStopClick(); });
    // This platform answers the version tests as a current system: all five levels, the bar shown.
    tbCellsSize = Clone<QSlider>("tbCellsSizeRef", pLeft);
    connect(tbCellsSize, &QSlider::valueChanged, this, [this] { tbCellsSizeChange(); });

    const TScanCriteria& c = Scan.Criteria;
    // The media filters are enabled only in similar mode and only for the media types the criteria
    // include. The sub-groups button is enabled only when SimilarFiles is non-zero.
    const bool similar = !c.ModeIdentical;
    sbFilterFTimage = Clone<QToolButton>("sbFilterFTimageRef", pLeft);
    connect(sbFilterFTimage, &QToolButton::clicked, this, [this] { sbFilterFTimageClick(); });
    sbFilterFTimage->setEnabled(similar && c.Images);
    sbFilterFTvideo = Clone<QToolButton>("sbFilterFTvideoRef", pLeft);
    connect(sbFilterFTvideo, &QToolButton::clicked, this, [this] { sbFilterFTvideoClick(); });
    sbFilterFTvideo->setEnabled(similar && c.Videos);
    sbFilterFTaudio = Clone<QToolButton>("sbFilterFTaudioRef", pLeft);
    connect(sbFilterFTaudio, &QToolButton::clicked, this, [this] { sbFilterFTaudioClick(); });
    sbFilterFTaudio->setEnabled(similar && c.Audios);
    sbShowHideSubGroups = Clone<QToolButton>("sbShowHideSubGroupsRef", pLeft);
    connect(sbShowHideSubGroups, &QToolButton::clicked, this, [this] { sbShowHideSubGroupsClick(); });
    sbShowHideSubGroups->setEnabled(c.SimilarFiles != 0);

    lDebug = Clone<QLabel>("lDebugRef", pLeft);
    lDebug->clear();
    imLegCriteria = Clone<QLabel>("imLegCriteriaRef", pLeft);
    imLegPaths = Clone<QLabel>("imLegPathsRef", pLeft);
    imLegError = Clone<QLabel>("imLegErrorRef", pLeft);
    imLegSymbLink = Clone<QLabel>("imLegSymbLinkRef", pLeft);
    // Takes the error legend's picture as it stands at this moment.
    imNotRead->setPixmap(imLegError->pixmap());
    // Each legend keeps its distance from the panel's bottom. A legend at y 394 in the 418-high
    // template is 24 from the bottom, so PlaceBottomAnchored moves it to height - 24.
    const int panelHeight = Template("pLeftRef")->height();
    for (QWidget* legend : {imLegCriteria, imLegPaths, imLegError, imLegSymbLink})
        BottomAnchored.push_back({legend, panelHeight - legend->y()});

    lNbFiles2Scan = Clone<QLabel>("lNbFiles2ScanRef", pLeft);
    lNbGroupsDupl = Clone<QLabel>("lNbGroupsDuplRef", pLeft);
    lNbFilesDupl = Clone<QLabel>("lNbFilesDuplRef", pLeft);
    lVolumeDupl = Clone<QLabel>("lVolumeDuplRef", pLeft);
    // The volume counter is shown only when file contents are compared.
    lVolumeDupl->setVisible(c.ContentCompared != 0);
    lDuration = Clone<QLabel>("lDurationRef", pLeft);
    // A caption longer than the design widens its label and the panel, as a large count does.
    for (QLabel* counter : {lNbFiles2Scan, lNbGroupsDupl, lNbFilesDupl, lVolumeDupl, lDuration})
        SetCounter(counter, counter->text());

    pProgress = Clone<QFrame>("pProgressRef", pLeft);
    imProgress = Clone<QLabel>("imProgressRef", pProgress);
    imProgress->setScaledContents(true);
    lProgress = Clone<QLabel>("lProgressRef", pProgress);

    pmPanelSize = new QMenu(sb);
    miPanelSize = pmPanelSize->addAction(QString());
    connect(miPanelSize, &QAction::triggered, this, [this] { miPanelSizeClick(); });
}

void TScanResultPage::PlaceBottomAnchored() {
    for (const TBottomAnchor& anchor : BottomAnchored)
        anchor.Control->move(anchor.Control->x(), pLeft->height() - anchor.FromBottom);
}

// A resize is passed on to the base class after the legends are re-anchored. A double-click or
// context menu on the picture is consumed.
bool TScanResultPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == pLeft && event->type() == QEvent::Resize) PlaceBottomAnchored();
    if (watched == imLeft && event->type() == QEvent::MouseButtonDblClick) {
        miPanelSizeClick();
        return true;
    }
    if (watched == imLeft && event->type() == QEvent::ContextMenu) {
        pmPanelSize->exec(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TScanResultPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (dgScan) dgScan->setFocus(); // the grid's keys work as soon as the page shows
}

// Focus returns to the grid after the slider is used, so the grid's keys work again.
void TScanResultPage::tbCellsSizeChange() {
    if (Logs)
        Logs->Log(kSource, kLineZoomChange, "tbCellsSizeChange", "Zoom change", llInfo,
                  "New level:" + QString::number(tbCellsSize->value()), -1, false);
    dgScan->SetCellsSize(tbCellsSize->value());
    dgScan->setFocus();
}

// The menu text names the next action. Expanding uses ExpandedWidth, which SetCounter may have
// grown while the panel was collapsed.
void TScanResultPage::miPanelSizeClick() {
    if (LeftPanelExpanded) {
        miPanelSize->setText(GetText(TextId::kEnlargePanel));
        pLeft->setFixedWidth(CollapsedPanelWidth);
    } else {
        miPanelSize->setText(GetText(TextId::kReducePanel));
        pLeft->setFixedWidth(ExpandedWidth);
    }
    LeftPanelExpanded = !LeftPanelExpanded;
}

// After the click, the checked state means that media type is shown.
void TScanResultPage::sbFilterFTimageClick() {
    dgScan->FilterMediaType(mtImage, sbFilterFTimage->isChecked());
}

void TScanResultPage::sbFilterFTvideoClick() {
    dgScan->FilterMediaType(mtVideo, sbFilterFTvideo->isChecked());
}

void TScanResultPage::sbFilterFTaudioClick() {
    dgScan->FilterMediaType(mtAudio, sbFilterFTaudio->isChecked());
}

void TScanResultPage::sbShowHideSubGroupsClick() {
    dgScan->ShowSubGroups = sbShowHideSubGroups->isChecked() ? 1 : 0;
    dgScan->Invalidate();
}

// Only panel 0 exists; any other index is ignored.
void TScanResultPage::SetStatusBarText(int panel, const QString& text) {
    if (panel == 0) sbPanel0->setText(text);
}

void TScanResultPage::ShowStatus(TScanStatus status, const TScanButtons& buttons) {
    sbPause->setEnabled(buttons.PauseEnabled);
    sbPause->setChecked(buttons.PauseDown);
    sbStop->setEnabled(buttons.StopEnabled);
    if (buttons.BusyCursor)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
    Host.SetPageState(this, status, Scan.ProgressPercent(), buttons.CloseEnabled);
    SetStoppedText();
    // While no group is shown, cell (1, 1) is repainted, as in ShowProgress.
    if (dgScan->ShownGroups.empty()) dgScan->InvalidateCell(1, 1);
}

void TScanResultPage::ShowFilesToScan(std::int64_t files) {
    // The caption is re-read from the template each time, so the count follows the caption of the
    // current language.
    SetCounter(lNbFiles2Scan,
               qobject_cast<QLabel*>(Template("lNbFiles2ScanRef"))->text() + " " + QString::number(files));
}

void TScanResultPage::ShowNotRead(std::int32_t files, std::int32_t folders) {
    NotReadFiles = files;
    NotReadFolders = folders;
    SetNotReadText();
}

void TScanResultPage::SetNotReadText() {
    // When both counts are zero, the icon and label are hidden and keep their last text.
    const bool shown = NotReadFiles != 0 || NotReadFolders != 0;
    imNotRead->setVisible(shown);
    lNotRead->setVisible(shown);
    if (!shown) return;
    lNotRead->setText(
        GetTextFmt2(TextId::kNotRead, QString::number(NotReadFiles), QString::number(NotReadFolders)));
    const QString hint = GetText(TextId::kNotReadHint);
    imNotRead->setToolTip(hint);
    lNotRead->setToolTip(hint);
}

void TScanResultPage::SetStoppedText() {
    const bool stopped = Scan.SearchStopped();
    lStopped->setVisible(stopped);
    if (!stopped) return;
    // The folders a walk cut short did not read are in the not-read counts beside it.
    QString text = GetText(TextId::kSearchStopped) + "   ";
    // Only an aborted scan adds the count of files not analysed.
    if (Scan.GetStatus() == ssAborted)
        text += GetTextFmt1(TextId::kFilesNotAnalyzed, QString::number(Scan.FilesNotAnalyzed())) + "   ";
    lStopped->setText(text);
}

// A counter grows to show its whole text, and the left panel with it, keeping
// the counter's left margin on its right.
void TScanResultPage::SetCounter(QLabel* label, const QString& text) {
    // The label and panel only grow, never shrink. Example: a label at x 12 with a size hint of
    // 180 > 144 becomes 180 wide; 12 + 180 + 12 = 204 > 168, so ExpandedWidth becomes 204. It is
    // applied now if the panel is expanded, or on the next expand otherwise.
    label->setText(text);
    const int wanted = label->sizeHint().width();
    if (wanted <= label->width()) return;
    label->resize(wanted, label->height());
    const int panel = label->x() + wanted + label->x();
    if (panel <= ExpandedWidth) return;
    ExpandedWidth = panel;
    if (LeftPanelExpanded) pLeft->setFixedWidth(ExpandedWidth);
}

void TScanResultPage::TakeGroups(std::unique_ptr<TGroupsUpdate> update, std::int32_t duplicates,
                                 std::int64_t volume) {
    // A null update refreshes only the counters. The group count is the grid's ShownGroups size,
    // not a count passed in.
    if (update) dgScan->AddGroups(*update);
    SetCounter(lNbGroupsDupl,
               GetText(TextId::kGroupsIdentified) + " " + QString::number(dgScan->ShownGroups.size()));
    SetCounter(lNbFilesDupl, GetText(TextId::kDuplicates) + " " + QString::number(duplicates));
    if (Scan.Criteria.ContentCompared)
        SetCounter(lVolumeDupl, GetText(TextId::kDuplVolume) + " " + FormatSize(volume, 2) +
                                    GetText(TextId::kBytes).left(1));
}

QString TScanResultPage::PercentText(float percent) {
    // One decimal, with the locale's separator: 42.36 gives "42.4%" (or "42,4%" where a comma is
    // used).
    return QLocale().toString(static_cast<double>(percent), 'f', 1) + "%";
}

// 850 gives "850" plus the milliseconds word; 1000 and above go to FormatDurationMS.
QString TScanResultPage::DurationText(std::int64_t elapsedMs) {
    if (elapsedMs < kOneSecondMs) return QString::number(elapsedMs) + " " + GetText(TextId::kMilliseconds);
    return FormatDurationMS(elapsedMs, "%.1d'  %.2d\"", false);
}

void TScanResultPage::ShowProgress(float percent, bool final) {
    // A scan that ended without being stopped keeps its last text unless final is set.
    if (final)
        lProgress->setText("100%");
    else if (Scan.GetStatus() != ssEnded || Scan.SearchStopped())
        lProgress->setText(PercentText(percent));
    lProgress->adjustSize();
    lProgress->move((pProgress->width() - lProgress->width()) / 2, lProgress->y());
    if (dgScan->ShownGroups.empty()) dgScan->InvalidateCell(1, 1); // the waiting animation moves on
    // With the 144-wide frame, 142 pixels are usable, so 50% gives trunc(71.0) = 71 pixels. At 0
    // the bar is hidden.
    const int usable = pProgress->width() - 2 * kBevelWidth;
    imProgress->setFixedWidth(static_cast<int>(std::trunc(percent * static_cast<float>(usable) / 100.0F)));
    imProgress->setVisible(imProgress->width() > 0);
    DurationMs = Scan.ElapsedMs();
    ShowDuration();
    Host.SetPageState(this, Scan.GetStatus(), Scan.ProgressPercent(), Scan.CloseButtonEnabled());
}

void TScanResultPage::ShowDuration() {
    SetCounter(lDuration, GetText(TextId::kDuration) + " " + DurationText(DurationMs));
}

bool TScanResultPage::ShowHints() const {
    // Read from the host at each call, so a change on the parameters page applies at once.
    return Host.Options().ShowHint;
}

QString TStatusLabel::ShownText() const {
    // Elided in the middle, so both the start and the end of a long path stay readable.
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

// Any width will do: a long path must not widen the bar and the window.
QSize TStatusLabel::sizeHint() const {
    return {0, QLabel::sizeHint().height()};
}

QSize TStatusLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

// Draws the elided text instead of QLabel's own painting, in the foreground colour, on a single
// line.
void TStatusLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, ShownText());
}

// The unique_ptr owns the page until the scan takes it. The page is added to the host first; then
// progress, texts and the current status are pushed so the new tab shows its state. The returned
// pointer is not owned by the caller.
TScanResultPage* CreateScanResultTab(TScanResult& scan, TScanPageHost& host) {
    std::unique_ptr<TScanResultPage> page;
    try {
        page = std::make_unique<TScanResultPage>(scan, host);
    } catch (const ExceptionEx& e) {
        // Nothing is half freed: the page's controls went with it; the scan runs without a page.
        if (Logs)
            Logs->Log(kSource, kLineTabFailed, "CreateScanResultTab", e.Message, llError, e.Detail, -1,
                      false);
        ShowMessageBox(e.Message + ": " + e.Detail, GetText(TextId::kCaptionError), MB_ICONERROR);
        return nullptr;
    }
    TScanResultPage* shown = page.get();
    host.AddPage(shown, &scan, QString());
    scan.SetOwnedView(std::move(page));
    scan.UpdateProgress(false);
    shown->RefreshTexts(false);
    scan.SetScanStatus(scan.GetStatus());
    return shown;
}

} // namespace nsScan
