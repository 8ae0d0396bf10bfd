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
// Icons of the tree (TDirIcon) come from the icon theme, else from pictures
// drawn here; the four arrow pictures are drawn with QPainter.
#pragma once

#include "sources/TreeEx.h"

#include <QAbstractScrollArea>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPointer>

#include <functional>
#include <vector>

class QAction;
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
    std::vector<QPixmap> Icons;
    std::vector<QPixmap> Arrows; // collapsed, collapsed hot, expanded, expanded hot
};
