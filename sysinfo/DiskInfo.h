// TDiskInfo: the volume that holds a path and the storage device under it.
//
// One pass, RetrieveData, asks the system a fixed series of questions; each
// failed one is logged as a warning ("Error Getting Disk Info.") and leaves its
// fields at their initial values. Nothing is cached: every record queries anew.
// The device list ties volumes to their physical disk and classifies them; the
// system report writes one line per mount from a record.
//
// On this platform the "drive" is the mount point that holds the path (the
// mount table through libmount). The physical disk is the whole disk under the
// mounted block device (/sys/dev/block/MAJ:MIN, its parent when the device is a
// partition); a device-mapper or md volume counts the whole disks under its
// slaves/ as its extents and takes the first by name as its disk. DiskNumber is
// that whole disk's device number, major << 20 | minor; a volume whose disk
// cannot be found gets kUnknownDiskNumber. Drive type: CDROM for sr* disks or
// udev's ID_CDROM, RAMDISK for tmpfs, ramfs, zram and brd (ram*), REMOTE for
// network file systems, REMOVABLE when sysfs says removable, NO_ROOT_DIR for
// libmount's other pseudo file systems, else FIXED. The descriptor texts come
// from sysfs (device/vendor, model, rev or firmware_rev, serial), completed by
// udev (ID_VENDOR, ID_MODEL, ID_REVISION, ID_SERIAL_SHORT); the bus from udev's
// ID_BUS and ID_PATH; TRIM from queue/discard_max_bytes; queueing from
// device/queue_depth; sizes and cluster geometry from statvfs; the volume
// serial from the first 4 bytes of the UUID (libblkid, else udev's
// ID_FS_UUID), else from f_fsid.
#pragma once

#include "sysinfo/DiskSources.h"

#include <cstdint>

// Drive types, as the system names them.
constexpr int DRIVE_UNKNOWN = 0;
constexpr int DRIVE_NO_ROOT_DIR = 1;
constexpr int DRIVE_REMOVABLE = 2;
constexpr int DRIVE_FIXED = 3;
constexpr int DRIVE_REMOTE = 4;
constexpr int DRIVE_CDROM = 5;
constexpr int DRIVE_RAMDISK = 6;

// Bus types (STORAGE_BUS_TYPE).
constexpr int BusTypeScsi = 1, BusTypeAtapi = 2, BusTypeAta = 3, BusType1394 = 4, BusTypeUsb = 7,
              BusTypeRAID = 8, BusTypeiScsi = 9, BusTypeSas = 10, BusTypeSata = 11, BusTypeSd = 12,
              BusTypeVirtual = 14, BusTypeNvme = 17;

// DiskNumber of a volume whose whole disk cannot be found: never a real disk.
constexpr std::uint32_t kUnknownDiskNumber = 0xFFFFFFFEu;

class TDiskInfo {
public:
    TDiskInfo() { Clear(); }
    explicit TDiskInfo(UnicodeString path, const TDiskSources& sources = SystemDiskSources());
    // askVolume false: only what the mount table and sysfs tell, the volume itself never asked
    // (statvfs and the probe wait on a volume whose server does not answer); Mounted is then false.
    TDiskInfo(UnicodeString path, const TDiskSources& sources, bool askVolume);

    void Clear();

    UnicodeString Drive; // the mount point (the path given until it is found)
    int DriveType;
    bool Mounted;
    std::uint32_t DiskExtents;
    std::uint32_t DiskNumber;
    bool ReadOnly;
    bool Removable;
    bool CommandQueueing;
    int BusType;
    UnicodeString VendorId, ProductId, ProductRevision, SerialNumber;
    std::uint32_t VolumeSerial;
    UnicodeString VolumeName;
    UnicodeString FileSystem;
    std::uint64_t TotalBytes, FreeBytes;
    std::uint32_t SectorsPerCluster, BytesPerSector, FreeClusters, TotalClusters;
    int Trim;             // -1 no answer, 0 off, 1 on
    int Rotational;       // queue/rotational: -1 no answer, 0 solid-state, 1 spinning
    UnicodeString Source; // the mounted device ("/dev/sda1") or share ("//nas/music")
    UnicodeString Server; // the server of a network mount

private:
    void RetrieveData(const TDiskSources& sources, bool askVolume = true);
    void RetriveStorageDevice(const TDiskSources& sources, const UnicodeString& disk);
    void RetrivePhysicalDrive(UnicodeString* disk);
    int RetrieveVolumeInformation(const TDiskSources& sources, const UnicodeString& volume);
    void RetriveGetDiskFreeSpace(const TDiskSources& sources, const UnicodeString& disk);
    int RetriveGetDiskFreeSpaceEx(const TDiskSources& sources);
    void RetriveTrim(const UnicodeString& disk);
    void Warn(const char* function, int line, const char* description, int error) const;

    unsigned Major = 0, Minor = 0; // the mounted block device; 0:0 for none
    UnicodeString MountFsType;     // as the mount table says, until the volume answers
    bool MountReadOnly = false;
};

TDiskInfo GetDiskInfo(const UnicodeString& path, const TDiskSources& sources = SystemDiskSources());
// The record of a volume whose information does not read, from the mount table alone: never waits on it.
TDiskInfo GetMountDiskInfo(const UnicodeString& path, const TDiskSources& sources = SystemDiskSources());

// 1 solid-state, 0 not (or not a question for this volume), -1 cannot tell.
int IsSSD(const TDiskInfo& info);
UnicodeString DriveTypeName(int driveType);
UnicodeString BusTypeName(int busType);

// The bus type that udev's properties of a whole disk name.
int BusTypeOfUdev(const TUdevProperties& properties, const UnicodeString& diskName);
