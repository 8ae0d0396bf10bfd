// Small routines over widgets that the window code shares.
//
// A redraw lock around a bulk change (the grid, the folder tree, the
// configuration page), positions of a widget and of the mouse in the coordinates
// of its window, and the copying of a template widget's properties onto a fresh
// one (the main window's hidden "...Ref" templates are cloned for each result
// tab). GUI thread only.
#pragma once

#include <QPoint>

class QObject;
class QWidget;

// Stops painting the widget and its children until UnlockRedraw. No nesting
// count: one UnlockRedraw always resumes.
void LockRedraw(QWidget* control);
// Resumes painting and repaints the widget and all its children.
void UnlockRedraw(QWidget* control);

// The widget's position in its window: the sum of its and its parents' positions,
// the window's own position left out. A widget without parent, or a window, gives
// its own position.
QPoint GetControlFormPos(const QWidget* control);
// The mouse in the widget's coordinates.
QPoint GetMousePosIn(const QWidget* control);
// The mouse in the coordinates of the application's main window (screen
// coordinates when there is none).
QPoint GetMousePosInMainForm();

// Gives target the stored, writable properties of source, except its name.
// Like a component stream, a property left at its default is not copied: font
// and palette only when set on the source, an empty picture never, the hidden
// state only when the source was hidden explicitly. Only the object itself is copied, not its children.
void CloneComponent(QObject* target, const QObject* source);
