// scan_bench: a whole scan without a window (options in scan/control/ScanHarness.h).
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/control/ScanHarness.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SetMainThread();
    InitMessages();
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    QTextStream out(stdout);
    QTextStream err(stderr);
    return nsScan::RunScanHarness(args, out, err);
}
