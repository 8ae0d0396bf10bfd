#include "ui/ScanTabs.h"

#include "grid/GridPageHost.h"
#include "ui/themes/GridTheme.h"
#include "ui/themes/ThemeData.h"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

using nsScan::TScanResult;
using nsScan::TScanStatus;

namespace {

constexpr int kCaptionLeft = 5;
constexpr int kCloseFromRight = 19;
constexpr int kCloseTop = 2;
constexpr int kStripTop = 19;
constexpr int kStripHeight = 3;
constexpr int kStripMargin = 2;

} // namespace

QColor StatusStripColor(int status) {
    switch (status) {
    case 0:
    case 1:
        return {248, 250, 108};
    case 2:
    case 3:
        return {219, 140, 15};
    case 4:
    case 5:
        return {255, 0, 48};
    case 6:
    case 7:
        return {151, 197, 91};
    default:
        return {};
    }
}

int ProgressStripWidth(int tabWidth, int percent) {
    return (tabWidth - 2 * kStripMargin) * percent / 100;
}

// --- The host -----------------------------------------------------------------

TScanTabs::TScanTabs(QWidget* parent)
    : QWidget(parent), Template(new QWidget(this)), Stack(new QStackedWidget(this)),
      FStrip(new TScanTabStrip(*this)), FTheme(nsScan::MakeGridTheme()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(FStrip);
    column->addWidget(Stack, 1);
    Template->hide();
    Stack->addWidget(Template);
}

TScanTabs::~TScanTabs() {
    // Pages still here belong to scans: they leave without being deleted.
    for (const TScanTab& tab : Tabs) {
        Stack->removeWidget(tab.Page);
        tab.Page->setParent(nullptr);
    }
}

int TScanTabs::IndexOf(const QWidget* page) const {
    for (std::size_t i = 0; i < Tabs.size(); ++i)
        if (Tabs[i].Page == page) return static_cast<int>(i);
    return -1;
}

void TScanTabs::AddPage(QWidget* page, TScanResult* scan, const QString& caption) {
    if (!page || IndexOf(page) >= 0) return;
    TScanTab tab;
    tab.Page = page;
    tab.Scan = scan;
    tab.Caption = caption;
    if (scan) {
        tab.Status = scan->GetStatus();
        tab.Percent = scan->ProgressPercent();
        tab.CloseEnabled = scan->CloseButtonEnabled();
    }
    Tabs.push_back(tab);
    Stack->addWidget(page);
    if (Current < 0) SetCurrentIndex(0);
    FStrip->updateGeometry();
    FStrip->update();
}

void TScanTabs::SetPageCaption(QWidget* page, const QString& caption) {
    const int i = IndexOf(page);
    if (i < 0) return;
    Tabs[static_cast<std::size_t>(i)].Caption = caption;
    FStrip->updateGeometry();
    FStrip->update();
}

void TScanTabs::SetPageState(QWidget* page, TScanStatus status, int percent, bool closeEnabled) {
    const int i = IndexOf(page);
    if (i < 0) return;
    TScanTab& tab = Tabs[static_cast<std::size_t>(i)];
    tab.Status = status;
    tab.Percent = percent;
    tab.CloseEnabled = closeEnabled;
    FStrip->update();
}

void TScanTabs::ShowPage(QWidget* page) {
    SetCurrentIndex(IndexOf(page));
}

void TScanTabs::SetCurrentIndex(int index) {
    if (index < 0 || index >= Count()) return;
    Current = index;
    Stack->setCurrentWidget(Tabs[static_cast<std::size_t>(index)].Page);
    FStrip->update();
}

void TScanTabs::RemovePage(QWidget* page) {
    const int i = IndexOf(page);
    if (i < 0) return;
    Stack->removeWidget(page);
    page->setParent(nullptr);
    Tabs.erase(Tabs.begin() + i);
    if (Tabs.empty()) {
        Current = -1;
        Stack->setCurrentWidget(Template);
    } else {
        if (Current >= i) Current = std::max(0, Current - 1);
        Stack->setCurrentWidget(Tabs[static_cast<std::size_t>(Current)].Page);
    }
    FStrip->updateGeometry();
    FStrip->update();
}

TScanResult* TScanTabs::ScanAt(QPoint p) const {
    for (const TScanTab& tab : Tabs)
        if (tab.Rect.contains(p)) return tab.Scan;
    return nullptr;
}

void TScanTabs::RefreshStates() {
    for (TScanTab& tab : Tabs) {
        if (!tab.Scan) continue;
        tab.Status = tab.Scan->GetStatus();
        tab.Percent = tab.Scan->ProgressPercent();
        tab.CloseEnabled = tab.Scan->CloseButtonEnabled();
    }
    FStrip->update();
}

void TScanTabs::ApplyTheme(const TThemeData& theme) {
    SelectedBack = theme.ColorTabSelectedBack.toQColor();
    SelectedFont = theme.ColorTabSelectedFont.toQColor();
    NotSelectedBack = theme.ColorTabNotSelectedBack.toQColor();
    NotSelectedFont = theme.ColorTabNotSelectedFont.toQColor();
    CloseImages = theme.ilTabClose;
    SetGridTheme(theme, FTheme);
    FStrip->update();
    // The pages read the theme as they paint.
    for (const TScanTab& tab : Tabs)
        tab.Page->update();
}

// --- The strip ----------------------------------------------------------------

TScanTabStrip::TScanTabStrip(TScanTabs& tabs) : QWidget(&tabs), Owner(tabs), CaptionFont("DejaVu Sans Mono") {
    setObjectName("pcScanResultsTabs");
    CaptionFont.setPointSize(11);
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

int TScanTabStrip::TabWidth(const TScanTab& tab) const {
    // Room for the caption and, at its right, the close button.
    return QFontMetrics(CaptionFont).horizontalAdvance(tab.Caption) + kCaptionLeft + kCloseFromRight + 4;
}

int TScanTabStrip::LayoutTabs(int width) {
    int x = 0;
    int y = 0;
    for (TScanTab& tab : Owner.Tabs) {
        const int w = TabWidth(tab);
        if (x > 0 && x + w > width) {
            x = 0;
            y += kTabHeight;
        }
        tab.Rect = QRect(x, y, w, kTabHeight);
        tab.CloseButton = QRect(tab.Rect.right() + 1 - kCloseFromRight, y + kCloseTop,
                                Owner.CloseImages.Width, Owner.CloseImages.Height);
        x += w;
    }
    return Owner.Tabs.empty() ? 0 : y + kTabHeight;
}

int TScanTabStrip::heightForWidth(int width) const {
    return const_cast<TScanTabStrip*>(this)->LayoutTabs(width);
}

QSize TScanTabStrip::sizeHint() const {
    return {width(), heightForWidth(width() > 0 ? width() : 600)};
}

void TScanTabStrip::resizeEvent(QResizeEvent*) {
    const int h = LayoutTabs(width());
    if (h != height()) setFixedHeight(h);
}

int TScanTabStrip::ClosePicture(const TScanTab& tab) {
    if (!tab.CloseEnabled) return 1;
    if (!tab.CloseRollover) return 0;
    return tab.CloseDown ? 3 : 2;
}

void TScanTabStrip::paintEvent(QPaintEvent*) {
    const int h = LayoutTabs(width());
    if (h != height()) setFixedHeight(h);
    QPainter p(this);
    p.setFont(CaptionFont);
    for (int i = 0; i < Owner.Count(); ++i) {
        const TScanTab& tab = Owner.Tabs[static_cast<std::size_t>(i)];
        const bool selected = i == Owner.Current;
        const QRect r = tab.Rect;
        p.fillRect(r.adjusted(0, 0, -1, 0), selected ? Owner.SelectedBack : Owner.NotSelectedBack);
        p.setPen(selected ? Owner.SelectedFont : Owner.NotSelectedFont);
        p.drawText(
            QRect(r.left() + kCaptionLeft, r.top() + 1, r.width() - kCaptionLeft - kCloseFromRight, 18),
            Qt::AlignLeft | Qt::AlignVCenter, tab.Caption);
        const int picture = ClosePicture(tab);
        const QRect b = tab.CloseButton;
        if (picture < Owner.CloseImages.Count()) {
            p.drawPixmap(b.topLeft(), Owner.CloseImages.Images[static_cast<std::size_t>(picture)]);
        } else {
            // A cross, grey when disabled, framed when the mouse is over it, sunk when down.
            if (picture >= 2)
                p.fillRect(b, picture == 3 ? QColor(0x80, 0x80, 0x80) : QColor(0xE0, 0x60, 0x60));
            p.setPen(QPen(picture == 1 ? QColor(0xA0, 0xA0, 0xA0)
                                       : (selected ? Owner.SelectedFont : Owner.NotSelectedFont),
                          2));
            p.drawLine(b.left() + 5, b.top() + 4, b.right() - 5, b.bottom() - 4);
            p.drawLine(b.left() + 5, b.bottom() - 4, b.right() - 5, b.top() + 4);
        }
        const QColor strip = StatusStripColor(tab.Status);
        if (strip.isValid())
            p.fillRect(r.left() + kStripMargin, r.top() + kStripTop,
                       ProgressStripWidth(r.width(), tab.Percent), kStripHeight, strip);
    }
}

void TScanTabStrip::mousePressEvent(QMouseEvent* e) {
    const QPoint pos = e->position().toPoint();
    for (int i = 0; i < Owner.Count(); ++i) {
        TScanTab& tab = Owner.Tab(i);
        if (tab.CloseButton.contains(pos)) {
            tab.CloseRollover = true;
            if (e->buttons() & Qt::LeftButton) tab.CloseDown = true;
            update();
            return;
        }
    }
    if (e->button() != Qt::LeftButton) return;
    for (int i = 0; i < Owner.Count(); ++i)
        if (Owner.Tab(i).Rect.contains(pos)) Owner.SetCurrentIndex(i);
}

void TScanTabStrip::mouseReleaseEvent(QMouseEvent* e) {
    const QPoint pos = e->position().toPoint();
    for (int i = 0; i < Owner.Count(); ++i) {
        TScanTab& tab = Owner.Tab(i);
        if (!tab.CloseButton.contains(pos)) continue;
        tab.CloseDown = false;
        tab.CloseRollover = true;
        update();
        // The release alone decides; the scan refuses unless it is finished.
        if (e->button() == Qt::LeftButton && tab.CloseEnabled && tab.Scan) tab.Scan->PostCloseRequest();
        return;
    }
}

void TScanTabStrip::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pos = e->position().toPoint();
    for (int i = 0; i < Owner.Count(); ++i) {
        TScanTab& tab = Owner.Tab(i);
        if (tab.CloseButton.contains(pos)) {
            tab.CloseRollover = true;
        } else {
            tab.CloseRollover = false;
            tab.CloseDown = false;
        }
    }
    update();
}

void TScanTabStrip::leaveEvent(QEvent*) {
    for (int i = 0; i < Owner.Count(); ++i) {
        Owner.Tab(i).CloseRollover = false;
        Owner.Tab(i).CloseDown = false;
    }
    update();
}

void TScanTabStrip::contextMenuEvent(QContextMenuEvent* e) {
    if (Owner.OnTabMenu) Owner.OnTabMenu(e->pos(), e->globalPos());
}
