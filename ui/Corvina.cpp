#include "ui/Corvina.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/WinVersion.h"
#include "platform/MessageBox.h"
#include "platform/Messages.h"
#include "platform/Signals.h"
#include "platform/Thread.h"
#include "sysinfo/SysInfo.h"
#include "ui/Main.h"
#include "ui/MessageBoxQt.h"

#include <QApplication>
#include <QPointer>

#include <memory>
#include <new>

void ShowErrorMessage(const UnicodeString& detail) {
    UnicodeString caption = "Error";
    UnicodeString text = "An error occurred.";
    if (AppLang) {
        caption = GetText(TextId::kCaptionError);
        text = GetText(TextId::kUnexpectedError);
    }
    text += "\r\n\r\n\"" + detail + "\"";
    LangMessageBox(text, MB_ICONERROR, 0, caption);
}

void ShowExceptionEx(const ExceptionEx& e) {
    LangMessageBox(e.Message, MB_ICONERROR, 0,
                   AppLang ? GetText(TextId::kCaptionError) : UnicodeString("Error"));
}

namespace {

void logFromEntry(int line, const UnicodeString& message) {
    if (Logs) Logs->Log("Corvina", line, "wWinMain", message, llError, message, -1, false);
}

void fatalSignal(int sig) {
    if (Logs) Logs->WriteFatalSignalRecord(sig);
}

} // namespace

int RunProgram(int& argc, char** argv, const std::function<QWidget*()>& createMainForm) {
    std::unique_ptr<QApplication> ownApp;
    int exitCode = 0;
    QPointer<QWidget> mainForm;
    try {
        if (!QCoreApplication::instance()) ownApp = std::make_unique<QApplication>(argc, argv);
        SetMainThread();
        InitMessages();
        if (!HasMessageBoxHandler()) SetMessageBoxHandler(QtMessageBox);
        WinVer = GetWindowsVersion();
        SetMemorySnapshotSource(GetMemorySnapshot);
        PrepareLogs();
        SetThreadExceptionHook(LogThreadException);
        InstallFatalSignalHook(fatalSignal);
        mainForm = createMainForm();
        // A logout or Ctrl-C closes the window as the user's close does.
        InstallCloseSignals([form = mainForm] {
            if (form) form->close();
        });
        mainForm->show();
        QApplication::exec();
    } catch (const ExceptionEx& e) {
        if (Logs) Logs->LogExceptionEx(e, false);
        ShowExceptionEx(e);
        exitCode = 1;
    } catch (const Exception& e) {
        // Each kind of platform error has its own line in the log.
        const int line = dynamic_cast<const EInvalidPointer*>(&e)    ? 185
                         : dynamic_cast<const EAccessViolation*>(&e) ? 190
                         : dynamic_cast<const EDivByZero*>(&e)       ? 195
                                                                     : 200;
        logFromEntry(line, e.Message);
        ShowErrorMessage(e.Message);
        exitCode = 1;
    } catch (...) {
        if (Logs) Logs->Log("Corvina", 205, "wWinMain", "Generic exception ...!", llError, "", -1, false);
        ShowErrorMessage("Generic exception ...!");
        exitCode = 1;
    }
    // The form goes first, so that whatever it closes may still log; the log's
    // last entry is then the last of the file.
    delete mainForm.data();
    fMain = nullptr;
    InstallFatalSignalHook(nullptr);
    SetThreadExceptionHook(nullptr);
    delete Logs;
    Logs = nullptr;
    return exitCode;
}

int wWinMain(int& argc, char** argv) {
    return RunProgram(argc, argv, [] {
        fMain = nullptr;
        fMain = new TfMain;
        return static_cast<QWidget*>(fMain);
    });
}
