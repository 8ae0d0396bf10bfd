// Posting a message that carries a payload.
//
// This PostMessage posts as the one of Messages.h does and takes a fallback
// that runs once exactly when the message never reaches the target's Dispatch:
// at once, on the poster's thread, when the post fails; on the GUI thread when
// the target goes with the message still queued (then, not at a delivery that
// may never come: a window may go as the program ends); or when the
// application drops its queue. A fallback may post. An exception out of a
// fallback on the GUI thread is shown in an error box, as one out of Dispatch.
#pragma once

#include "platform/Messages.h"

#include <functional>

// False when the window does not exist (the fallback has run then).
bool PostMessage(HWND window, unsigned msg, WPARAM wParam, LPARAM lParam, std::function<void()> undelivered);
