/*
 * Turns SIGTERM, SIGINT and SIGHUP into one byte written to a non-blocking pipe, which a socket
 * notifier owned by the application object drains on the GUI thread before calling the stored
 * handler. The fatal signals run the hook at most once, then end the process with the signal's
 * default action.
 */
#include "platform/Signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int closePipe[2] = {-1, -1};
std::function<void()> closeHandler;
volatile sig_atomic_t fatalHook = 0;
TFatalSignalHook fatalHookFn = nullptr;

void onCloseSignal(int) {
    const char c = 1;
    // Nothing else is safe here; the GUI thread reads the pipe.
    [[maybe_unused]] ssize_t n = write(closePipe[1], &c, 1);
}

void onFatalSignal(int sig) {
    // Keeps the hook from running again when it raises a fatal signal itself, or when a second
    // fatal signal arrives.
    static volatile sig_atomic_t entered = 0;
    if (!entered) {
        entered = 1;
        if (fatalHook && fatalHookFn) fatalHookFn(sig);
    }
    // Restoring the default and raising again ends the process as the signal itself would, with
    // its exit status.
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

void InstallCloseSignals(std::function<void()> onClose) {
    closeHandler = std::move(onClose);
    // The pipe and notifier are made on the first call only; a later call replaces the handler and
    // installs the actions again.
    if (closePipe[0] < 0) {
        if (pipe2(closePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        auto* notifier =
            new QSocketNotifier(closePipe[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, [] {
            char buf[16];
            // Draining every byte makes several signals that arrived before this slot ran give one
            // call of the handler.
            while (read(closePipe[0], buf, sizeof buf) > 0) {
            }
            if (closeHandler) closeHandler();
        });
    }
    struct sigaction sa {};
    sa.sa_handler = onCloseSignal;
    sigemptyset(&sa.sa_mask);
    // System calls on other threads interrupted by these signals resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

void InstallFatalSignalHook(TFatalSignalHook hook) {
    fatalHookFn = hook;
    fatalHook = hook != nullptr;
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigaction(sig, &sa, nullptr);
}
