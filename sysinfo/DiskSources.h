// Where the disk information reads the system: the roots of /proc, /sys and
// /dev, the udev database, the file-system sizes and the volume probe.
//
// SystemDiskSources() reads this machine. Tests hand TDiskInfo and the device
// list a TDiskSources over fake trees: a mountinfo file under ProcRoot, block
// devices under SysRoot, volume images under DevRoot, and their own udev
// properties and sizes.
#pragma once

#include "platform/Types.h"

#include <QHash>

#include <functional>

struct statvfs;

// The udev properties of one block device ("ID_BUS" -> "ata").
using TUdevProperties = QHash<QString, QString>;

struct TDiskSources {
    UnicodeString ProcRoot = "/proc";
    UnicodeString SysRoot = "/sys";
    UnicodeString DevRoot = "/dev";
    // Properties of the block device major:minor from the udev database; empty when unknown.
    std::function<TUdevProperties(unsigned major, unsigned minor)> UdevProperties;
    // statvfs of a mount point: 0, or an errno value.
    std::function<int(const UnicodeString& path, struct statvfs* out)> StatVfs;
    // UUID and label of the volume in a device node (libblkid): 0, or an errno value.
    std::function<int(const UnicodeString& node, UnicodeString* uuid, UnicodeString* label)> ProbeVolume;
};

// This machine: libudev, statvfs(3) and libblkid.
const TDiskSources& SystemDiskSources();

// Up to maxBytes of a small system file (sysfs attributes, udev data); false when unreadable.
bool ReadSmallFile(const UnicodeString& path, QByteArray* out, int maxBytes = 4096);

// The text without its leading and trailing blanks and control characters (codes up to 32).
UnicodeString TrimmedControl(const UnicodeString& text);
