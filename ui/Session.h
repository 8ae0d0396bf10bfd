// What the program needs of the desktop session before its window exists: a
// display to open, and no other instance of the same user running.
#pragma once

#include "platform/Types.h"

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
// user), locked (flock) through a descriptor that the process keeps until it is
// gone: the kernel lets the lock go with the process, or the closer of a process
// that ended leaving open files (platform/ProcessEnd.h) once the process is gone.
// A file left unlocked by a process that is gone is taken over. The file says the
// holder's process id, and "ending" once its end has begun.
UnicodeString InstanceLockPath();

// What holds the lock when it cannot be taken.
enum class TOtherInstance { None, Running, Ending };

class TInstanceLock {
public:
    TInstanceLock() = default;
    ~TInstanceLock(); // lets the lock go (a lock kept for the process is never destroyed)
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;
    // Takes the lock, or says what holds it; None also when the lock cannot be made at all (no runtime
    // folder), which does not stop the start. Taking a lock already held here gives None.
    TOtherInstance Take();
    // Takes the lock, waiting up to ms while its holder is ending (an end is bounded): what holds it then.
    TOtherInstance TakeOnceEnded(int ms);
    // From now on the file says that this instance is ending.
    void MarkEnding();

private:
    int Fd = -1;
};

// The refusal of a second instance, from the built-in texts (no language is loaded yet).
UnicodeString AlreadyRunningText();
// The refusal of a start while another instance is still ending, from the built-in texts.
UnicodeString StillEndingText();

// Delivers an event under the program's last net: an exception is logged as
// an Error and the event loop goes on. Returns what deliver returned, false after an exception.
bool DeliverGuarded(const std::function<bool()>& deliver);
