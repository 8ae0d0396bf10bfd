// Logging of a failure that the table code catches: a create or open that
// answers a result code, a clean-up after a failure, a destructor. Whoever
// drops a failure logs it here first. Call inside a catch block.
#pragma once

#include "platform/Types.h"

// Logs the exception being handled as an Error of "DBLite" at the fixed line
// (an ExceptionEx as raised) and answers its reason in words for the user.
UnicodeString LogCaught(int line, const char* function);

// The same where nothing may escape: a clean-up after a failure, a destructor.
void LogDropped(int line, const char* function) noexcept;

// Whether the exception being handled is a table file's lock that another process holds. Call inside a
// catch block.
bool CaughtLockHeld() noexcept;
