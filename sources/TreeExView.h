// TTreeExView: the painted face of the folder tree in a scroll area.
//
// It attaches to a window's QAbstractScrollArea (the configuration page's
// sbDirs), paints only the rows in its viewport, hit-tests the arrow, icon,
// tick box and caption of a row, and turns the mouse and the keyboard into the
// tree's operations: a click on the arrow or a double click on the icon or the
// caption toggles, a click on the icon or the caption selects, a release over
// the tick box or Space on the selected row ticks, a click on the background
// clears the selection, a right click on a row (not on its arrow) opens the one
// shared menu ("Open in the file manager", "Refresh"). Refresh is queued, so
// the rebuild runs after the menu's command has returned.
//
// The keys of a desktop tree view: Up and Down, Home and End, Page Up and Page
// Down select another shown row (the first one when none is shown selected);
// Right expands the selected row, or on an expanded one selects its first
// child; Left collapses it, or on a collapsed one selects its parent; typed
// characters select the next row whose caption starts with them, without
// regard to case (a pause of the keyboard interval starts a new search, the
// same character typed again goes on to the next match). A row selected by the
// keyboard is scrolled into view.
//
// Icons of the tree (TDirIcon) come from the icon theme, else from pictures
// drawn here; the four arrow pictures are drawn with QPainter.
#pragma once

#include "sources/TreeEx.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPointer>

#include <functional>
#include <vector>

class QAction;
class QKeyEvent;
class QMenu;
class QUrl;

class TTreeExView : public QObject {
    Q_OBJECT
public:
    // Paints tree in area's viewport; neither is owned. The tree takes the
    // view's caption measure and layout hook.
    TTreeExView(QAbstractScrollArea* area, TTreeEx* tree);
    ~TTreeExView() override;

    // Opens a folder in the desktop's file manager; QDesktopServices::openUrl unless replaced.
    std::function<bool(const QUrl&)> OpenUrl;

    QAbstractScrollArea* Area() const { return Box; }
    QMenu* Menu() const { return PopupMenu; }
    QAction* OpenAction() const { return OpenItem; }
    QAction* RefreshAction() const { return RefreshItem; }
    // The node whose menu is open (or was last opened).
    TTreeExNode* MenuNode() const { return PopupNode; }
    // Points the menu at node, as a right click does, without showing it.
    void SetMenuNode(TTreeExNode* node) { PopupNode = node; }

    // The picture of an icon index, and of an arrow (expanded, hot).
    static QPixmap DirIcon(int index);
    static QPixmap ArrowPicture(bool expanded, bool hot);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Paint();
    void SyncScrollBars();
    void MousePress(QPoint at, Qt::MouseButton button, QPoint global);
    void MouseRelease(QPoint at, Qt::MouseButton button);
    void DoubleClick(QPoint at);
    void MouseMove(QPoint at);
    // True when the key was the tree's.
    bool KeyPress(const QKeyEvent* event);
    void SelectRow(int index);
    void TypeAhead(const QString& text);
    void ScrollTo(const TTreeExNode* node);
    void OpenFolder();
    void SetTexts();

    QPointer<QAbstractScrollArea> Box; // may go before the view
    TTreeEx* Tree;
    QMenu* PopupMenu;
    QAction* OpenItem;
    QAction* RefreshItem;
    TTreeExNode* PopupNode = nullptr;
    // The press that a release completes.
    TTreeExNode* PressedNode = nullptr;
    TTreeExPart PressedPart = tpNone;
    // The mouse: over which arrow or caption.
    TTreeExNode* HotNode = nullptr;
    TTreeExPart HotPart = tpNone;
    bool Syncing = false;
    // The characters typed so far for the search by caption, and when the last came.
    QString Typed;
    QElapsedTimer TypedClock;
    std::vector<QPixmap> Icons;
    std::vector<QPixmap> Arrows; // collapsed, collapsed hot, expanded, expanded hot
};
