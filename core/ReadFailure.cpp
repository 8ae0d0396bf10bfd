/*
 * A per-thread error slot: NoteReadFailure sets it, and TakeReadFailure returns and clears it.
 */
#include "core/ReadFailure.h"

#include <cerrno>

namespace {

thread_local int LastReadFailure = 0;

} // namespace

void NoteReadFailure(int error) {
    LastReadFailure = error != 0 ? error : EIO;
}

int TakeReadFailure() {
    const int error = LastReadFailure;
    LastReadFailure = 0;
    return error;
}
