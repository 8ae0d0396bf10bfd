// Test main: a Qt application object on the GUI thread (a widget one when the
// test program links Qt Widgets), then GoogleTest. The tests run without the
// machine's FUSE and network mounts where a mount namespace can be made: a test
// that reads the disks, or starts the program, then finds the same mounts on
// any machine, and none whose server stopped.
#include "TestSupport.h"
#include "tests/support/ServedMounts.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Tests never need a display (test discovery runs without the ctest environment).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Before any thread: every thread the tests start shares the table.
    DetachServedMounts();
    auto app = CreateTestApplication(argc, argv);
    InitTestPlatform();
    return RUN_ALL_TESTS();
}
