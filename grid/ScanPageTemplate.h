// The hidden template of the result pages: the "...Ref" controls that every
// TScanResultPage clones by name from its host's TemplatePage().
//
// One builder for every host (the main window, the small host of scan_view and
// the tests), so that a page is cloned from the same controls wherever it is
// built. The controls get the result tab's design values: places and sizes of
// a 96-dpi design, the fonts (Liberation Sans for Arial, DejaVu Sans Mono for
// Consolas, DejaVu Sans for Trebuchet MS), the counters' colours, the grid's
// cells, the zoom's levels 0 to 4 at 2, and the toggles: pause, stop, the three
// media filters and the sub-group button are checkable, flat tool buttons; the
// three filters start down, so that a page shows the groups of every media type
// until the user hides one. The pictures (left panel, glyphs, progress bar,
// legends) and the theme's colours are the host's to set on the controls built.
//
// The counters are as wide as the progress bar (144), wider than the design's,
// so that their counts fit. GUI thread only.
#pragma once

class QFrame;
class QLabel;
class QObject;
class QSlider;
class QStatusBar;
class QToolButton;
class QWidget;
class TDrawGrid;

namespace nsScan {

struct TScanPageTemplate {
    QFrame* pRightRef = nullptr;
    TDrawGrid* dgScanRef = nullptr;
    QStatusBar* sbRef = nullptr;
    QFrame* pLeftRef = nullptr;
    QLabel* imLeftRef = nullptr;
    QLabel* lNbFiles2ScanRef = nullptr;
    QLabel* lNbGroupsDuplRef = nullptr;
    QLabel* lNbFilesDuplRef = nullptr;
    QLabel* lVolumeDuplRef = nullptr;
    QFrame* pProgressRef = nullptr;
    QLabel* imProgressRef = nullptr;
    QLabel* lProgressRef = nullptr;
    QLabel* lDurationRef = nullptr;
    QToolButton* sbStopRef = nullptr;
    QToolButton* sbPauseRef = nullptr;
    QToolButton* sbFilterFTimageRef = nullptr;
    QToolButton* sbFilterFTvideoRef = nullptr;
    QToolButton* sbFilterFTaudioRef = nullptr;
    QToolButton* sbShowHideSubGroupsRef = nullptr;
    QSlider* tbCellsSizeRef = nullptr;
    QLabel* lDebugRef = nullptr;
    QLabel* imLegErrorRef = nullptr;
    QLabel* imLegSymbLinkRef = nullptr;
    QLabel* imLegCriteriaRef = nullptr;
    QLabel* imLegPathsRef = nullptr;
};

// Builds the template controls as children of page, in the design's order
// (right panel, grid, status bar, left panel, its picture, then the rest).
TScanPageTemplate BuildScanPageTemplate(QWidget* page);

// A control whose hint shows even when the window shows no hints: the criteria
// and folders legends. The pages' clones take the mark of their template.
void SetShowsHintAlways(QWidget* control);
bool ShowsHintAlways(const QObject* control);

// The captions and hints of the template in the current language; the counters
// read a zero count. A host runs it in its language step, before the open
// pages copy the texts (TScanResultPage::RefreshTexts(true)).
void ApplyScanPageTemplateTexts(const TScanPageTemplate& controls);

} // namespace nsScan
