// TScanResultPage: the result page of one scan, and CreateScanResultTab.
//
// On the left the scan's counters, progress bar and elapsed time, pause and
// stop, the media filters, the sub-group button, the zoom and four legend
// pictures, two of whose hints say what was searched and where; on the right
// the result grid with its status bar. Every control is a clone of its
// template in the host's hidden "tsScanRef" ("pLeftRef" gives pLeft), so the
// theme and the texts the host put on the templates carry over; pictures and
// colours are those of the moment the page is built, texts follow a language
// change (RefreshTexts).
//
// The zoom is a QSlider (levels 0 to 4: this platform answers the version
// tests as a current system), the buttons are checkable QToolButtons that
// toggle by themselves, and hints are tool tips. The status bar's label takes
// the bar's width and elides its text (a path) in the middle; the counters of
// the left panel are as wide as their texts, and the panel grows to hold
// them. When identification could not read some files or folders, the status
// bar says how many on its right, with the fault picture; a stopped scan's
// says before them that it was stopped and how many files it did not analyse,
// and its empty grid says the same instead of "No duplicates found!". A scan
// whose walk was cut short (Search) reads as stopped once it is over: its bar
// says so, and its empty grid says so with the folders not read.
//
// The page is the scan's view: the scan owns it (TScanResult::SetOwnedView)
// and frees it before its pools. Controls are owned by the page through Qt's
// parents. GUI thread only.
#pragma once

#include "grid/ScanPageHost.h"
#include "scan/control/ScanResult.h"

#include <QLabel>
#include <QWidget>

#include <vector>

class QAction;
class QFrame;
class QMenu;
class QSlider;
class QStatusBar;
class QToolButton;

namespace nsScan {

class TScanDrawGrid;

// A label that takes what width it is given and shows as much of its text as
// fits, the middle left out.
class TStatusLabel : public QLabel {
public:
    using QLabel::QLabel;
    // The text as painted at the label's width.
    QString ShownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TScanResultPage : public QWidget, public TScanView {
    Q_OBJECT
public:
    // Builds every control; ExceptionEx when a template is missing.
    TScanResultPage(TScanResult& scan, TScanPageHost& host);
    ~TScanResultPage() override;

    // TScanView
    void ShowStatus(TScanStatus status, const TScanButtons& buttons) override;
    void ShowFilesToScan(std::int64_t files) override;
    void ShowNotRead(std::int32_t files, std::int32_t folders) override;
    void TakeGroups(std::unique_ptr<TGroupsUpdate> update, std::int32_t duplicates,
                    std::int64_t volume) override;
    void ShowProgress(float percent, bool final) override;
    bool ShowHints() const override;

    // full: after a change of language, the copied captions and hints too.
    void RefreshTexts(bool full);
    void BuildCriteriaHints();
    void SetStatusBarText(int panel, const QString& text);

    void tbCellsSizeChange();
    void miPanelSizeClick();
    void sbFilterFTimageClick();
    void sbFilterFTvideoClick();
    void sbFilterFTaudioClick();
    void sbShowHideSubGroupsClick();

    // "999 ms", "1'  01\"": the elapsed-time text after the duration caption.
    static QString DurationText(std::int64_t elapsedMs);
    // One decimal with the user's separator and "%".
    static QString PercentText(float percent);

    TScanResult& Scan;
    QFrame* pRight = nullptr;
    TScanDrawGrid* dgScan = nullptr;
    QStatusBar* sb = nullptr;
    TStatusLabel* sbPanel0 = nullptr;
    QLabel* lStopped = nullptr;  // a scan over with a part of its files: so, and what it did not analyse
    QLabel* imNotRead = nullptr; // the fault picture before lNotRead
    QLabel* lNotRead = nullptr;
    QFrame* pLeft = nullptr;
    QLabel* imLeft = nullptr;
    QToolButton* sbPause = nullptr;
    QToolButton* sbStop = nullptr;
    QSlider* tbCellsSize = nullptr;
    QToolButton* sbFilterFTimage = nullptr;
    QToolButton* sbFilterFTvideo = nullptr;
    QToolButton* sbFilterFTaudio = nullptr;
    QToolButton* sbShowHideSubGroups = nullptr;
    QLabel* lDebug = nullptr;
    QLabel* imLegCriteria = nullptr;
    QLabel* imLegPaths = nullptr;
    QLabel* imLegError = nullptr;
    QLabel* imLegSymbLink = nullptr;
    QLabel* lNbFiles2Scan = nullptr;
    QLabel* lNbGroupsDupl = nullptr;
    QLabel* lNbFilesDupl = nullptr;
    QLabel* lVolumeDupl = nullptr;
    QLabel* lDuration = nullptr;
    QFrame* pProgress = nullptr;
    QLabel* imProgress = nullptr;
    QLabel* lProgress = nullptr;
    QMenu* pmPanelSize = nullptr;
    QAction* miPanelSize = nullptr;
    bool LeftPanelExpanded = true;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    template <class T> T* Clone(const char* templateName, QWidget* parent);
    QWidget* Template(const char* name) const;
    void BuildLeftPanel();
    void CopyCaption(QWidget* control, const char* templateName, bool caption);
    void PlaceBottomAnchored();
    void SetCounter(QLabel* label, const QString& text);
    void SetNotReadText();
    void SetStoppedText();
    // The duration label: its caption and the elapsed time last measured.
    void ShowDuration();

    TScanPageHost& Host;
    struct TBottomAnchor {
        QWidget* Control;
        int FromBottom;
    };
    std::vector<TBottomAnchor> BottomAnchored;
    int ExpandedWidth = 0; // the left panel's width when expanded: the template's, or its widest counter's
    std::int32_t NotReadFiles = 0;
    std::int32_t NotReadFolders = 0;
    std::int64_t DurationMs = 0; // an ended scan's time stays as last measured
};

// Builds the scan's page, hands it to the host as its last page and to the
// scan as its view, then shows the first progress, the texts and the status.
// A page that cannot be built is logged and reported in a message box; the
// scan then has no page. Returns the page or null.
TScanResultPage* CreateScanResultTab(TScanResult& scan, TScanPageHost& host);

} // namespace nsScan
