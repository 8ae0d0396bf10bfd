// What the benchmarks of the main window set up: an offscreen platform and a
// temporary user home made before the application, then, once it exists, no
// message box that waits, no request that leaves the machine and a log of
// their own. Header only; the programs that include it link the window library.
#pragma once

#include "core/Logs.h"
#include "platform/MessageBox.h"
#include "platform/Messages.h"
#include "ui/VersionCheck.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

struct TWindowBenchHome {
    // Before the QApplication.
    TWindowBenchHome() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
            const QString folder = Home.path() + "/" + name;
            QDir().mkpath(folder);
            QFile::setPermissions(folder,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            qputenv(name, QFile::encodeName(folder));
        }
    }
    // After the QApplication.
    void Start() {
        InitMessages();
        SetMessageBoxHandler([](const UnicodeString&, const UnicodeString&, unsigned) { return IDOK; });
        VersionService().BaseAddress = "https://127.0.0.1:1/";
        Logs = new TLogs(0, Home.path() + "/Logs.txt");
    }
    ~TWindowBenchHome() {
        delete Logs;
        Logs = nullptr;
    }
    QTemporaryDir Home;
};
