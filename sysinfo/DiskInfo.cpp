/*
 * Fills a TDiskInfo for a path from the mount table, sysfs and udev. The constructor clears every
 * field, then RetrieveData finds the mount holding the path and resolves its block device. It
 * follows stacked volumes down to whole disks, sorts the drive type, and reads the device's
 * identity, then volume information, free space and trim state, in that order. Each failing step
 * logs a warning through Warn, and a failure of the volume or byte-count step marks the disk
 * unmounted and stops. Every read goes through the TDiskSources hooks, and IsSSD and the name
 * helpers interpret the filled result.
 */
#include "sysinfo/DiskInfo.h"

#include "core/Logs.h"
#include "sysinfo/Mounts.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <sys/statvfs.h>

namespace {

// Log lines of the steps.
constexpr int kLineTrim = 474;
constexpr int kLineStorageDescriptor = 599;
constexpr int kLineExtents = 626;
constexpr int kLineFreeSpace = 645;
constexpr int kLineFreeSpaceEx = 671;
constexpr int kLineVolumeInformation = 699;
constexpr int kLineOpen = 785;

// Stacked volumes (dm over md over partitions) are followed this deep, this wide.
constexpr int kMaxStackDepth = 8;
constexpr int kMaxSlaves = 64;
// Used when the disk reports no logical block size, or reports zero.
constexpr int kDefaultSectorBytes = 512;
// Low bits of DiskNumber given to the minor, so device 8:16 packs as (8 << 20) | 16 = 8388624.
constexpr unsigned kMinorBits = 20;

// Model words that mark a solid-state disk, tested in this order.
const char* const kSolidStateWords[] = {"SOLID", "SSD", "NVME"};

// A sysfs attribute as text, without its trailing blanks and control characters; empty when unreadable.
QString attribute(const QString& dir, const char* name, bool* found = nullptr) {
    QByteArray bytes;
    const bool ok = !dir.isEmpty() && ReadSmallFile(dir + '/' + name, &bytes);
    if (found) *found = ok;
    int end = bytes.size();
    // Bytes up to 0x20 are cut, so a file holding "1\n" reads as "1", which the == "1" tests rely
    // on. found reports only whether the file could be read, even when its text is empty.
    while (end > 0 && static_cast<unsigned char>(bytes[end - 1]) <= 0x20)
        --end;
    return QString::fromLatin1(bytes.constData(), end);
}

// The same end trimming for udev values, which fill applies before copying them.
QString trimmedEnd(QString s) {
    int end = s.size();
    while (end > 0 && s[end - 1].unicode() <= 0x20)
        --end;
    s.truncate(end);
    return s;
}

// Parses the "major:minor" text of a sysfs dev file, so "259:3" gives 259 and 3. Anything other
// than exactly two parts returns false. When only one half parses, both outputs may still be
// written, with 0 for the bad half.
bool parseDevNumbers(const QString& text, unsigned* major, unsigned* minor) {
    const QStringList parts = text.split(':');
    bool ok1 = false, ok2 = false;
    if (parts.size() == 2) {
        *major = parts[0].toUInt(&ok1);
        *minor = parts[1].toUInt(&ok2);
    }
    return ok1 && ok2;
}

// The sysfs directory of block device major:minor; empty when there is none.
QString blockDirOf(const TDiskSources& s, unsigned major, unsigned minor) {
    // canonicalFilePath follows the dev/block link to the device's real directory, and gives empty
    // when the link is missing; callers treat that as no device.
    return QFileInfo(QString("%1/dev/block/%2:%3").arg(s.SysRoot).arg(major).arg(minor)).canonicalFilePath();
}

// A partition's directory holds a "partition" file and sits inside its disk's directory, so
// .../sda/sda1 maps to .../sda.
QString wholeDiskOf(const QString& dir) {
    return QFileInfo::exists(dir + "/partition") ? QFileInfo(dir).path() : dir;
}

// The whole disks under a block device, following slaves/ of stacked volumes, in name order.
void collectDisks(const QString& dir, int depth, QStringList* disks) {
    const QString whole = wholeDiskOf(dir);
    const QStringList slaves =
        QDir(whole + "/slaves").entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // A disk with no slaves, or one reached at the depth limit, is a leaf. The contains test keeps
    // a disk reached through two slaves from being listed twice.
    if (slaves.isEmpty() || depth >= kMaxStackDepth) {
        if (!disks->contains(whole)) disks->append(whole);
        return;
    }
    // At most kMaxSlaves slaves are followed per level, and slave links that do not resolve are
    // skipped.
    for (int i = 0; i < slaves.size() && i < kMaxSlaves; ++i) {
        const QString slave = QFileInfo(whole + "/slaves/" + slaves[i]).canonicalFilePath();
        if (!slave.isEmpty()) collectDisks(slave, depth + 1, disks);
    }
}

TUdevProperties udevOf(const TDiskSources& s, unsigned major, unsigned minor) {
    // Major 0 means no block device, so udev is not asked, and a missing hook gives empty
    // properties.
    return s.UdevProperties && major ? s.UdevProperties(major, minor) : TUdevProperties();
}

TUdevProperties udevOfDir(const TDiskSources& s, const QString& dir) {
    unsigned major = 0, minor = 0;
    return parseDevNumbers(attribute(dir, "dev"), &major, &minor) ? udevOf(s, major, minor)
                                                                  : TUdevProperties();
}

// The output is zeroed first so a failing call leaves no stale values; without a hook the call
// fails with ENOSYS.
int statOf(const TDiskSources& s, const QString& path, struct statvfs* out) {
    *out = {};
    return s.StatVfs ? s.StatVfs(path, out) : ENOSYS;
}

std::uint32_t clamp32(std::uint64_t v) {
    // Saturates instead of wrapping, so a count above 32 bits reads as 0xFFFFFFFF.
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// The first 4 bytes of a UUID ("1b4e28ba-..." or a FAT "ABCD-1234"); false when it has fewer.
bool serialOfUuid(const QString& uuid, std::uint32_t* serial) {
    // Dashes are dropped and the first 8 hex digits taken: "ABCD-1234" gives 0xABCD1234, and
    // "1b4e28ba-..." gives 0x1b4e28ba. Fewer than 8 digits, or a non-hex character among them,
    // returns false.
    QString hex;
    for (QChar c : uuid)
        if (c != '-') hex += c;
    bool ok = false;
    const std::uint32_t v = hex.left(8).toUInt(&ok, 16);
    if (!ok || hex.size() < 8) return false;
    *serial = v;
    return true;
}

} // namespace

TDiskInfo::TDiskInfo(UnicodeString path, const TDiskSources& sources) : TDiskInfo(path, sources, true) {}

TDiskInfo::TDiskInfo(UnicodeString path, const TDiskSources& sources, bool askVolume) {
    // Clear runs first, so every field a failing step skips keeps its cleared value.
    Clear();
    Drive = path;
    RetrieveData(sources, askVolume);
}

void TDiskInfo::Clear() {
    Drive.clear();
    DriveType = 0;
    Mounted = true;
    DiskExtents = DiskNumber = 0;
    ReadOnly = Removable = CommandQueueing = false;
    BusType = 0;
    VendorId.clear();
    ProductId.clear();
    ProductRevision.clear();
    SerialNumber.clear();
    VolumeSerial = 0;
    VolumeName.clear();
    FileSystem.clear();
    TotalBytes = FreeBytes = 0;
    SectorsPerCluster = BytesPerSector = FreeClusters = TotalClusters = 0;
    // -1 stands for unknown in Trim and Rotational, and IsSSD tests for it.
    Trim = -1;
    Rotational = -1;
    Source.clear();
    Server.clear();
    Major = Minor = 0;
    MountFsType.clear();
    MountReadOnly = false;
}

void TDiskInfo::Warn(const char* function, int line, const char* description, int error) const {
    LogEntry("SysInfo", line, function, description, llWarning, "Volume=" + Drive, error, false);
}

void TDiskInfo::RetrieveData(const TDiskSources& sources, bool askVolume) {
    std::vector<TMountEntry> mounts;
    int error = 0;
    // If the mounts cannot be read, or no mount holds the path, the warning is logged and the
    // fields stay cleared apart from Drive.
    if (!ReadMounts(sources, &mounts, &error))
        return Warn("RetrieveData", kLineOpen, "Error Getting Disk Info.", error);
    const TMountEntry* mount = FindMountOfPath(mounts, Drive);
    if (!mount) return Warn("RetrieveData", kLineOpen, "Error Getting Disk Info.", ENOENT);
    // The requested path is kept because NetworkServerOf needs it after Drive is replaced by the
    // mount point. Every later statvfs call uses that mount point.
    const QString path = Drive;
    Drive = mount->Target;
    Source = mount->Source;
    MountFsType = mount->FsType;
    MountReadOnly = mount->ReadOnly;
    Major = mount->Major;
    Minor = mount->Minor;
    // A file system that shows no device number of its own (btrfs): the device it names.
    if (Major == 0 && Source.startsWith("/dev/"))
        parseDevNumbers(attribute(sources.SysRoot + "/class/block/" + QFileInfo(Source).fileName(), "dev"),
                        &Major, &Minor);

    QString volume, disk;
    // With no device number, volume and disk stay empty and DiskExtents stays 0.
    if (Major != 0) {
        volume = blockDirOf(sources, Major, Minor);
        QStringList disks;
        if (!volume.isEmpty()) collectDisks(volume, 0, &disks);
        // Counts distinct whole disks, so an md mirror over sda1 and sdb1 gives 2. disk is the
        // first one collected.
        DiskExtents = static_cast<std::uint32_t>(disks.size());
        if (!disks.isEmpty()) disk = disks.first();
    }
    // Tested in order: network mount, RAM file system, pseudo file system without a device, and
    // otherwise a block disk sorted by name, by udev's CD-ROM flag, then by the removable flag.
    if (mount->Network) {
        DriveType = DRIVE_REMOTE;
        Server = NetworkServerOf(*mount, path);
    } else if (mount->FsType == "tmpfs" || mount->FsType == "ramfs") {
        DriveType = DRIVE_RAMDISK;
    } else if (Major == 0 && mount->Pseudo) {
        DriveType = DRIVE_NO_ROOT_DIR;
    } else {
        const QString name = QFileInfo(disk).fileName();
        if (name.startsWith("sr") || udevOfDir(sources, disk).value("ID_CDROM") == "1")
            DriveType = DRIVE_CDROM;
        else if (name.startsWith("zram") || name.startsWith("ram"))
            DriveType = DRIVE_RAMDISK;
        else if (attribute(disk, "removable") == "1")
            DriveType = DRIVE_REMOVABLE;
        else
            DriveType = DRIVE_FIXED;
        // Must come before the later steps, because RetrivePhysicalDrive clears disk when it has
        // no device number. Free space and trim then read no attributes from it.
        RetriveStorageDevice(sources, disk);
        RetrivePhysicalDrive(&disk);
    }
    // GetMountDiskInfo passes askVolume false, so it stops here with Mounted false and no volume
    // or free-space fields.
    if (!askVolume || RetrieveVolumeInformation(sources, volume) != 0) {
        Mounted = false;
        return;
    }
    // A failure here only zeroes the cluster fields, while a failure of the Ex step ends the
    // retrieval.
    RetriveGetDiskFreeSpace(sources, disk);
    if (RetriveGetDiskFreeSpaceEx(sources) != 0) {
        Mounted = false;
        return;
    }
    // A network share has no disk of its own to ask.
    if ((DriveType == DRIVE_REMOVABLE || DriveType == DRIVE_FIXED) ||
        (DriveType == DRIVE_REMOTE && !disk.isEmpty()))
        RetriveTrim(disk);
}

void TDiskInfo::RetriveStorageDevice(const TDiskSources& sources, const UnicodeString& disk) {
    if (disk.isEmpty())
        return Warn("RetriveStorageDevice", kLineStorageDescriptor, "Error Getting Disk Info.", ENODEV);
    const TUdevProperties udev = udevOfDir(sources, disk);
    Removable = attribute(disk, "removable") == "1";
    // A queue depth above 1 counts as command queueing, and a missing attribute reads as 0.
    CommandQueueing = attribute(disk, "device/queue_depth").toInt() > 1;
    BusType = BusTypeOfUdev(udev, QFileInfo(disk).fileName());
    VendorId = attribute(disk, "device/vendor");
    // A bus's numeric vendor id (virtio's "0x1af4") is no vendor text.
    if (VendorId.startsWith("0x")) VendorId.clear();
    ProductId = attribute(disk, "device/model");
    ProductRevision = attribute(disk, "device/rev");
    // Some disks report their revision only under firmware_rev.
    if (ProductRevision.isEmpty()) ProductRevision = attribute(disk, "device/firmware_rev");
    SerialNumber = attribute(disk, "device/serial");
    // udev fills only the fields sysfs left empty, so the sysfs text wins.
    const auto fill = [&](UnicodeString& field, const char* key) {
        if (field.isEmpty()) field = trimmedEnd(udev.value(key));
    };
    fill(VendorId, "ID_VENDOR");
    fill(ProductId, "ID_MODEL");
    fill(ProductRevision, "ID_REVISION");
    fill(SerialNumber, "ID_SERIAL_SHORT");
}

void TDiskInfo::RetrivePhysicalDrive(UnicodeString* disk) {
    unsigned major = 0, minor = 0;
    if (disk->isEmpty() || !parseDevNumbers(attribute(*disk, "dev"), &major, &minor)) {
        DiskExtents = 0;
        // On failure, kUnknownDiskNumber marks the number and disk is cleared for the caller.
        DiskNumber = kUnknownDiskNumber;
        disk->clear();
        return Warn("RetrivePhysicalDrive", kLineExtents, "Error Getting Disk Info.", ENODEV);
    }
    DiskNumber = (major << kMinorBits) | (minor & ((1u << kMinorBits) - 1));
}

int TDiskInfo::RetrieveVolumeInformation(const TDiskSources& sources, const UnicodeString& volume) {
    struct statvfs st;
    // The error is returned so RetrieveData can mark the disk unmounted.
    if (const int error = statOf(sources, Drive, &st)) {
        Warn("RetrieveVolumeInformation", kLineVolumeInformation, "Error Getting Disk Info.", error);
        return error;
    }
    FileSystem = MountFsType;
    // Read-only when either the mount options or statvfs say so.
    ReadOnly = MountReadOnly || (st.f_flag & ST_RDONLY);
    QString uuid, label;
    // The probe reads the volume's device node under DevRoot. When that yields no UUID, udev's
    // recorded values are used instead.
    if (!volume.isEmpty() && sources.ProbeVolume)
        sources.ProbeVolume(sources.DevRoot + '/' + QFileInfo(volume).fileName(), &uuid, &label);
    if (uuid.isEmpty() && Major != 0) {
        // Without the right to read the device, udev's own probe serves.
        const TUdevProperties udev = udevOf(sources, Major, Minor);
        uuid = udev.value("ID_FS_UUID");
        if (label.isEmpty()) label = udev.value("ID_FS_LABEL");
    }
    VolumeName = label;
    // Without a usable UUID, the serial falls back to the low 32 bits of f_fsid.
    if (!serialOfUuid(uuid, &VolumeSerial)) VolumeSerial = static_cast<std::uint32_t>(st.f_fsid);
    return 0;
}

void TDiskInfo::RetriveGetDiskFreeSpace(const TDiskSources& sources, const UnicodeString& disk) {
    struct statvfs st;
    if (const int error = statOf(sources, Drive, &st)) {
        SectorsPerCluster = BytesPerSector = FreeClusters = TotalClusters = 0;
        return Warn("RetriveGetDiskFreeSpace", kLineFreeSpace, "Error Getting Disk Info.", error);
    }
    // The fragment size is preferred, with the block size used when it is zero.
    const std::uint64_t cluster = st.f_frsize ? st.f_frsize : st.f_bsize;
    std::uint64_t sector = attribute(disk, "queue/logical_block_size").toUInt();
    if (sector == 0) sector = kDefaultSectorBytes;
    // For a 4096-byte cluster on a 512-byte disk this gives 8 sectors per cluster. A 1024-byte
    // cluster on a 4096-byte disk makes the sector 1024, giving 1. A zero cluster gives a zero
    // sector, which the next line's guard keeps from dividing.
    if (cluster % sector != 0 || cluster < sector) sector = cluster;
    BytesPerSector = clamp32(sector);
    SectorsPerCluster = sector ? clamp32(cluster / sector) : 0;
    FreeClusters = clamp32(st.f_bfree);
    TotalClusters = clamp32(st.f_blocks);
}

int TDiskInfo::RetriveGetDiskFreeSpaceEx(const TDiskSources& sources) {
    struct statvfs st;
    if (const int error = statOf(sources, Drive, &st)) {
        Warn("RetriveGetDiskFreeSpaceEx", kLineFreeSpaceEx, "Error Getting Disk Info.", error);
        return error;
    }
    const std::uint64_t cluster = st.f_frsize ? st.f_frsize : st.f_bsize;
    // Both values are counted in fragment-size units. f_bfree includes blocks reserved for the
    // superuser.
    TotalBytes = static_cast<std::uint64_t>(st.f_blocks) * cluster;
    FreeBytes = static_cast<std::uint64_t>(st.f_bfree) * cluster;
    return 0;
}

void TDiskInfo::RetriveTrim(const UnicodeString& disk) {
    bool found = false;
    const QString rotational = attribute(disk, "queue/rotational", &found);
    // Rotational changes only for exactly "0" or "1" and otherwise stays -1.
    if (found && (rotational == "0" || rotational == "1")) Rotational = rotational.toInt();
    bool ok = false;
    const QString discard = attribute(disk, "queue/discard_max_bytes", &found);
    const qulonglong bytes = discard.toULongLong(&ok);
    // A missing attribute is logged as ENOENT, and an unreadable number as EIO, with Trim left at
    // -1. Any nonzero discard limit counts as trim support.
    if (!found || !ok)
        return Warn("RetriveTrim", kLineTrim, "Error Getting Disk Info. RetriveTrim Method 1",
                    found ? EIO : ENOENT);
    Trim = bytes > 0 ? 1 : 0;
}

TDiskInfo GetDiskInfo(const UnicodeString& path, const TDiskSources& sources) {
    return TDiskInfo(path, sources);
}

TDiskInfo GetMountDiskInfo(const UnicodeString& path, const TDiskSources& sources) {
    return TDiskInfo(path, sources, false);
}

// Returns 1 for solid state, 0 for not, or for a drive type that does not apply, and -1 when
// unknown. The trim state decides first, then the rotational flag, then model words, then "SSD" in
// the file system name.
int IsSSD(const TDiskInfo& info) {
    if (!info.Mounted || (info.DriveType != DRIVE_REMOVABLE && info.DriveType != DRIVE_FIXED &&
                          info.DriveType != DRIVE_REMOTE))
        return 0;
    if (info.Trim != -1) return info.Trim;
    if (info.Rotational == 0) return 1;
    const QString product = info.ProductId.toUpper();
    for (const char* word : kSolidStateWords)
        if (product.contains(QLatin1String(word))) return 1;
    if (info.FileSystem.contains("SSD")) return 1;
    return -1;
}

UnicodeString DriveTypeName(int driveType) {
    static const char* const kNames[] = {"??? (Type 0)", "??? (Type 1)", "REMOVABLE", "FIXED",
                                         "REMOTE",       "CDROM",        "RAMDISK"};
    return driveType >= 0 && driveType <= DRIVE_RAMDISK ? kNames[driveType] : "??? (Type ?)";
}

UnicodeString BusTypeName(int busType) {
    static const char* const kNames[] = {"Unknown bus",   "SCSI bus",  "ATAPI bus", "FIXED bus",
                                         "IEEE-1394 bus", "SSA bus",   "Fibre bus", "USB bus",
                                         "RAID bus",      "iSCSI bus", "SAS bus",   "SATA bus"};
    return busType >= 0 && busType <= BusTypeSata ? kNames[busType] : "Unknown bus";
}

// The first match wins. NVMe is found by disk name or path before ID_BUS is looked at. ata splits
// into ATAPI for a CD-ROM, SATA, or plain ATA, and scsi splits into SAS, iSCSI (an ID_PATH
// starting "ip-"), or SCSI. Then md, mmcblk and vd names are tried, and 0 means no match.
int BusTypeOfUdev(const TUdevProperties& p, const UnicodeString& diskName) {
    const QString bus = p.value("ID_BUS");
    const QString path = p.value("ID_PATH");
    if (diskName.startsWith("nvme") || path.contains("-nvme-")) return BusTypeNvme;
    if (bus == "usb" || path.contains("-usb-")) return BusTypeUsb;
    if (bus == "ieee1394" || path.contains("-ieee1394-")) return BusType1394;
    if (bus == "ata") {
        if (p.value("ID_CDROM") == "1") return BusTypeAtapi;
        return p.value("ID_ATA_SATA") == "1" || path.contains("-ata-") ? BusTypeSata : BusTypeAta;
    }
    if (bus == "scsi") {
        if (path.contains("-sas-")) return BusTypeSas;
        if (path.startsWith("ip-")) return BusTypeiScsi;
        return BusTypeScsi;
    }
    if (diskName.startsWith("md")) return BusTypeRAID;
    if (diskName.startsWith("mmcblk") || path.contains("-mmc-")) return BusTypeSd;
    if (diskName.startsWith("vd") || path.contains("-virtio-")) return BusTypeVirtual;
    return 0;
}
