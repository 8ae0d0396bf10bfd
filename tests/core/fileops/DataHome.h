// A private data home for a test: XDG_DATA_HOME (and HOME) pointed at a folder
// of the test while it lives, so that the trash and the program's data folder
// are the test's own.
#pragma once

#include "core/fileops/FileOps.h"

#include <QByteArray>
#include <QtGlobal>

class TDataHome {
public:
    explicit TDataHome(const QByteArray& home) : OldXdg(qgetenv("XDG_DATA_HOME")), OldHome(qgetenv("HOME")) {
        Home = home;
        MakeFolders(home + "/.local/share", 0700);
        qputenv("HOME", home);
        qputenv("XDG_DATA_HOME", home + "/.local/share");
    }
    ~TDataHome() {
        qputenv("XDG_DATA_HOME", OldXdg);
        qputenv("HOME", OldHome);
    }
    TDataHome(const TDataHome&) = delete;
    TDataHome& operator=(const TDataHome&) = delete;
    QByteArray Trash() const { return Home + "/.local/share/Trash"; }
    QByteArray Home;

private:
    QByteArray OldXdg, OldHome;
};
