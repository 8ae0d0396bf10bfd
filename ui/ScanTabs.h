// TScanTabs: the window's host of the scans' result pages.
//
// A strip of tabs drawn here, in as many rows as the tabs need, over a stacked
// widget that shows the current page. Each tab shows the scan's caption, a
// close button (pictures Up, Disabled, Rollover, Down) and along its lower
// edge a 3-pixel progress strip coloured by the scan's status. A left release
// over an enabled close button asks the scan to close; the scan decides. The
// first child of the stack is the hidden template "tsScanRef", which has no tab.
// The scans own their pages: RemovePage never deletes. GUI thread only.
#pragma once

#include "core/gui/Canvas.h"
#include "grid/ScanPageHost.h"

#include <QWidget>

#include <functional>
#include <vector>

class QStackedWidget;

class TScanTabStrip;
struct TThemeData;

// One tab as the strip draws it.
struct TScanTab {
    QWidget* Page = nullptr;
    nsScan::TScanResult* Scan = nullptr;
    QString Caption;
    nsScan::TScanStatus Status = nsScan::ssWaiting;
    int Percent = 0;
    bool CloseEnabled = true;
    bool CloseDown = false;
    bool CloseRollover = false;
    QRect Rect;        // where the tab was last laid out
    QRect CloseButton; // where its close button was last drawn; empty before
};

// The colour of the progress strip of a status; invalid for an unknown status.
QColor StatusStripColor(int status);
// The strip's width in a tab of the given width.
int ProgressStripWidth(int tabWidth, int percent);

class TScanTabs : public QWidget, public nsScan::TScanPageHost {
    Q_OBJECT
public:
    explicit TScanTabs(QWidget* parent);
    ~TScanTabs() override;

    QWidget* TemplatePage() override { return Template; }
    void AddPage(QWidget* page, nsScan::TScanResult* scan, const QString& caption) override;
    void SetPageCaption(QWidget* page, const QString& caption) override;
    void SetPageState(QWidget* page, nsScan::TScanStatus status, int percent, bool closeEnabled) override;
    void ShowPage(QWidget* page) override;
    void RemovePage(QWidget* page) override;
    nsScan::TGridOptions Options() const override {
        return ReadOptions ? ReadOptions() : nsScan::TGridOptions{};
    }
    const nsScan::TGridTheme& Theme() const override { return FTheme; }

    int Count() const { return static_cast<int>(Tabs.size()); }
    int CurrentIndex() const { return Current; }
    void SetCurrentIndex(int index);
    TScanTab& Tab(int index) { return Tabs[static_cast<std::size_t>(index)]; }
    int IndexOf(const QWidget* page) const;
    // The scan whose tab holds the point of the strip, or null.
    nsScan::TScanResult* ScanAt(QPoint stripPoint) const;
    // The tab strip itself (the mouse events and the menu arrive there).
    TScanTabStrip* Strip() const { return FStrip; }
    // Keeps the progress strip, the status and the close button of every tab up to date.
    void RefreshStates();
    // The tab colours, the close button's pictures and the pages' share of the theme.
    void ApplyTheme(const TThemeData& theme);

    std::function<nsScan::TGridOptions()> ReadOptions;
    // A right click on the strip: the point in strip coordinates and the global point.
    std::function<void(QPoint, QPoint)> OnTabMenu;
    // The colours of the tabs, until a theme is applied.
    QColor SelectedBack{0x33, 0x33, 0x33}, SelectedFont{Qt::white};
    QColor NotSelectedBack{0xC8, 0xC8, 0xC8}, NotSelectedFont{Qt::black};
    // The close button: 0 Up, 1 Disabled, 2 Rollover, 3 Down; a picture the theme
    // lacks is drawn as a cross. Its size places the button.
    TImageList CloseImages{17, 16, {}};

private:
    friend class TScanTabStrip;
    std::vector<TScanTab> Tabs;
    int Current = -1;
    QWidget* Template;
    QStackedWidget* Stack;
    TScanTabStrip* FStrip;
    nsScan::TGridTheme FTheme;
};

class TScanTabStrip : public QWidget {
    Q_OBJECT
public:
    explicit TScanTabStrip(TScanTabs& tabs);
    // Lays the tabs out in rows for the strip's width; returns the height needed.
    int LayoutTabs(int width);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The close button's picture index: 0 Up, 1 Disabled, 2 Rollover, 3 Down.
    static int ClosePicture(const TScanTab& tab);
    static constexpr int kTabHeight = 24;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int TabWidth(const TScanTab& tab) const;
    TScanTabs& Owner;
    QFont CaptionFont;
};
