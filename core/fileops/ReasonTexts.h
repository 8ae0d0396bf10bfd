// The user's texts of the engine's reasons.
//
// The engine gives its reasons as fixed English texts (the results of
// FileOpResultText and MovedListResultText, the Detail of a status,
// FileLockReason), which its logs keep as they are. What the window shows
// comes from the language table: each fixed English reason has a text id of
// its own (core/TextIds.h, kReason...), and the one table here maps the English
// to that id. A reason the table lacks is shown in English; the tests read the
// sources for reasons without an id.
#pragma once

#include "core/fileops/FileOps.h"
#include "core/fileops/MovedList.h"
#include "platform/Types.h"

#include <utility>
#include <vector>

// The text id of a fixed English reason; 0 when the table has none.
int ReasonTextId(const char* english);
// The reason in the user's language; the English itself when the table has no id for it.
UnicodeString ReasonText(const char* english);
// As FileOpReason and MovedListReason say it, in the user's language; the
// system's error text (strerror) follows in brackets, with its number.
UnicodeString UserFileOpReason(const TFileOpStatus& status);
UnicodeString UserMovedListReason(const TMovedListStatus& status);
// The status's Detail alone, with the path it names and the system's error text.
UnicodeString UserFileOpDetail(const TFileOpStatus& status);

// Every entry of the table: the English and its text id.
const std::vector<std::pair<const char*, int>>& ReasonTextTable();
