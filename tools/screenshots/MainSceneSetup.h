// What a scene of the main window sets up before the window and undoes after it.
#pragma once

#include "core/Lang.h"
#include "core/Logs.h"
#include "platform/MessageBox.h"
#include "ui/VersionCheck.h"

#include <QTemporaryDir>

// Made before the window and undone after it: the program's language object comes
// back, the window's own log goes, no box waits and no request leaves the machine.
struct TMainSceneSetup {
    TMainSceneSetup() : SavedLang(AppLang) {
        AppLang = nullptr;
        SetMessageBoxHandler([](const UnicodeString&, const UnicodeString&, unsigned) { return IDOK; });
        VersionService().BaseAddress = "https://127.0.0.1:1/";
        if (!Logs) {
            Logs = new TLogs(2, LogFolder.path() + "/Logs.txt");
            OwnLog = true;
        }
    }
    ~TMainSceneSetup() {
        if (OwnLog) {
            delete Logs;
            Logs = nullptr;
        }
        AppLang = SavedLang;
    }
    TLang* SavedLang;
    QTemporaryDir LogFolder;
    bool OwnLog = false;
};
