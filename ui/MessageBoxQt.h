// The message box handler that shows real Qt message boxes.
#pragma once

#include "platform/Types.h"

int QtMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned flags);
