// Test main: a Qt application object on the GUI thread (a widget one when the
// test program links Qt Widgets), then GoogleTest.
#include "TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Tests never need a display (test discovery runs without the ctest environment).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    auto app = CreateTestApplication(argc, argv);
    InitTestPlatform();
    return RUN_ALL_TESTS();
}
