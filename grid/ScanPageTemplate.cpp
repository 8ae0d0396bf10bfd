/*
 * Builds the controls of the hidden result-page template with fixed design places, pixel fonts and
 * colours, and later fills their captions and hints in the current language. BuildScanPageTemplate
 * creates each control as a child of the given page and returns plain pointers in a
 * TScanPageTemplate, while the page, as Qt parent, owns and deletes them. A dynamic property marks
 * the controls whose hint is always shown, and cloning pages test that mark on their source.
 * ApplyScanPageTemplateTexts dereferences every pointer it is given, so it needs a template that
 * BuildScanPageTemplate has already built.
 */
#include "grid/ScanPageTemplate.h"

#include "core/Lang.h"
#include "core/TextIds.h"
#include "core/gui/DrawGrid.h"
#include "grid/GridTables.h"

#include <QFrame>
#include <QLabel>
#include <QSlider>
#include <QStatusBar>
#include <QToolButton>

namespace nsScan {

namespace {

const QColor kStatsFont(Qt::white);
const QColor kStatsBack(0x5A, 0x82, 0xB1);
const QColor kProgressBack(0x87, 0xCE, 0xEB); // sky blue
const QColor kProgressFont(0x14, 0x6B, 0x9A);
const char kShowHintAlways[] = "showHintAlways";

// Names the control so that findChild can find it by name, and places it at an absolute rectangle
// in its parent; no layout is involved here.
template <class T> T* Make(QWidget* parent, const char* name, QRect geometry) {
    auto* control = new T(parent);
    control->setObjectName(name);
    control->setGeometry(geometry);
    return control;
}

// The size is given in pixels, not points, to match the pixel geometry of the design.
QFont PixelFont(const char* family, int pixels, bool bold = false) {
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// An invalid (default) QColor leaves that role unchanged. For example, SetColors(label,
// kProgressFont, {}) sets only the text colour and turns auto-fill off, so the label stays
// transparent over its parent.
void SetColors(QWidget* control, const QColor& font, const QColor& back) {
    QPalette palette = control->palette();
    if (font.isValid()) palette.setColor(QPalette::WindowText, font);
    if (back.isValid()) palette.setColor(QPalette::Window, back);
    control->setPalette(palette);
    // Without auto-fill, the Window colour set above would never be painted behind the control.
    control->setAutoFillBackground(back.isValid());
}

// Each in a group of its own that may be all up: a click flips it.
QToolButton* MakeToggle(QWidget* parent, const char* name, QRect geometry, bool down) {
    auto* button = Make<QToolButton>(parent, name, geometry);
    button->setCheckable(true);
    button->setChecked(down);
    // Auto-raise draws the button flat until the pointer is over it.
    button->setAutoRaise(true);
    return button;
}

// The four counters and the duration share this 13-pixel font and white-on-blue look.
QLabel* MakeStatsLabel(QWidget* parent, const char* name, QRect geometry) {
    auto* label = Make<QLabel>(parent, name, geometry);
    label->setFont(PixelFont("DejaVu Sans", 13));
    SetColors(label, kStatsFont, kStatsBack);
    return label;
}

} // namespace

// Places are absolute. The left panel is 168 wide at x 0 and the right panel starts at x 168, both
// 418 high. The grid takes 398 of the right panel's height and the status bar the last 20 (398 +
// 20 = 418).
TScanPageTemplate BuildScanPageTemplate(QWidget* page) {
    TScanPageTemplate t;
    t.pRightRef = Make<QFrame>(page, "pRightRef", {168, 0, 443, 418});
    SetColors(t.pRightRef, {}, Qt::white);
    t.dgScanRef = Make<TDrawGrid>(t.pRightRef, "dgScanRef", {0, 0, 443, 398});
    t.dgScanRef->SetColCount(2);
    t.dgScanRef->SetRowCount(2);
    t.dgScanRef->SetDefaultColWidth(200);
    t.dgScanRef->SetDefaultRowHeight(145);
    t.dgScanRef->SetFixedColor(Qt::black);
    t.dgScanRef->SetColSizing(true);
    t.dgScanRef->setFocusPolicy(Qt::ClickFocus); // not a tab stop
    t.dgScanRef->setFont(PixelFont("DejaVu Sans Mono", 12));
    t.sbRef = Make<QStatusBar>(t.pRightRef, "sbRef", {0, 398, 443, 20});
    t.sbRef->setSizeGripEnabled(false);

    t.pLeftRef = Make<QFrame>(page, "pLeftRef", {0, 0, 168, 418});
    t.pLeftRef->setFont(PixelFont("Liberation Sans", 13));
    QWidget* left = t.pLeftRef;
    t.imLeftRef = Make<QLabel>(left, "imLeftRef", {1, 1, 166, 416});
    t.lNbFiles2ScanRef = MakeStatsLabel(left, "lNbFiles2ScanRef", {12, 28, 144, 18});
    t.lNbGroupsDuplRef = MakeStatsLabel(left, "lNbGroupsDuplRef", {12, 52, 144, 18});
    t.lNbFilesDuplRef = MakeStatsLabel(left, "lNbFilesDuplRef", {12, 76, 144, 18});
    t.lVolumeDuplRef = MakeStatsLabel(left, "lVolumeDuplRef", {12, 100, 144, 18});
    // Sits between the volume counter (100 + 18 = 118) and the duration at 142, and is as wide as
    // the counters.
    t.pProgressRef = Make<QFrame>(left, "pProgressRef", {12, 124, 144, 16});
    t.pProgressRef->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    t.pProgressRef->setLineWidth(1);
    t.pProgressRef->setFont(PixelFont("Liberation Sans", 12));
    SetColors(t.pProgressRef, Qt::white, kProgressBack);
    // Starts 1 pixel inside the 1-pixel bevel; result pages set its width from the progress
    // percent.
    t.imProgressRef = Make<QLabel>(t.pProgressRef, "imProgressRef", {1, 1, 32, 14});
    t.lProgressRef = Make<QLabel>(t.pProgressRef, "lProgressRef", {57, 1, 30, 15});
    t.lProgressRef->setAlignment(Qt::AlignCenter);
    // Pages replace this text and recentre the label as progress arrives.
    t.lProgressRef->setText("100%");
    t.lProgressRef->setFont(PixelFont("Liberation Sans", 12, true));
    SetColors(t.lProgressRef, kProgressFont, {});
    t.lDurationRef = MakeStatsLabel(left, "lDurationRef", {12, 142, 144, 18});
    t.sbStopRef = MakeToggle(left, "sbStopRef", {16, 187, 63, 26}, false);
    t.sbPauseRef = MakeToggle(left, "sbPauseRef", {93, 187, 63, 26}, false);
    t.sbFilterFTimageRef = MakeToggle(left, "sbFilterFTimageRef", {14, 244, 40, 26}, true);
    t.sbFilterFTvideoRef = MakeToggle(left, "sbFilterFTvideoRef", {64, 244, 40, 26}, true);
    t.sbFilterFTaudioRef = MakeToggle(left, "sbFilterFTaudioRef", {116, 244, 40, 26}, true);
    t.sbShowHideSubGroupsRef = MakeToggle(left, "sbShowHideSubGroupsRef", {14, 280, 40, 26}, false);
    // Levels run from 0 to kCellsSizeLevels - 1 and start at 2, which result pages read as their
    // first zoom. A page step of 1 means a click on the groove moves a single level.
    t.tbCellsSizeRef = Make<QSlider>(left, "tbCellsSizeRef", {7, 310, 155, 22});
    t.tbCellsSizeRef->setOrientation(Qt::Horizontal);
    t.tbCellsSizeRef->setRange(0, kCellsSizeLevels - 1);
    t.tbCellsSizeRef->setValue(2);
    t.tbCellsSizeRef->setPageStep(1);
    t.tbCellsSizeRef->setTickPosition(QSlider::TicksAbove);
    t.tbCellsSizeRef->setTickInterval(1);
    t.lDebugRef = Make<QLabel>(left, "lDebugRef", {16, 352, 59, 16});
    t.imLegErrorRef = Make<QLabel>(left, "imLegErrorRef", {14, 394, 16, 16});
    t.imLegSymbLinkRef = Make<QLabel>(left, "imLegSymbLinkRef", {36, 394, 16, 16});
    t.imLegCriteriaRef = Make<QLabel>(left, "imLegCriteriaRef", {116, 394, 16, 16});
    t.imLegPathsRef = Make<QLabel>(left, "imLegPathsRef", {140, 394, 16, 16});
    // Only these two legends are marked; the error and symbolic-link legends stay unmarked.
    SetShowsHintAlways(t.imLegCriteriaRef);
    SetShowsHintAlways(t.imLegPathsRef);
    return t;
}

void SetShowsHintAlways(QWidget* control) {
    control->setProperty(kShowHintAlways, true);
}

// A null control and a control without the property both answer false, because an invalid QVariant
// converts to false.
bool ShowsHintAlways(const QObject* control) {
    return control && control->property(kShowHintAlways).toBool();
}

void ApplyScanPageTemplateTexts(const TScanPageTemplate& t) {
    // A caption of 0 leaves the text alone and sets only the hint. Text is set only on QLabels, so
    // buttons and the slider get hints only.
    const auto set = [](QWidget* control, int caption, const QString& suffix, const QString& hint) {
        if (auto* label = qobject_cast<QLabel*>(control); label && caption != 0)
            label->setText(GetText(caption) + suffix);
        control->setToolTip(hint);
    };
    set(t.lNbFiles2ScanRef, TextId::kFilesToAnalyze, {}, GetText(TextId::kFilesToAnalyzeHint));
    set(t.lNbGroupsDuplRef, TextId::kGroupsIdentified, " 0", GetText(TextId::kGroupsIdentifiedHint));
    set(t.lNbFilesDuplRef, TextId::kDuplicates, " 0", GetText(TextId::kDuplicatesHint));
    set(t.lVolumeDuplRef, TextId::kDuplVolume, " 0 k" + GetText(TextId::kBytes).left(1),
        GetText(TextId::kDuplVolumeHint));
    set(t.lDurationRef, TextId::kDuration, {}, GetText(TextId::kDurationHint));
    set(t.sbPauseRef, 0, {}, GetText(TextId::kPause) + " / " + GetText(TextId::kContinue));
    set(t.sbStopRef, 0, {}, GetText(TextId::kStop));
    set(t.sbFilterFTimageRef, 0, {}, GetText(TextId::kFilterImage));
    set(t.sbFilterFTvideoRef, 0, {}, GetText(TextId::kFilterVideo));
    set(t.sbFilterFTaudioRef, 0, {}, GetText(TextId::kFilterAudio));
    set(t.sbShowHideSubGroupsRef, 0, {}, GetText(TextId::kShowSubGroupsHint));
    set(t.tbCellsSizeRef, 0, {}, GetText(TextId::kCellsSizeHint));
    set(t.imLegErrorRef, 0, {}, GetText(TextId::kLegendFault));
    set(t.imLegSymbLinkRef, 0, {}, GetText(TextId::kLegendSymbolicLink));
}

} // namespace nsScan
