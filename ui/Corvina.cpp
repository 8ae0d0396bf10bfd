#include "ui/Corvina.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/WinVersion.h"
#include "grid/FileCommandRun.h"
#include "grid/GridExport.h"
#include "grid/GridReaders.h"
#include "platform/Folders.h"
#include "platform/MessageBox.h"
#include "platform/Messages.h"
#include "platform/ProcessEnd.h"
#include "platform/ShareClose.h"
#include "platform/Signals.h"
#include "platform/Thread.h"
#include "scan/control/ScanResult.h"
#include "scan/model/PrepareGroupPool.h"
#include "sources/NetworkParts.h"
#include "sysinfo/DiskInfoReads.h"
#include "sysinfo/SysInfo.h"
#include "ui/Main.h"
#include "ui/MessageBoxQt.h"
#include "ui/ProgramServices.h"
#include "ui/Session.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QProcessEnvironment>
#include <QSessionManager>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <unistd.h>

#include <memory>
#include <new>

#include <xcb/xcb.h>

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
    // A file still open on a share would hold the crashed process until the share answers.
    LeaveOpenFilesToACloser();
}

constexpr int kSessionEndRetryMs = 20;
// How long a start waits for an instance that is ending: its end is bounded well below.
constexpr int kOtherEndingWaitMs = 5000;
// How long the end waits for the closes of files read from shares that are under way.
constexpr int kShareClosesWaitMs = 500;

// The desktop session ends: the window closes without a question, its scans
// stopped and its settings saved. A box, dialog or menu that is open still has
// what opened it on the stack, which the close would free: it is dismissed
// first (a box answers as its Escape key does), the settings are saved at
// once, and the close comes back from the main loop.
void endSession(const QPointer<QWidget>& form, bool windowGone = false) {
    if (!form || (!windowGone && !form->isVisible())) return;
    auto* main = qobject_cast<TfMain*>(form.data());
    const bool first = main && !main->SessionEnding;
    if (main) main->SessionEnding = true;
    QWidget* open = QApplication::activePopupWidget();
    if (!open) open = QApplication::activeModalWidget();
    if (open || QThread::currentThread()->loopLevel() > 1) {
        if (first && main->SettingsWritable) main->RegistrySave();
        if (open) open->close();
        QTimer::singleShot(kSessionEndRetryMs, form, [form, windowGone] { endSession(form, windowGone); });
        return;
    }
    form->close();
    // Without its native window the loop may not learn that its last window closed.
    if (windowGone && form && !form->isVisible()) QCoreApplication::quit();
}

// The main window's native window destroyed by another client (a window tool, a
// compositor that went): the user has no window left to close, so the program
// ends as at the session's end. On X the window's own DestroyNotify tells it; one
// that Qt destroys itself no longer is the window's id when its notice arrives.
class TNativeWindowWatch : public QAbstractNativeEventFilter {
public:
    explicit TNativeWindowWatch(QWidget* form) : Form(form) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t" || !Form) return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & ~0x80) != XCB_DESTROY_NOTIFY) return false;
        const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
        if (destroyed->window == 0 || destroyed->window != Form->internalWinId()) return false;
        if (Logs)
            Logs->Log("Corvina", 212, "wWinMain", "The main window was destroyed from outside.", llWarning,
                      "", -1, false);
        QPointer<QWidget> form = Form;
        QTimer::singleShot(0, Form, [form] { endSession(form, true); });
        return false;
    }

private:
    QPointer<QWidget> Form;
};

// The session manager's end of the desktop session reaches the application as
// a Quit: the window ends as on a logout signal. The Quit that follows the
// window's own close passes.
class TSessionEndFilter : public QObject {
public:
    explicit TSessionEndFilter(QWidget* form) : QObject(form), Form(form) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Quit || watched != QCoreApplication::instance() || !Form ||
            !Form->isVisible())
            return false;
        endSession(Form);
        return true;
    }

private:
    QPointer<QWidget> Form;
};

// Every way the desktop session ends: a logout or shutdown (SIGTERM), the
// terminal going (SIGHUP), Ctrl-C (SIGINT), the session manager's Quit, and a
// loop ended without the window's close. The session manager's request to
// commit the data saves the settings, without a question.
void connectSessionEnd(const QPointer<QWidget>& form) {
    InstallCloseSignals([form] { endSession(form); });
    QCoreApplication* app = QCoreApplication::instance();
    app->installEventFilter(new TSessionEndFilter(form));
    QObject::connect(app, &QCoreApplication::aboutToQuit, form, [form] { endSession(form); });
    auto* watch = new TNativeWindowWatch(form);
    app->installNativeEventFilter(watch);
    QObject::connect(form, &QObject::destroyed, app, [app, watch] {
        app->removeNativeEventFilter(watch);
        delete watch;
    });
#if QT_CONFIG(sessionmanager)
    if (auto* gui = qobject_cast<QGuiApplication*>(app))
        QObject::connect(gui, &QGuiApplication::commitDataRequest, form, [form](QSessionManager&) {
            auto* main = qobject_cast<TfMain*>(form.data());
            if (main && main->SettingsWritable) main->RegistrySave();
        });
#endif
}

// The application object of the program: no exception leaves an event handler.
class TApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        return DeliverGuarded([&] { return QApplication::notify(receiver, event); });
    }
};

} // namespace

int RunProgram(int& argc, char** argv, const std::function<QWidget*(TProgramServices&)>& createMainForm,
               TInstanceLock* keptLock) {
    std::unique_ptr<QApplication> ownApp;
    TInstanceLock ownLock;
    TInstanceLock& instanceLock = keptLock ? *keptLock : ownLock;
    // What start-up makes, in this order: the log, then the main form's services.
    std::unique_ptr<TLogs> log;
    TProgramServices services;
    int exitCode = 0;
    QPointer<QWidget> mainForm;
    if (!QCoreApplication::instance() && !DisplayAvailable(QProcessEnvironment::systemEnvironment())) {
        // Qt would abort without a word the user can act on.
        std::fprintf(stderr, "%s\n", kNoDisplayMessage);
        return 1;
    }
    try {
        if (!QCoreApplication::instance()) ownApp = std::make_unique<TApplication>(argc, argv);
        SetMainThread();
        // The desktop entry that the task-bar progress names.
        QGuiApplication::setDesktopFileName("corvina");
        InitMessages();
        if (!HasMessageBoxHandler()) SetMessageBoxHandler(QtMessageBox);
        WinVer = GetWindowsVersion();
        SetMemorySnapshotSource(GetMemorySnapshot);
        // Without a home the data and settings would land in the current folder or under "/".
        if (GetUserDataHome().isEmpty() || GetUserConfigHome().isEmpty()) {
            std::fprintf(stderr, "%s\n", kNoHomeMessage);
            throw ExceptionEx("Corvina", 215, "wWinMain", kNoHomeMessage, llError, "", -1);
        }
        // Before the log is recreated: a second instance leaves the first one's log and tables alone. One
        // that is ending ends within its bound: it is waited for that long.
        const TOtherInstance other = instanceLock.TakeOnceEnded(kOtherEndingWaitMs);
        if (other == TOtherInstance::Running)
            throw ExceptionEx("Main", 1460, "AlreadyRunning", AlreadyRunningText(), llInfo, "", EEXIST);
        if (other == TOtherInstance::Ending)
            throw ExceptionEx("Main", 1461, "AlreadyRunning", StillEndingText(), llInfo, "", EEXIST);
        PrepareLogs(log);
        SetThreadExceptionHook(LogThreadException);
        InstallFatalSignalHook(fatalSignal);
        mainForm = createMainForm(services);
        connectSessionEnd(mainForm);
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
    // The form goes first, so that whatever it closes may still log; then what start-up
    // made, in the reverse order: the form's services, the log last, whose last entry is
    // then the last of the file.
    const auto ending = std::chrono::steady_clock::now();
    instanceLock.MarkEnding();
    delete mainForm.data();
    fMain = nullptr;
    // An export still writing its file gets until the same bound as the file commands below; one whose
    // disk does not answer by then is logged as not written, and its writer left.
    const bool exportsLeft =
        !nsScan::JoinExportWriters(ending + std::chrono::milliseconds(nsScan::kProgramEndWaitMs));
    // The file commands that the closed pages cut short end before the log goes; one stuck on a
    // mount that does not answer is logged and left (wWinMain then ends the process).
    const auto until = ending + std::chrono::milliseconds(nsScan::kProgramEndWaitMs);
    const bool commandsLeft = !nsScan::JoinEndedFileCommandRuns(until);
    // So do the identifications and the scans' workers that the close let go.
    const bool scansLeft = !nsScan::JoinScansLetGo(until);
    const bool runsLeft = !nsScan::JoinIdentificationsLetGo(until) || scansLeft || commandsLeft;
    // A walk or a worker left at work may still read the services when its mount answers: they are kept.
    services.Free(runsLeft, scansLeft);
    InstallFatalSignalHook(nullptr);
    SetThreadExceptionHook(nullptr);
    // A run left at work logs when its mount answers: the log is then closed, never freed, and still
    // named, so that such a late entry is dropped rather than written into a freed log. Else it goes once
    // no thread's entry runs through it (a thumbnail or a read left running logs through LogEntry).
    EndLogs(log, runsLeft || exportsLeft);
    return exitCode;
}

int wWinMain(int& argc, char** argv) {
    // Kept until the process is gone: the kernel lets it go with the process. Held by a static, so that
    // the pointer stays reachable to the end.
    static TInstanceLock* const instanceLock = new TInstanceLock;
    const int code = RunProgram(
        argc, argv,
        [](TProgramServices& services) {
            fMain = nullptr;
            fMain = new TfMain(&services);
            return static_cast<QWidget*>(fMain);
        },
        instanceLock);
    // A server that does not answer still holds a worker in its library, or a file command or an
    // export's writer a thread in a call to a mount that does not answer (no such thread can be
    // joined): the settings are saved and the log closed, so the process ends now rather than run the
    // exit handlers (which would join that thread) under it. So does a volume that has not answered its
    // disk information, a folder that a scan's identification walks, a file that a scan's worker reads,
    // or a file whose thumbnail or preview a page that went was reading. The files such a thread has open on
    // a share are closed by a closer of the process's own, so that their close, which waits for the share,
    // does not hold the process's end. So does a close of a file read from a share that its process still
    // waits on (ShareClose.h).
    if (RunningNetworkWorkers() > 0 || nsScan::FileCommandRunsAtWork() || nsScan::ExportWritersAtWork() ||
        RunningDiskInfoReads() > 0 || nsScan::IdentificationsLetGo() > 0 || nsScan::ScansLetGo() > 0 ||
        GridReadersAtWork() > 0 || !EndShareCloser(kShareClosesWaitMs))
        EndProcessLeavingOpenFiles(code);
    return code;
}