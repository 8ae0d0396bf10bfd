#include "core/ExceptionEx.h"

ExceptionEx::ExceptionEx(UnicodeString sourceFile, int line, UnicodeString functionName,
                         UnicodeString message, int level, UnicodeString detail, int errorCode)
    : Exception(std::move(message)), SourceFile(std::move(sourceFile)), Line(line),
      FunctionName(std::move(functionName)), ErrorCode(errorCode), Level(level), Detail(std::move(detail)) {}

ExceptionEx::ExceptionEx(UnicodeString sourceFile, int line, UnicodeString functionName,
                         const Exception& inner, int level, UnicodeString detail, int errorCode)
    : ExceptionEx(std::move(sourceFile), line, std::move(functionName), inner.Message, level,
                  std::move(detail), errorCode) {}

ExceptionEx::ExceptionEx(const ExceptionEx& other)
    : Exception(other.Message), SourceFile(other.SourceFile), Line(other.Line),
      FunctionName(other.FunctionName), ErrorCode(other.ErrorCode), Level(other.Level), Detail(other.Detail) {
}

ExceptionEx::~ExceptionEx() = default;
