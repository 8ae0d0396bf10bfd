// The mount table: every mounted file system, read through libmount from
// mountinfo (whose fields are escaped), and the mount that holds a path.
//
// On this platform a path's local root is its mount point, as a drive letter
// is elsewhere: the longest mount point that holds the path, compared by whole
// path components.
//
// The mounts below a folder are told from the table alone, so that a mount
// that does not answer (a dead network or FUSE server) is never touched: a
// mount lies below the folder when its point does by path, or when its point
// lies below the folder inside the folder's file system (its parent mount's
// root and point translate it), so that a folder reached through a bind mount
// of a folder above it still sees the mounts made at its other path.
#pragma once

#include "sysinfo/DiskSources.h"

#include <QByteArray>

#include <vector>

struct TMountEntry {
    UnicodeString Target;   // mount point
    QByteArray TargetBytes; // the mount point's own bytes, which need not be UTF-8
    UnicodeString Root;     // the folder of the file system mounted there ("/" for the whole)
    UnicodeString Source;   // "/dev/sda1", "//nas/music", "nas:/export", "tmpfs"...
    UnicodeString FsType;
    unsigned Major = 0, Minor = 0; // the st_dev of its files
    bool ReadOnly = false;
    bool Pseudo = false;  // libmount's pseudo file systems (proc, sysfs, tmpfs, overlay...)
    bool Network = false; // a file system served by another machine
};

// The mounts in mountinfo order; false with an errno value when the table cannot be read.
bool ReadMounts(const TDiskSources& sources, std::vector<TMountEntry>* mounts, int* error);

// The mount whose point is the longest whole-component prefix of the absolute
// path (the last one mounted on that point); null when none holds it.
const TMountEntry* FindMountOfPath(const std::vector<TMountEntry>& mounts, const UnicodeString& path);

// The server of a network mount as seen from a path on it: "nas" for
// "//nas/music", "nas:/export", "user@nas:/home" or a desktop's share mount
// ".../smb-share:server=nas,share=music"; empty when none can be told.
UnicodeString NetworkServerOf(const TMountEntry& mount, const UnicodeString& path);

// The mount point that holds the path, or empty when the table cannot be read.
UnicodeString GetMountPointOfPath(const TDiskSources& sources, const UnicodeString& path);

// One mount as the calling thread's mount table lists it, in bytes.
struct TMountPoint {
    int Id = 0, ParentId = 0;
    unsigned long long Device = 0; // the file system's dev_t
    QByteArray Root;               // the folder of the file system mounted there
    QByteArray Target;             // the mount point
};

// The mounts of the calling thread's mount namespace (/proc/thread-self/mountinfo),
// in mountinfo order; false with an errno value when the table cannot be read.
bool ReadMountPoints(std::vector<TMountPoint>* mounts, int* error);

// The points of the mounts that lie strictly below the folder of the absolute
// real path (no symbolic link, no "." or ".."), by path or in its file system.
std::vector<QByteArray> MountPointsBelow(const std::vector<TMountPoint>& mounts, const QByteArray& folder);
