#include "ui/Main.h"

#include "core/Logs.h"

#include <QCloseEvent>

TfMain* fMain = nullptr;

TfMain::TfMain() {
    setWindowTitle("Corvina");
    resize(1000, 700);
    PrepareLogs();
}

TfMain::~TfMain() = default;

void TfMain::PrepareLogs() {
    // Entries handed over by other threads reach this window from now on.
    Logs->SetLogWindow(Handle());
}

void TfMain::Dispatch(TMessage& message) {
    switch (message.Msg) {
    case WM_LOG_ENTRY:
        Logs->WriteAsyncEntry(message);
        break;
    default:
        break;
    }
}

void TfMain::closeEvent(QCloseEvent* event) {
    event->accept();
}
