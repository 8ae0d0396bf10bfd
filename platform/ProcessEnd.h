// The end of a process that left threads in calls to volumes that do not answer.
//
// The kernel closes a process's open files when it ends, and the close of a file
// on a share (FUSE, a network file system) asks its server (FUSE's FLUSH) and
// waits for the answer without a time limit, however the process was told to end:
// a share that does not answer keeps the process from ending, and with it
// whatever waits for the process (the next start, the desktop's logout). So such
// a process ends through EndProcessLeavingOpenFiles: a small process of its own,
// sharing its descriptors, is left to close them, and that close waits, not the
// program's. The kernel still cannot end a thread held in a call that a share's
// server has taken and not answered, other than a read through the page cache:
// such a thread holds the process whatever it does. The end takes no lock that a
// thread left in a read may hold: of the stdio streams it flushes only the
// standard ones (a picture reader's stream stays locked across its read). A fatal
// signal ends the process through a closer too (LeaveOpenFilesToACloser), so that
// a crash never leaves the process held by a file open on a share. Once the
// process is gone, the closer lets go first what the next start needs (the
// noted locks, the shared mappings of files, every descriptor whose close does
// not wait for a share, whatever its number: the log, the display's connection,
// the files of local volumes, a btrfs subvolume's too, each known by its mount
// in the mount table the closer reads then), then the process's memory, and
// closes last the files on shares and on stacking volumes (an overlay's, whose
// close may reach a share).
#pragma once

#include <cstddef>
#include <cstdint>

// A descriptor that holds a lock which must go with the process (the instance's, a table's): once the
// process is gone, the closer lets the noted locks go first, the last noted first, before any file that
// may wait.
void NoteLockDescriptor(int fd);
void ForgetLockDescriptor(int fd);

// Ends the process with code at once, without its exit handlers. Its open files are closed by a closer: a
// process of its own that shares its descriptors (not a thread of it, which the process's end would wait
// for) and waits until this process is gone, then lets go what it left (LetGoOfWhatTheProcessLeft), and
// ends. While the close helper of ShareClose.h lives, it is that closer. When no closer can be made the
// process ends as _exit does.
[[noreturn]] void EndProcessLeavingOpenFiles(int code);
// For a fatal signal's handler (async-signal-safe): makes the closer once, and returns; the process then
// ends as the signal ends it, its open files left to the closer.
void LeaveOpenFilesToACloser();

// For a closer that shares the descriptors and memory of a process gone, with raw system calls only: closes
// the noted locks (the last noted first), unmaps the shared mappings of files, closes every descriptor whose
// close does not wait for a share (ClosingMayWait, by its mount in the mount table read then), unmaps the
// process's own memory but the code, the kernel's pages and [keep, keep + keepSize) (the caller's stack),
// and closes every other descriptor last.
void LetGoOfWhatTheProcessLeft(std::uintptr_t keep, std::size_t keepSize);
