// Process signals.
//
// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl-C, the terminal closing) call
// onClose on the GUI thread, where the main window closes, so that the
// settings are saved and the tables closed cleanly. A fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) calls the hook, which must be
// async-signal-safe, then ends the process with the signal's default action.
#pragma once

#include <functional>

// Call on the GUI thread once the Qt application object exists.
void InstallCloseSignals(std::function<void()> onClose);

using TFatalSignalHook = void (*)(int signal);
void InstallFatalSignalHook(TFatalSignalHook hook);
