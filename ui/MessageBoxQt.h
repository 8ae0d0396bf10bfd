// The message box handler that shows real Qt message boxes. Their caption
// comes with the call; their standard buttons (Yes, No, OK, Cancel) show the
// language table's words, not Qt's. A box belongs to the active window, or to
// the main window when no shown window is active.
#pragma once

#include "platform/Types.h"

#include <memory>

class QMessageBox;
class QWidget;

// The box QtMessageBox shows, made but not shown; flags as ShowMessageBox takes them.
std::unique_ptr<QMessageBox> MakeQtMessageBox(const UnicodeString& text, const UnicodeString& caption,
                                              unsigned flags, QWidget* parent);
int QtMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned flags);
