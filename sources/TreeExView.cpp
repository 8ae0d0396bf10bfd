/*
 * Paints a TTreeEx into a scroll area's viewport and turns mouse and key input into the tree's
 * user operations. One event filter, installed on the area and on its viewport, routes paint,
 * resize, mouse and key events. The tree's scroll positions stay in step with the scroll bars
 * through OnLayout and the bars' valueChanged signals, with Syncing stopping the loop between
 * them. Row parts come from the tree's PartRect and HitTest, and icons come from the desktop theme
 * with drawn shapes as a fallback. A tree operation may fire events whose receivers rebuild the
 * tree, so the view checks every node pointer it kept with Contains before using it again.
 */
#include "sources/TreeExView.h"

#include "core/Lang.h"
#include "core/TextIds.h"
#include "scan/model/ScanItem.h"
#include "sources/FolderReads.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>

using namespace TreeExMetrics;

namespace {

// The number of rows of kThemeNames; DirIcon gives an empty pixmap for any index outside it.
constexpr int kDirIconCount = 22;
constexpr int kCaptionPointSize = 10;
// The background fill behind a selected caption.
const QColor kSelectedBack(118, 170, 233);

// Theme names of the icon list, by TDirIcon; the first that the theme has is taken.
const char* const kThemeNames[kDirIconCount][2] = {
    {"user-desktop", nullptr},
    {"computer", nullptr},
    {"network-workgroup", "network-wired"},
    {"drive-harddisk-system", "drive-harddisk"},
    {"drive-harddisk", nullptr},
    {"drive-removable-media", "media-removable"},
    {"folder-remote", "network-server"},
    {"drive-optical", "media-optical"},
    {"folder", nullptr},
    {"network-server", nullptr},
    {"folder", nullptr},
    {"user-home", "folder"},
    {"folder-documents", "folder"},
    {"folder-pictures", "folder"},
    {"folder-videos", "folder"},
    {"folder-music", "folder"},
    {"folder-download", "folder"},
    {"user-desktop", "folder"},
    {"multimedia-player", "phone"},
    {"folder-cloud", "folder-remote"},
    {"folder-cloud", "folder-remote"},
    {"folder-cloud", "folder-remote"},
};

// The shape drawn when the theme has no icon.
enum TShape { shFolder, shDrive, shScreen, shGlobe, shDisc };

// Picks the fallback shape for an icon index; an index not listed here draws a folder.
TShape ShapeOf(int index) {
    switch (index) {
    case 1:
    case 0:
        return shScreen;
    case 2:
    case 9:
        return shGlobe;
    case 3:
    case 4:
    case 5:
    case 6:
    case 18:
        return shDrive;
    case 7:
        return shDisc;
    default:
        return shFolder;
    }
}

// An index not listed here gets the default yellow.
QColor ColourOf(int index) {
    switch (index) {
    case 3:
        return QColor(70, 120, 200);
    case 5:
        return QColor(90, 160, 90);
    case 6:
    case 19:
    case 20:
    case 21:
        return QColor(80, 150, 210);
    case 11:
        return QColor(210, 140, 60);
    default:
        return QColor(225, 180, 60);
    }
}

// Draws a 16 by 16 fallback icon on a transparent pixmap. Its outline is the fill colour darkened,
// and the half-pixel coordinates put the outlines on pixel centres under antialiasing.
QPixmap DrawnIcon(int index) {
    QPixmap pixmap(kIconSize, kIconSize);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fill = ColourOf(index);
    p.setPen(fill.darker(160));
    p.setBrush(fill);
    switch (ShapeOf(index)) {
    case shFolder: {
        QPainterPath tab;
        tab.addRoundedRect(QRectF(1.5, 2.5, 6, 3), 1, 1);
        p.drawPath(tab);
        p.drawRoundedRect(QRectF(1.5, 4.5, 13, 9), 1.5, 1.5);
        break;
    }
    case shDrive:
        p.drawRoundedRect(QRectF(1.5, 4.5, 13, 7), 1.5, 1.5);
        p.setBrush(QColor(120, 230, 120));
        p.drawEllipse(QPointF(11.5, 8), 1, 1);
        break;
    case shScreen:
        p.setBrush(QColor(90, 140, 200));
        p.drawRoundedRect(QRectF(1.5, 2.5, 13, 9), 1, 1);
        p.setBrush(fill.darker(140));
        p.drawRect(QRectF(5.5, 12.5, 5, 2));
        break;
    case shGlobe:
        p.setBrush(QColor(90, 160, 220));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
        p.drawEllipse(QRectF(5, 1.5, 6, 13));
        break;
    case shDisc:
        p.setBrush(QColor(200, 200, 215));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(6, 6, 4, 4));
        break;
    }
    return pixmap;
}

// The width of a caption. Latin text is the sum of its characters' advances,
// kept per character: a folder of 100,000 names is measured in a few
// milliseconds. Other scripts, which shape their characters together, are
// measured whole.
std::function<int(const UnicodeString&)> CaptionMeasure(const QFont& font) {
    constexpr char16_t kSimpleEnd = 0x300; // below the combining marks
    // One cached advance per code unit below kSimpleEnd, -1 until first measured. The vector is
    // shared into the returned function, so the cache lives as long as the tree keeps that
    // function.
    auto advances = std::make_shared<std::vector<int>>(kSimpleEnd, -1);
    const QFontMetrics metrics(font);
    return [advances, metrics](const UnicodeString& caption) {
        int width = 0;
        for (const QChar c : caption) {
            // The first character at or above the limit abandons the sum and measures the whole
            // caption at once.
            if (c.unicode() >= kSimpleEnd) return metrics.horizontalAdvance(caption);
            int& advance = (*advances)[c.unicode()];
            if (advance < 0) advance = metrics.horizontalAdvance(c);
            width += advance;
        }
        return width;
    };
}

} // namespace

QPixmap TTreeExView::DirIcon(int index) {
    if (index < 0 || index >= kDirIconCount) return {};
    // Tries the row's theme names in order and skips nulls; a shape is drawn only when the theme
    // has none of them.
    for (const char* name : kThemeNames[index]) {
        if (!name) continue;
        const QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
        if (!icon.isNull()) return icon.pixmap(kIconSize, kIconSize);
    }
    return DrawnIcon(index);
}

QPixmap TTreeExView::ArrowPicture(bool expanded, bool hot) {
    QPixmap pixmap(kArrowSize, kArrowSize);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Hot arrows are blue and others grey. An expanded arrow is a filled corner triangle, a
    // collapsed one an open triangle pointing right.
    const QColor colour = hot ? QColor(30, 144, 255) : QColor(110, 110, 110);
    p.setPen(colour);
    p.setBrush(expanded ? colour : QColor(Qt::transparent));
    QPolygonF arrow;
    if (expanded)
        arrow << QPointF(10.5, 4.5) << QPointF(10.5, 10.5) << QPointF(4.5, 10.5);
    else
        arrow << QPointF(5.5, 3.5) << QPointF(10, 7.5) << QPointF(5.5, 11.5);
    p.drawPolygon(arrow);
    return pixmap;
}

TTreeExView::TTreeExView(QAbstractScrollArea* area, TTreeEx* tree) : Box(area), Tree(tree) {
    OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    for (int i = 0; i < kDirIconCount; ++i)
        Icons.push_back(DirIcon(i));
    // Index = 2 when expanded plus 1 when hot, which is how Paint picks: 0 collapsed, 1 collapsed
    // and hot, 2 expanded, 3 expanded and hot.
    for (int i = 0; i < 4; ++i)
        Arrows.push_back(ArrowPicture(i >= 2, i % 2 == 1));
    QFont font = Box->font();
    font.setPointSize(kCaptionPointSize);
    Box->viewport()->setFont(font);
    // Tracking delivers moves without a button held, which the hover highlight needs.
    Box->viewport()->setMouseTracking(true);
    Box->setFocusPolicy(Qt::StrongFocus);
    // The viewport's filter takes paint and mouse events, and the area's filter takes key presses,
    // since the area holds the focus.
    Box->viewport()->installEventFilter(this);
    Box->installEventFilter(this);
    Box->verticalScrollBar()->setSingleStep(kRowPitch);
    Box->horizontalScrollBar()->setSingleStep(kIndent);

    PopupMenu = new QMenu(Box);
    OpenItem = PopupMenu->addAction(QString());
    RefreshItem = PopupMenu->addAction(QString());
    SetTexts();
    // Open and Refresh act on PopupNode, the node last right-clicked.
    connect(OpenItem, &QAction::triggered, this, [this] { OpenFolder(); });
    // The rebuild that Refresh starts deletes every node, the menu's own included:
    // it runs once the command has returned.
    connect(RefreshItem, &QAction::triggered, this, [this] {
        TTreeExNode* node = PopupNode;
        // Queued with no delay, so it runs after the menu's signal has returned. The node is
        // checked with Contains because it may have been deleted meanwhile.
        QTimer::singleShot(0, this, [this, node] {
            if (Tree->Contains(node)) Tree->RequestRefresh(node);
        });
    });

    // While SyncScrollBars writes the bars, Syncing keeps those writes from coming back here.
    // Scrolling by the user copies the value into the tree and repaints.
    connect(Box->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (Syncing) return;
        Tree->VertPosition = value;
        Box->viewport()->update();
    });
    connect(Box->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (Syncing) return;
        Tree->HorzPosition = value;
        Box->viewport()->update();
    });

    // Measures with the same font the viewport paints with, so the layout's caption widths match
    // what Paint draws.
    Tree->MeasureCaption = CaptionMeasure(font);
    Tree->OnLayout = [this] { SyncScrollBars(); };
    Tree->OnTextsChanged = [this] { SetTexts(); };
}

TTreeExView::~TTreeExView() {
    // The hooks are cleared so that the tree, if it outlives the view, calls nothing of it.
    Tree->MeasureCaption = nullptr;
    Tree->OnLayout = nullptr;
    Tree->OnTextsChanged = nullptr;
}

void TTreeExView::SetTexts() {
    OpenItem->setText(GetText(TextId::kTreeOpenFolder));
    RefreshItem->setText(GetText(TextId::kTreeRefresh));
}

void TTreeExView::SyncScrollBars() {
    if (!Box) return;
    // Nodes may be gone: forget every pointer the view kept.
    if (!Tree->Contains(HotNode)) HotNode = nullptr;
    if (!Tree->Contains(PressedNode)) PressedNode = nullptr;
    const QSize page = Box->viewport()->size();
    Syncing = true;
    QScrollBar* v = Box->verticalScrollBar();
    // The range is the part that does not fit: 225 px of content in a 200 px viewport gives 0 to
    // 25.
    v->setRange(0, std::max(0, Tree->VertRange - page.height()));
    v->setPageStep(page.height());
    v->setValue(Tree->VertPosition);
    QScrollBar* h = Box->horizontalScrollBar();
    h->setRange(0, std::max(0, Tree->HorzRange - page.width()));
    h->setPageStep(page.width());
    h->setValue(Tree->HorzPosition);
    Syncing = false;
    // Read back because setValue clamps to the new range: a position beyond a shrunken range is
    // pulled back to its end.
    Tree->VertPosition = v->value();
    Tree->HorzPosition = h->value();
    Box->viewport()->update();
}

bool TTreeExView::eventFilter(QObject* watched, QEvent* event) {
    // On the area only key presses are consumed, and only those KeyPress handles; everything else
    // passes on.
    if (watched == Box) return event->type() == QEvent::KeyPress && KeyPress(static_cast<QKeyEvent*>(event));
    if (watched != Box->viewport()) return false;
    switch (event->type()) {
    case QEvent::Paint:
        Paint();
        return true;
    case QEvent::Resize:
        // Passed on after syncing, so the viewport still gets its own resize handling.
        SyncScrollBars();
        return false;
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        MousePress(e->position().toPoint(), e->button(), e->globalPosition().toPoint());
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        MouseRelease(e->position().toPoint(), e->button());
        return true;
    }
    case QEvent::MouseButtonDblClick: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton) DoubleClick(e->position().toPoint());
        return true;
    }
    case QEvent::MouseMove:
        MouseMove(static_cast<QMouseEvent*>(event)->position().toPoint());
        return true;
    case QEvent::Leave:
        MouseMove(QPoint(-1, -1));
        return false;
    default:
        return false;
    }
}

void TTreeExView::MousePress(QPoint at, Qt::MouseButton button, QPoint global) {
    Box->setFocus(Qt::MouseFocusReason); // Space then ticks the selected row
    TTreeExPart part = tpNone;
    TTreeExNode* node = Tree->HitTest(at, &part);
    // A right click opens the menu on any part but the arrow and changes neither the selection nor
    // the pressed node.
    if (button == Qt::RightButton) {
        if (node && part != tpArrow) {
            PopupNode = node;
            PopupMenu->popup(global);
        }
        return;
    }
    if (button != Qt::LeftButton) return;
    // A left press only records the node and part; the action waits for the release. A press on
    // empty space clears the selection at once.
    PressedNode = node;
    PressedPart = part;
    if (!node) Tree->ClearSelection();
}

void TTreeExView::MouseRelease(QPoint at, Qt::MouseButton button) {
    if (button != Qt::LeftButton) return;
    TTreeExPart part = tpNone;
    TTreeExNode* node = Tree->HitTest(at, &part);
    // A click counts only when the press and the release hit the same node and part, so sliding
    // off a part cancels it.
    const bool same = node && node == PressedNode && part == PressedPart;
    PressedNode = nullptr;
    if (!same) return;
    // The tree may fire events whose receivers rebuild it: nothing of node is used afterwards.
    switch (part) {
    case tpArrow:
        Tree->Toggle(node);
        break;
    case tpIcon:
    case tpCaption:
        Tree->Select(node);
        break;
    case tpCheckBox:
        Tree->UserTick(node);
        break;
    default:
        break;
    }
    Box->viewport()->update();
}

void TTreeExView::DoubleClick(QPoint at) {
    TTreeExPart part = tpNone;
    TTreeExNode* node = Tree->HitTest(at, &part);
    // The first click has already acted through its press and release. Clearing PressedNode for
    // the icon and caption keeps the coming release from acting again, while the arrow and tick
    // box keep it.
    PressedNode = node;
    PressedPart = part;
    switch (part) {
    case tpIcon:
        PressedNode = nullptr;
        Tree->Toggle(node);
        break;
    case tpCaption:
        PressedNode = nullptr;
        Tree->Select(node);
        // Select may fire events that rebuild the tree, so the node is checked before it is
        // toggled.
        if (Tree->Contains(node)) Tree->Toggle(node);
        break;
    default:
        // The arrow and the tick box take the second click as a click of their own.
        break;
    }
    Box->viewport()->update();
}

void TTreeExView::MouseMove(QPoint at) {
    TTreeExPart part = tpNone;
    TTreeExNode* node = Tree->HitTest(at, &part);
    // Only the arrow and the caption are drawn hot, so a hover elsewhere counts as no hover.
    if (part != tpArrow && part != tpCaption) node = nullptr;
    // Nothing changed, so no repaint is needed.
    if (node == HotNode && (node ? part : tpNone) == HotPart) return;
    HotNode = node;
    HotPart = node ? part : tpNone;
    Box->viewport()->update();
}

bool TTreeExView::KeyPress(const QKeyEvent* event) {
    // Keys with Ctrl, Alt or Meta go on unhandled; Shift does not stop them.
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    const std::vector<TTreeExNode*>& rows = Tree->ShownRows();
    const int count = static_cast<int>(rows.size());
    TTreeExNode* selected = Tree->GetSelectedNode();
    const auto found = std::find(rows.begin(), rows.end(), selected);
    const int index = found == rows.end() ? -1 : static_cast<int>(found - rows.begin());
    // Rows that fit in the viewport, less one, and at least 1: a 200 px viewport gives 200/22 - 1
    // = 8.
    const int page = std::max(1, Box->viewport()->height() / kRowPitch - 1);
    switch (event->key()) {
    case Qt::Key_Space:
        if (selected) Tree->UserTick(selected);
        return true;
    case Qt::Key_Up:
        // With no selected row shown, each movement key picks the first row. Up on row 0 asks for
        // -1 and Down on the last row asks for count; SelectRow ignores both.
        SelectRow(index < 0 ? 0 : index - 1);
        return true;
    case Qt::Key_Down:
        SelectRow(index < 0 ? 0 : index + 1);
        return true;
    case Qt::Key_PageUp:
        SelectRow(index < 0 ? 0 : std::max(0, index - page));
        return true;
    case Qt::Key_PageDown:
        SelectRow(index < 0 ? 0 : std::min(count - 1, index + page));
        return true;
    case Qt::Key_Home:
        SelectRow(0);
        return true;
    case Qt::Key_End:
        // With no rows, count - 1 is -1 and nothing is selected.
        SelectRow(count - 1);
        return true;
    case Qt::Key_Left:
        if (index < 0) return true;
        // Left collapses an expanded row; on a collapsed row it moves to the parent's row when
        // that row is shown.
        if (selected->Expanded()) {
            Tree->Toggle(selected);
        } else if (const auto parent = std::find(rows.begin(), rows.end(), selected->GetParent());
                   parent != rows.end()) {
            SelectRow(static_cast<int>(parent - rows.begin()));
        }
        return true;
    case Qt::Key_Right:
        if (index < 0) return true;
        // Right expands a collapsed row; on an expanded row it steps to the first child, when that
        // child is the next row.
        if (!selected->Expanded())
            Tree->Toggle(selected);
        else if (index + 1 < count && rows[static_cast<std::size_t>(index) + 1]->GetParent() == selected)
            SelectRow(index + 1);
        return true;
    default:
        break;
    }
    const QString text = event->text();
    // Printable text that no key above handled starts or extends a type-ahead search.
    if (text.isEmpty() || !text.at(0).isPrint()) return false;
    TypeAhead(text);
    return true;
}

void TTreeExView::SelectRow(int index) {
    const std::vector<TTreeExNode*>& rows = Tree->ShownRows();
    if (index < 0 || index >= static_cast<int>(rows.size())) return;
    TTreeExNode* node = rows[static_cast<std::size_t>(index)];
    // Selecting lists the folder and lays the rows out again; the node stays.
    Tree->Select(node);
    if (Tree->Contains(node)) ScrollTo(node);
}

void TTreeExView::TypeAhead(const QString& text) {
    // Keys typed within the platform's keyboard input interval build one search, and a longer
    // pause starts a new one.
    if (!TypedClock.isValid() || TypedClock.elapsed() > QApplication::keyboardInputInterval()) Typed.clear();
    TypedClock.start();
    Typed += text;
    // One character typed again and again steps through the rows that start with it.
    const bool repeated = Typed.count(Typed.front()) == Typed.size();
    const QString wanted = repeated ? Typed.left(1) : Typed;
    const std::vector<TTreeExNode*>& rows = Tree->ShownRows();
    const int count = static_cast<int>(rows.size());
    const auto found = std::find(rows.begin(), rows.end(), Tree->GetSelectedNode());
    const int current = found == rows.end() ? -1 : static_cast<int>(found - rows.begin());
    // A longer search may stay on the current row; a first or repeated character moves on.
    const int first = repeated ? current + 1 : std::max(current, 0);
    for (int step = 0; step < count; ++step) {
        // The search wraps around: with 5 rows and a start at 3, it tries rows 3, 4, 0, 1 and 2.
        const int i = (first + step) % count;
        const UnicodeString& caption = rows[static_cast<std::size_t>(i)]->GetCaption();
        // The caption carries a space on each side.
        if (QStringView(caption).sliced(1).startsWith(wanted, Qt::CaseInsensitive)) {
            SelectRow(i);
            return;
        }
    }
}

void TTreeExView::ScrollTo(const TTreeExNode* node) {
    const std::vector<TTreeExNode*>& rows = Tree->ShownRows();
    const auto found = std::find(rows.begin(), rows.end(), node);
    if (found == rows.end()) return;
    // The row with the space above it (the margin for the first row) and the pitch below.
    const int index = static_cast<int>(found - rows.begin());
    // Example: row 3 has top 66 and bottom 5 + 4*22 = 93. In a 60 px viewport scrolled to 0, the
    // bar moves to 33.
    const int top = index * kRowPitch;
    const int bottom = kMargin + (index + 1) * kRowPitch;
    QScrollBar* bar = Box->verticalScrollBar();
    const int height = Box->viewport()->height();
    if (top < bar->value())
        bar->setValue(top);
    else if (bottom > bar->value() + height)
        bar->setValue(bottom - height);
}

void TTreeExView::OpenFolder() {
    // The popup node may have been deleted since the menu opened.
    if (!Tree->Contains(PopupNode)) return;
    const QString path = PopupNode->GetFullPath();
    if (path.isEmpty()) return;
    // Whether it is a folder is asked off the window's thread: a folder that answers late opens then.
    auto ask = std::make_shared<TFolderAsk>();
    ask->Path = nsScan::PathBytes(path);
    ask->StatOnly = true;
    ask->Function = "OpenFolder";
    // The URL is taken now, so a late answer still opens the right path after the node is gone.
    const auto open = [this, url = QUrl::fromLocalFile(path)](const TFolderAnswerPtr& answer) {
        if (answer->IsFolder && OpenUrl) OpenUrl(url);
    };
    // A ready answer comes back here and opens at once; otherwise ReadFolder is given open for the
    // answer that comes later. Either way, only a folder is opened.
    if (const TFolderAnswerPtr answer = ReadFolder(ask, FolderWaitEnd(), this, open)) open(answer);
}

void TTreeExView::Paint() {
    QWidget* viewport = Box->viewport();
    QPainter p(viewport);
    const QPalette palette = viewport->palette();
    p.fillRect(viewport->rect(), palette.color(QPalette::Base));
    const std::vector<TTreeExNode*>& rows = Tree->ShownRows();
    if (rows.empty()) return;
    // Only rows that can touch the viewport are painted. With VertPosition 100 and a height of
    // 200, rows 4 to 14 are painted, clamped to the last row.
    const int first = std::max(0, (Tree->VertPosition - kMargin - 1) / kRowPitch);
    const int last = std::min<int>(static_cast<int>(rows.size()) - 1,
                                   (Tree->VertPosition + viewport->height()) / kRowPitch + 1);
    const QStyle* style = Box->style();
    const QFontMetrics metrics(viewport->font());
    for (int i = first; i <= last; ++i) {
        TTreeExNode* node = rows[static_cast<std::size_t>(i)];
        const bool hotArrow = node == HotNode && HotPart == tpArrow;
        p.drawPixmap(Tree->PartRect(node, tpArrow).topLeft(),
                     Arrows[(node->Expanded() ? 2 : 0) + (hotArrow ? 1 : 0)]);
        const int icon = node->GetIconIndex();
        // An icon index outside the list draws no icon; the row is still painted.
        if (icon >= 0 && icon < static_cast<int>(Icons.size()))
            p.drawPixmap(Tree->PartRect(node, tpIcon).topLeft(), Icons[static_cast<std::size_t>(icon)]);

        QStyleOptionButton box;
        box.rect = Tree->PartRect(node, tpCheckBox);
        box.state = QStyle::State_Enabled;
        // Ticked shows as on, grayed as the partial state, and unticked as off.
        box.state |= node->GetState() == cbChecked  ? QStyle::State_On
                     : node->GetState() == cbGrayed ? QStyle::State_NoChange
                                                    : QStyle::State_Off;
        style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, &p, Box);

        const QRect caption = Tree->PartRect(node, tpCaption);
        const bool selected = node == Tree->GetSelectedNode();
        const bool hot = node == HotNode && HotPart == tpCaption;
        QColor text = palette.color(QPalette::WindowText);
        // A selected caption gets the blue fill and highlighted text. A hovered one shows in the
        // highlight colour, or in the base colour when it is also selected.
        if (selected) {
            p.fillRect(caption, kSelectedBack);
            text = hot ? palette.color(QPalette::Base) : palette.color(QPalette::HighlightedText);
        } else if (hot) {
            text = palette.color(QPalette::Highlight);
        }
        p.setPen(text);
        p.drawText(caption, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, node->GetCaption());
    }
}
