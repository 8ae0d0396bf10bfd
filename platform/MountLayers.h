// Whether the close of a file on a mount may wait for a server, learnt without asking one: a share's close
// may (FUSE, a network file system), and so may a stacking volume's (an overlay, ecryptfs), which passes
// the close on to the file of a layer below, when one of its layers is, or may be, on such a mount.
//
// A stacking volume's layers are named in the mount table as paths of its mounter (an overlay's lowerdir,
// upperdir and workdir, ecryptfs's source), and each is followed here folder by folder: the mount that
// holds a folder is the one whose mount point is the longest above it, and a symbolic link on the way is
// read (lstat, readlink) only on a mount that never asks a server, so that it is followed where it leads.
// A layer on a share, on a mount that may ask one before it answers (autofs), on a stacking volume whose
// close may wait, or one that cannot be followed (a path relative to the mounter's folder, one missing
// here, as a container's layers are from inside it, a loop of links or of volumes) makes the volume one
// whose close may wait. An overlay whose layers are all on local volumes is local. A share unmounted from
// under an overlay that still reads it (the overlay keeps a mount of its own) leaves its layer's path to
// the folder that was below it: that overlay is then taken as local.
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

// Whether a close of a file on mount, a line of table, may wait for a server.
bool MountCloseMayWait(const std::vector<TMountRecord>& table, const TMountRecord& mount);
