// The program entry and its last catcher of errors.
//
// RunProgram prepares the process (application object, version code, log),
// creates the main form through createMainForm, runs the message loop, and
// frees what start-up made in the reverse order: the form, the services that
// the form's start-up steps made into the ones it was handed, the log. An
// exception out of the start-up steps is logged, shown in an error box, and
// ends the program with exit code 1. The end of the desktop session (SIGTERM,
// SIGHUP, SIGINT, the session manager's Quit) closes the window without a
// question: its scans are stopped, its settings saved, and the exit code is 0.
// The file commands that closed pages cut short get until kProgramEndWaitMs
// after the window's close to end; one still at work then is logged. So does
// an export still writing its file: one whose disk does not answer by then is
// logged as not written. wWinMain
// ends the process without running the libraries' exit handlers when a
// network worker is still in a call (a server that does not answer) or such a
// file command or export is (a mount that does not answer): its thread cannot
// be joined, and the files left open are closed by a closer of the process's own
// (platform/ProcessEnd.h). A start waits up to 5 s for an instance that is
// ending, then says that it is still ending.
#pragma once

#include "core/ExceptionEx.h"

#include <functional>

class QWidget;
class TInstanceLock;
class TProgramServices;

// Returns the process exit code: 0 after a normal end, 1 after a caught error. keptLock: the instance lock
// to take, kept after the return (the process's own, held until it is gone); null: a lock of the call's,
// let go when it returns.
int RunProgram(int& argc, char** argv, const std::function<QWidget*(TProgramServices&)>& createMainForm,
               TInstanceLock* keptLock = nullptr);
int wWinMain(int& argc, char** argv);

void ShowErrorMessage(const UnicodeString& detail);
void ShowExceptionEx(const ExceptionEx& e);
