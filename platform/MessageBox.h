// Message boxes. The engine only asks; the GUI installs the handler that shows
// a real box (ui/), and tests install a recorder, so that nothing ever blocks
// in a headless run. Without a handler the text goes to standard error and the
// answer is the first button's (IDOK, IDYES).
#pragma once

#include "platform/Types.h"

#include <functional>

// flags: MB_ICON* | MB_* buttons, as Windows. Returns IDOK, IDYES, IDNO, IDCANCEL.
using TMessageBoxHandler =
    std::function<int(const UnicodeString& text, const UnicodeString& caption, unsigned flags)>;

void SetMessageBoxHandler(TMessageBoxHandler handler);
bool HasMessageBoxHandler();
int ShowMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned flags);
