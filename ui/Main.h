// TfMain: the main window.
//
// Its constructor runs the start-up steps; any of them may raise, and the
// program entry then logs the error, shows it and ends. It receives the window
// messages of the other threads through Dispatch.
#pragma once

#include "platform/Messages.h"

#include <QMainWindow>

#include <memory>

class TAVcodec;

class TfMain : public QMainWindow, public TMessageTarget {
    Q_OBJECT
public:
    TfMain();
    ~TfMain() override;

    void Dispatch(TMessage& message) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Start-up steps, in this order; a step that cannot go on raises ExceptionEx.
    void PrepareWorkingDirectory();
    void PrepareLang();
    void PrepareDB();
    void PrepareLogs();
    // Loads the video decoding libraries; raises "Missing dll video" when one is missing.
    void PrepareVideoLibraries();
    void FreeStartupObjects();

    // The window's own video reader, made once the libraries are loaded; never called.
    std::unique_ptr<TAVcodec> AvLib;
    // The language file's base name ("LangEN"); a setting once settings exist.
    UnicodeString LangDll;
    // Number of starts, this one included; kept in memory until the settings keep it.
    int StartsNb = 0;
};

// The data folder; set by the working-directory step.
extern UnicodeString WorkingFolder;

// The one main form; null before the entry creates it.
extern TfMain* fMain;
