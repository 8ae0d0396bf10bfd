// Whether the close of a file on a mount may wait for a server, learnt without asking one: a share's close
// may (FUSE, a network file system), and so may a stacking volume's (an overlay, ecryptfs), which passes
// the close on to the file of a layer below, when one of its layers is, or may be, on such a mount.
//
// A stacking volume's layers are named in the mount table as paths of its mounter (an overlay's lowerdir,
// upperdir and workdir, ecryptfs's source), and each is followed here folder by folder: the mount that
// holds a folder is the one whose mount point is the longest above it, and a symbolic link on the way is
// read (lstat, readlink) only on a mount that never asks a server, so that it is followed where it leads.
// The options are read as the kernel reads them (a backslash at the end of a lowerdir escapes nothing).
// A layer on a share, on a mount that may ask one before it answers (autofs), on a stacking volume whose
// close may wait, or one that cannot be followed as its mounter followed it makes the volume one whose
// close may wait: a path relative to the mounter's folder, one missing here (as a container's layers are
// from inside it), a loop of links or of volumes, a path that reaches a proc file system (its links name
// what a process holds: /proc/<pid>/fd/N, /proc/self/cwd, /proc/<pid>/root, and /dev/fd/N or /dev/stdin
// lead there; here they would be read as this process's, not the mounter's), and the root as a layer added
// with the new mount calls (lowerdir+, datadir+), as the table shows a tree detached from any mount
// namespace (an open_tree clone given by descriptor). An overlay whose layers are all on local volumes is
// local. A plain path and a bind mount are followed. What the table cannot tell is not seen: a share
// unmounted from under an overlay that still reads it (the overlay keeps a mount of its own) leaves its
// layer's path to the folder that was below it, a link on a layer's path pointed elsewhere since the mount
// is followed where it leads now, and a folder inside a detached tree given by descriptor is shown by its
// path within that tree; such an overlay may then be taken as local.
#pragma once

#include "platform/KernelCall.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Types as the mount table names them (size bytes; raw, for a closer at the process's end). A share's: FUSE
// ("fuse.", then the FUSE server's name) and the network file systems.
CORVINA_RAW bool ShareType(const char* type, int size);
// A stacking volume's: its close is passed on to a layer's file.
CORVINA_RAW bool StackingType(const char* type, int size);

// A line of the mount table.
struct TMountRecord {
    int Id = 0;
    std::uint64_t Device = 0; // the major number in the high half, the minor in the low
    std::string Point;        // the mount point, its escapes undone
    std::string Type;
    std::string Source;  // escapes undone
    std::string Options; // the file system's own, as the table gives them (escaped)
};

// The lines of a mount table's text (/proc/self/mountinfo); a line it cannot read is left out.
std::vector<TMountRecord> ParseMountRecords(std::string_view text);
// The mount table of the process's mount namespace; empty when it cannot be read.
std::vector<TMountRecord> ReadMountRecords();

// Whether a close of a file on mount, a line of table, may wait for a server. A stacking volume's layers are
// looked at (lstat, readlink on local volumes, which may still reach a share through a stacking volume
// taken as local): called under no lock that a close of another file takes.
bool MountCloseMayWait(const std::vector<TMountRecord>& table, const TMountRecord& mount);
