// The close of a file that the program read from a volume that may stop answering.
//
// The close of a descriptor of a file on a share (FUSE, a network file system) asks its server (FUSE's
// FLUSH) and waits for the answer without a time limit; no signal ends that wait, and a process whose
// thread sits in it is not reaped until the share answers. So the readers of the user's files (the scan's
// hashes and decoders, the grid's thumbnails and previews) never close such a descriptor on a thread of
// the program: they hand it to a small process of the program's own that shares its descriptors
// (clone(CLONE_FILES)) and does the closes, one after the other. A close that waits then holds that
// process only; the descriptor keeps its number until it is closed, so the number is never used twice.
// Which files: those on a mount of FUSE or of a network file system (by the mount's type, its device
// learnt with statx without asking the file's server); a file on a local disk is closed at once, so that
// the helper is made only once a share was read. While the helper lives it holds the shared descriptors:
// a process killed outright (SIGKILL) lets its locks go a moment after it is gone, when the helper
// sees that and ends.
//
// The helper process is made at the first close and lives until the program's end (EndShareCloser) or
// the process's. At the end, a close still under way is left to the closer (ProcessEnd.h), which closes
// everything once the process is gone. A stdio stream gives up its descriptor (glibc's stream keeps it
// in a field of its own) before fclose frees it, so that fclose closes nothing. A process forked from the
// program makes a helper of its own; once the helper has ended, a close is a plain close.
#pragma once

#include <cstdio>

// Closes fd, a descriptor of a file the program read, without waiting for the file's volume.
void CloseReadFile(int fd);
// Frees a stream made with fdopen over such a file and closes its descriptor as CloseReadFile does.
void CloseReadStream(std::FILE* stream);
// The closes handed to the helper process that have not ended.
int ReadFileClosesPending();
// At the program's end: the helper ends once its closes have; false when one is still under way after
// waitMs (the process must then end through the closer, which the helper's descriptors are left to).
bool EndShareCloser(int waitMs);
