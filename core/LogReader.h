// Reads a log file written by TLogs back into entry texts, for tests and for
// people reading a user's log (the corvina-logread tool).
#pragma once

#include "platform/Types.h"

#include <QStringList>

struct TLogFile {
    QStringList Entries; // plain texts, each ending with CR LF CR LF
    bool HasBom = false;
    int BadRecords = 0; // records whose frame or header did not fit
};

TLogFile ReadLogFile(const UnicodeString& path);
TLogFile ParseLog(const QByteArray& bytes);
