/*
 * Keeps one replaceable message box handler behind a mutex and falls back to standard error when
 * none is set.
 */
#include "platform/MessageBox.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex handlerMutex;
TMessageBoxHandler& handler() {
    static TMessageBoxHandler h;
    return h;
}
} // namespace

void SetMessageBoxHandler(TMessageBoxHandler h) {
    std::lock_guard lock(handlerMutex);
    handler() = std::move(h);
}

bool HasMessageBoxHandler() {
    std::lock_guard lock(handlerMutex);
    return static_cast<bool>(handler());
}

int ShowMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned flags) {
    TMessageBoxHandler h;
    {
        std::lock_guard lock(handlerMutex);
        // Copied out under the lock and called after it, so a handler may call
        // SetMessageBoxHandler itself.
        h = handler();
    }
    if (h) return h(text, caption, flags);
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(caption), qUtf8Printable(text));
    // The low four bits select the buttons.
    const unsigned buttons = flags & 0xF;
    return (buttons == MB_YESNO || buttons == MB_YESNOCANCEL) ? IDYES : IDOK;
}
