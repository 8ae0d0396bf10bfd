// What a reader of a user's file notes when the file cannot be opened or read.
//
// The readers of the scan's stages (contents' values, pictures, sound and
// video through FFmpeg) open and read a file deep below the code that decides
// what a failure means; most wrap it into a text of their own. Each opening and
// read that fails notes its error code on the calling thread, so that the
// stage can tell a file it could not read (no descriptor left, an I/O error,
// no access, gone since the walk) from one it read and could not make sense of.
#pragma once

// Notes error (an errno value; 0 counts as EIO) as the thread's last failed opening or read.
void NoteReadFailure(int error);
// The error noted on this thread since the last call, 0 when none; clears it.
int TakeReadFailure();
