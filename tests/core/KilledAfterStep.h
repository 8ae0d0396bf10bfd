// The kill tests of the file operations: a child process that ends itself
// right after a chosen step, as a process killed there would.
#pragma once

#include "core/FileOps.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// Runs op in a child that ends itself right after step; false when the child never got there.
inline bool RunKilledAfter(TFileOpStep step, const std::function<void()>& op) {
    static TFileOpStep killAt;
    killAt = step;
    const pid_t child = ::fork();
    if (child == 0) {
        SetFileOpStepHook([](TFileOpStep s) {
            if (s == killAt) ::_exit(42);
        });
        op();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}
