// What the program needs of the desktop session before its window exists: a
// display to open, and no other instance of the same user running.
#pragma once

#include "platform/Types.h"

#include <QLockFile>
#include <QProcessEnvironment>

#include <functional>
#include <memory>

// True when the Qt platform that will be used can open a window: the one named
// by QT_QPA_PLATFORM, else X11 or Wayland, whose display must answer.
bool DisplayAvailable(const QProcessEnvironment& env);
// The one line written to standard error when no display can be opened.
extern const char* const kNoDisplayMessage;
// The refusal to start when no home folder is known (HOME relative or unset, none in the password database).
extern const char* const kNoHomeMessage;

// The single-instance lock of the user: a lock file in $XDG_RUNTIME_DIR (per
// user), whose holder's process id tells a stale lock from a live one.
UnicodeString InstanceLockPath();
// Takes the lock into lock; true when another live instance holds it. A lock
// that cannot be made at all (no runtime folder) does not stop the start.
bool AlreadyRunning(std::unique_ptr<QLockFile>& lock);
// The refusal of a second instance, from the built-in texts (no language is loaded yet).
UnicodeString AlreadyRunningText();

// Delivers an event under the program's last net: an exception is logged as
// an Error and the event loop goes on. Returns what deliver returned, false after an exception.
bool DeliverGuarded(const std::function<bool()>& deliver);
