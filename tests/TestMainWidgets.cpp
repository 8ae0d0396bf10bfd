// Linked into test programs of widget libraries: their application object is a QApplication.
#include "TestSupport.h"

#include <QApplication>

std::unique_ptr<QCoreApplication> CreateTestApplication(int& argc, char** argv) {
    return std::make_unique<QApplication>(argc, argv);
}
