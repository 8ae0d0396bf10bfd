// Window messages between threads.
//
// A TMessageTarget is anything that receives window messages (the main form, a
// result grid). It gets a handle when constructed and loses it when destroyed.
// PostMessage may be called from any thread: it queues a Qt event for the GUI
// thread, which looks the handle up again on delivery and calls the target's
// Dispatch. A post to a handle that is gone returns false, so that the caller
// can free a payload it passed; a message whose target dies while it is queued
// is dropped, or its fallback runs (MessageFallback.h). An exception out of
// Dispatch is shown in an error box and the event loop goes on.
//
// InitMessages must run once on the GUI thread after the Qt application object
// exists (the program entry and the test main do it).
#pragma once

#include "platform/Types.h"

struct TMessage {
    unsigned Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

class TMessageTarget {
public:
    TMessageTarget();
    virtual ~TMessageTarget();
    TMessageTarget(const TMessageTarget&) = delete;
    TMessageTarget& operator=(const TMessageTarget&) = delete;

    HWND Handle() const { return handle_; }

    // Runs on the GUI thread for each message posted to Handle().
    virtual void Dispatch(TMessage& message) = 0;

private:
    HWND handle_;
};

// Posts (msg, wParam, lParam) to the window; false when the window does not exist.
bool PostMessage(HWND window, unsigned msg, WPARAM wParam, LPARAM lParam);

// True while a target with this handle exists.
bool IsWindow(HWND window);

void InitMessages();
