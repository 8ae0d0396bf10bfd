// The kill tests of the file operations: a child process that ends itself
// right after a chosen step, as a process killed there would.
#pragma once

#include "core/fileops/FileOps.h"
#include "tests/support/QuietThreads.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// Runs op in a child that ends itself right after step; false when the child never got there.
// atEachStep, when given, runs first at every step the child reaches (what others do meanwhile).
inline bool RunKilledAfter(TFileOpStep step, const std::function<void()>& op,
                           const std::function<void(TFileOpStep)>& atEachStep = {}) {
    static TFileOpStep killAt;
    static std::function<void(TFileOpStep)> meanwhile;
    killAt = step;
    meanwhile = atEachStep;
    WaitUntilOtherThreadsSleep();
    const pid_t child = ::fork();
    if (child == 0) {
        SetFileOpStepHook([](TFileOpStep s) {
            if (meanwhile) meanwhile(s);
            if (s == killAt) ::_exit(42);
        });
        op();
        ::_exit(0);
    }
    meanwhile = nullptr;
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}
