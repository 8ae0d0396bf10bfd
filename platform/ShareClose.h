// The close of a file that the program read from a volume that may stop answering.
//
// The close of a descriptor of a file on a share (FUSE, a network file system) asks its server (FUSE's
// FLUSH, at every close of a descriptor, even while other descriptors of the file are open) and waits for
// the answer without a time limit; no signal ends that wait once the request was sent, and a process whose
// thread sits in it is not reaped until the share answers. So the readers of the user's files (the scan's
// hashes and decoders, the grid's thumbnails and previews) never close such a descriptor on a thread of
// the program: they hand it to a small process of the program's own whose threads share its descriptors
// (clone(CLONE_FILES)) and do the closes, each one at a time, several beside each other, so that a share
// that answers each close late is read as fast as when each reader closed its own file. A close that
// waits holds that process only; the descriptor keeps its number until it is closed, so the number is
// never used twice. The closes handed over and not ended are few for each share (of the order of the
// readers): a reader past its share's bound waits in CloseReadFile for one of that share to end, as it
// waits in a read of that share, so that a share that answers late never leaves its descriptors piling up
// until every open fails, and a share can be unmounted a moment after its last read. A share that holds
// its bound holds no close of another share: the helper makes a closer when fewer run than closes wait,
// up to the bound of several shares together.
// Which files: those on a mount of FUSE or of a network file system, and those of a stacking volume (an
// overlay, ecryptfs), which passes a close on to the file of a layer below, when one of its layers is, or
// may be, on such a mount (an overlay root over NFS, a container's lower layer on a share: MountLayers.h).
// Those layers are followed once, by the reader that first closes one of the volume's files, under no lock
// that another close takes: a look there may still reach a share (through an overlay taken as local), and
// then holds that reader alone, as a look at the share would; meanwhile every other close goes on, and
// another reader's close on that volume is taken as one that may wait.
// A file's volume is known by the mount that holds the descriptor (statx's mount id, learnt without asking
// the file's server, matched to the mount table's, which is read again only once the mounts changed; the
// device number where the kernel gives no mount id). The watch of the mounts is the process's own, of the
// mount namespace it is in. A file on a local volume (a btrfs subvolume too, whose device no mount line
// names, an overlay over local folders) is closed at once on the reader's thread, so that the helper is
// made only once such a file was read.
//
// The helper shares the program's memory and descriptors, so its tasks make no call of the C library once
// made. It watches the program's process: however that ends (its normal end, SIGKILL, a crash, an exit from
// a library), the helper lets go at once what the process left (ProcessEnd.h: its locks, the shared
// mappings of its tables, every descriptor not on a share such as the log and the display's connection,
// and its memory), and only the closes of the share's files wait for the share; there, every stacking
// volume's file is closed after the local ones, its layers not looked at again. The helper is made at the
// first close of a share's file, and again when it was found gone before its time; it ends at the
// program's end (EndShareCloser) once its closes have. A stdio stream gives up its descriptor (glibc's
// stream keeps it in a field of its own) before fclose frees it, so that fclose closes nothing. A process
// forked from the program makes a helper and a watch of the mounts of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The most closes of one share handed over and not ended at any time: of the order of the readers (the
// scan's workers, the grid's), so that a share that answers its closes late never leaves descriptors
// piling up, and reads at least as fast as when each reader closed its own file.
constexpr int kShareClosesWaitingAtMost = 32;

// Closes fd, a descriptor of a file the program read, without waiting for the file's volume; it waits, as
// a read of that share does, while the most closes of the file's share are waiting.
void CloseReadFile(int fd);
// Frees a stream made with fdopen over such a file and closes its descriptor as CloseReadFile does.
void CloseReadStream(std::FILE* stream);
// The closes handed to the helper process that have not ended.
int ReadFileClosesPending();
// At the program's end: the helper ends once its closes have; false when one is still under way after
// waitMs (the helper then stays, and lets go what the process leaves once it is gone).
bool EndShareCloser(int waitMs);
// How many times the mount table was read for the closes so far.
int ShareCloseMountTableReads();

// Whether a close on a mount of this type (as the mount table names it) may wait for a server: a share's,
// or a stacking volume's (an overlay, ecryptfs), whose close is passed on to a layer that may be a share.
bool CloseMayWaitOnMountType(const std::string& type);

// The mounts of the table, for a closer at the process's end (read with raw system calls only, kept on its
// stack): each mount's id and whether a close on it may wait.
struct TMountsAtTheEnd {
    static constexpr int kMost = 2048; // past them, a descriptor's mount is taken as one that may wait
    bool Read;
    int Count;
    int Ids[kMost];
    bool MayWait[kMost];
};
void ReadMountsAtTheEnd(TMountsAtTheEnd& mounts);
// For a closer at the process's end, with raw system calls only: whether fd's close may wait for a share (a
// file or folder on a share's mount or a stacking volume's, or on a mount the table does not name, such as
// one taken out of sight while its files are open).
bool ClosingMayWait(int fd, const TMountsAtTheEnd& mounts);
// Whether the close helper is at work and lets go what the process leaves once it is gone (async-signal-
// safe); the process's end then needs no closer of its own.
bool ShareCloserWatchesTheEnd();
// The helper's process id, 0 when there is none.
int ShareCloserProcess();
