// ExceptionEx: the program's one exception type.
//
// It carries its origin (source module, line, function), a log level, the
// operating-system error code (-1 for none) and a detail text, which becomes
// the dump of the log entry. Handlers that can go on log it through
// TLogs::LogExceptionEx and carry on; the program entry shows what nothing
// else caught.
#pragma once

#include "platform/Exception.h"

class ExceptionEx : public Exception {
public:
    ExceptionEx(UnicodeString sourceFile, int line, UnicodeString functionName, UnicodeString message,
                int level, UnicodeString detail, int errorCode);
    // Wraps a caught platform exception: the message is the inner one's.
    ExceptionEx(UnicodeString sourceFile, int line, UnicodeString functionName, const Exception& inner,
                int level, UnicodeString detail, int errorCode);
    ExceptionEx(const ExceptionEx& other);
    ~ExceptionEx() override;

    UnicodeString SourceFile;
    int Line;
    UnicodeString FunctionName;
    int ErrorCode;
    int Level;
    UnicodeString Detail;
};
