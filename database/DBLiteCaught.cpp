#include "database/DBLiteCaught.h"

#include "core/ExceptionEx.h"
#include "core/LibGen.h"
#include "core/Logs.h"

#include <cerrno>

UnicodeString LogCaught(int line, const char* function) {
    try {
        throw;
    } catch (const ExceptionEx& e) {
        if (Logs) Logs->LogExceptionEx(e, false);
        // The table's file is locked while a process has it open.
        if (e.ErrorCode == EWOULDBLOCK) return "The file is in use by another process.";
        return e.ErrorCode > 0 ? e.Message + " " + SysErrorText(e.ErrorCode, 0) : e.Message;
    } catch (const Exception& e) {
        if (Logs) Logs->LogException("DBLite", line, function, e, llError, "", -1, false);
        return e.Message;
    } catch (const std::exception& e) {
        const Exception wrapped(QString::fromLocal8Bit(e.what()));
        if (Logs) Logs->LogException("DBLite", line, function, wrapped, llError, "", -1, false);
        return wrapped.Message;
    } catch (...) {
        const Exception wrapped("Unknown exception");
        if (Logs) Logs->LogException("DBLite", line, function, wrapped, llError, "", -1, false);
        return wrapped.Message;
    }
}

void LogDropped(int line, const char* function) noexcept {
    try {
        LogCaught(line, function);
    } catch (...) {
        // The log itself failed: nothing is left to tell.
    }
}

bool CaughtLockHeld() noexcept {
    try {
        throw;
    } catch (const ExceptionEx& e) {
        return e.ErrorCode == EWOULDBLOCK;
    } catch (...) {
        return false;
    }
}
