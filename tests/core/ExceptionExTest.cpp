/*
 * Checks that ExceptionEx keeps each constructor argument in its field through a copy, and that
 * wrapping an Exception takes over that exception's message.
 */
#include "core/ExceptionEx.h"

#include <gtest/gtest.h>

TEST(ExceptionEx, KeepsItsFieldsAndCopies) {
    ExceptionEx e("AudioHash", 42, "InitNewAudio", "Cannot process this file", 32, "detail", 5);
    ExceptionEx copy(e);
    EXPECT_EQ(copy.Message, "Cannot process this file");
    EXPECT_EQ(copy.SourceFile, "AudioHash");
    EXPECT_EQ(copy.Line, 42);
    EXPECT_EQ(copy.FunctionName, "InitNewAudio");
    EXPECT_EQ(copy.Level, 32);
    EXPECT_EQ(copy.Detail, "detail");
    EXPECT_EQ(copy.ErrorCode, 5);
    ExceptionEx wrapped("ScanFileImage", 7, "Execute", Exception("inner"), 4, "", -1);
    EXPECT_EQ(wrapped.Message, "inner");
}
