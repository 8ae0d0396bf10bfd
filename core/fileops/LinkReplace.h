// A duplicate replaced by a link to the file in column 1, once their bytes are
// equal: a hard link, or an absolute symbolic link to the master's real path.
// A hard link across file systems (or mounts) is refused for that before any
// other reason; a link the volume cannot make says which.
//
// A hard link also compares the two files' access lists (core/AccessGrants.h):
// the master's may grant no one anything the duplicate's did not. A symbolic
// link leads only to a master of the duplicate's owner that no one else may
// write (mode bits and access list) nor rename or remove: every folder from
// the master's up to "/" (walked through "..", each folder's access list read
// through /proc/self/fd) is that owner's, the runner's or root's, and no one
// else may write it unless its sticky bit is set.
//
// The link is made in a folder of the runner's beside the duplicate (hidden,
// mode 0700, core/fileops/EntryAct.h; one for each folder and command, removed as the
// command ends; it and the link are noted for the next command's sweep,
// core/fileops/LeftoverSweep.h); a root runner gives a symbolic link the
// duplicate's owner and group there, so that in a shared folder with the
// sticky bit the user may still rename or remove it. The link takes the
// duplicate's name in one exchange (renameat2 RENAME_EXCHANGE): what had the
// name lands in the private folder, where no one else can swap it, and is
// checked there through its descriptor against the duplicate compared
// (device, inode, size, modification time; the exchange sets the change
// time). Only then is it removed; anything else (an editor's save, a write)
// is exchanged back to its name and the job refused. A volume that cannot
// exchange two names (NFS, SMB, some FUSE file systems) refuses the job rather
// than rename over a name it has not checked, and its private folder goes at
// once: the command's later links on that volume are refused before anything
// is made. What is to come out of the name
// is noted for the sweep before the exchange (core/fileops/LeftoverSweep.h): killed
// between the exchange and the removal, the next command removes the duplicate
// compared, or exchanges anything else back with the link. Where the link has
// left the name or another file took it meanwhile, what came out goes back
// under the name while it is free, else beside it under a free name, and the
// refusal names where it is.
//
// The master is held open from before the byte comparison to the exchange, and
// its state is read through that descriptor again, asked of the volume itself
// (NFS and FUSE volumes would give what they told before the link), just before
// the link is made and just before the exchange: any change of its size, times, links or
// inode since the comparison refuses the job and the duplicate stays. Only what
// link(2) itself does is expected (one more link and a new change time, read
// on the new name right after the link). A cancelled command stops the
// comparison at its next chunk.
#pragma once

#include "core/fileops/FileOps.h"

#include <sys/stat.h>

class TLeftoverSweep;

// Replaces the regular file duplicate with a link to master once their bytes
// are equal: a hard link (same volume, same owner and group, and no permission
// that the duplicate did not grant) or an absolute symbolic link to master's
// real path (a master of the duplicate's owner that no one else may change).
// A master that is a symbolic link is followed to its target. Done: compared,
// when given, receives the master's state as compared (the link leads to that
// version; a hard link has added a link and a change time since).
TFileOpStatus ReplaceEntryWithLink(const TPlacedEntry& master, const TPlacedEntry& duplicate, bool hard,
                                   TLeftoverSweep* sweep = nullptr, struct stat* compared = nullptr);
