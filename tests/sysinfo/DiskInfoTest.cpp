/*
 * Tests that GetDiskInfo reads volumes, disks and file systems right off a fake machine, and that
 * the pure rules beside it (IsSSD, the name tables, BusTypeOfUdev, NetworkServerOf) answer as
 * expected. The fixture builds the fake once per test; info() reads through the fake's sources and
 * warnings() picks the warnings out of the test log, so a test can change a mount, a stat answer
 * or a file before it asks. The last test reads the real machine instead.
 */
#include "sysinfo/DiskInfo.h"
#include "core/Logs.h"
#include "sysinfo/Mounts.h"

#include "FakeMachine.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Packs a device number with the major above a 20-bit minor, since << binds tighter than |:
// Disk(8, 16) is 8 * 1048576 + 16 = 8388624. A minor of 2^20 or more would spill into the major's
// bits.
constexpr std::uint32_t Disk(unsigned major, unsigned minor) {
    return major << 20 | minor;
}

class DiskInfoTest : public ::testing::Test {
protected:
    void SetUp() override { BuildFakeMachine(fake); }
    // Every call reads the fake anew, so changes the test made since are seen.
    TDiskInfo info(const QString& path) { return GetDiskInfo(path, fake.Sources()); }
    // "Ln:<line>  Fct:"<function>"" of every warning written so far.
    QStringList warnings() const {
        QStringList out;
        // Keeps only the part from "Ln:" up to the two spaces before "Fct:", so two warnings
        // compare equal by where they were written, whatever their text.
        for (const QString& e : log.Entries())
            if (e.startsWith("[Warning]")) {
                const int ln = e.indexOf("Ln:");
                out << e.mid(ln, e.indexOf("  Fct:", ln) - ln);
            }
        return out;
    }
    TFakeDisks fake;
    TTestLog log;
};

} // namespace

TEST_F(DiskInfoTest, VolumesOfTheFakeMachine) {
    struct {
        const char* path;
        const char* drive;
        int driveType;
        std::uint32_t disk, extents;
        int bus, trim, ssd;
        bool removable, queueing;
        const char *vendor, *product, *revision, *serial, *fileSystem, *server;
    } const cases[] = {
        {"/etc/fstab", "/", DRIVE_FIXED, Disk(259, 0), 1, BusTypeNvme, 1, 1, false, false, "",
         "Samsung SSD 970 EVO 1TB", "2B2QEXE7", "  S467NX0M", "ext4", ""},
        {"/home/ann/a.jpg", "/home", DRIVE_FIXED, Disk(8, 0), 1, BusTypeSata, 0, 0, false, true, "ATA",
         "WDC WD40EFRX-68N", "0A82", "WD-WCC7K1234567", "ext4", ""},
        {"/mnt/my data/x", "/mnt/my data", DRIVE_FIXED, Disk(8, 0), 1, BusTypeSata, 0, 0, false, true, "ATA",
         "WDC WD40EFRX-68N", "0A82", "WD-WCC7K1234567", "ext4", ""},
        {"/media/usb/DCIM", "/media/usb", DRIVE_REMOVABLE, Disk(8, 16), 1, BusTypeUsb, 0, 0, true, false,
         "SanDisk", "Cruzer Blade", "", "4C530001", "vfat", ""},
        {"/srv/www", "/srv", DRIVE_FIXED, Disk(8, 32), 2, 0, 0, 0, false, false, "", "", "", "", "ext4", ""},
        {"/media/cdrom", "/media/cdrom", DRIVE_CDROM, Disk(11, 0), 1, BusTypeAtapi, -1, 0, true, false, "",
         "", "", "", "iso9660", ""},
        {"/tmp/x", "/tmp", DRIVE_RAMDISK, 0, 0, 0, -1, 0, false, false, "", "", "", "", "tmpfs", ""},
        {"/mnt/music/a.mp3", "/mnt/music", DRIVE_REMOTE, 0, 0, 0, -1, -1, false, false, "", "", "", "",
         "cifs", "nas"},
        {"/mnt/lost/f", "/mnt/lost", DRIVE_FIXED, kUnknownDiskNumber, 0, 0, -1, -1, false, false, "", "", "",
         "", "ext4", ""},
        {"/proc/1", "/proc", DRIVE_NO_ROOT_DIR, 0, 0, 0, -1, 0, false, false, "", "", "", "", "proc", ""},
    };
    // Each case checks every field; all volumes share one statvfs answer, hence the fixed sizes
    // below.
    for (const auto& c : cases) {
        const TDiskInfo d = info(c.path);
        // Placed after the read, the trace still names the path in every failing check that
        // follows.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(d.Drive, c.drive);
        EXPECT_EQ(d.DriveType, c.driveType);
        EXPECT_TRUE(d.Mounted);
        EXPECT_EQ(d.DiskNumber, c.disk);
        EXPECT_EQ(d.DiskExtents, c.extents);
        EXPECT_EQ(d.BusType, c.bus);
        EXPECT_EQ(d.Trim, c.trim);
        EXPECT_EQ(IsSSD(d), c.ssd);
        EXPECT_EQ(d.Removable, c.removable);
        EXPECT_EQ(d.CommandQueueing, c.queueing);
        EXPECT_EQ(d.VendorId, c.vendor);
        EXPECT_EQ(d.ProductId, c.product);
        EXPECT_EQ(d.ProductRevision, c.revision);
        EXPECT_EQ(d.SerialNumber, c.serial);
        EXPECT_EQ(d.FileSystem, c.fileSystem);
        EXPECT_EQ(d.Server, c.server);
        EXPECT_EQ(d.TotalBytes, 4096000u);
        EXPECT_EQ(d.FreeBytes, 1024000u);
    }
    // The read-only mount, and the cluster geometry from the disk's logical blocks.
    EXPECT_TRUE(info("/mnt/my data").ReadOnly);
    EXPECT_FALSE(info("/home").ReadOnly);
    EXPECT_EQ(info("/home").BytesPerSector, 4096u);
    EXPECT_EQ(info("/home").SectorsPerCluster, 1u);
    // "/" has 512-byte sectors and 8 per cluster, a 4096-byte cluster: 4096000 / 4096 = 1000
    // clusters in all and 1024000 / 4096 = 250 free. "/home" reaches the same 4096 bytes with one
    // 4096-byte sector.
    EXPECT_EQ(info("/").BytesPerSector, 512u);
    EXPECT_EQ(info("/").SectorsPerCluster, 8u);
    EXPECT_EQ(info("/").TotalClusters, 1000u);
    EXPECT_EQ(info("/").FreeClusters, 250u);
}

// "/mnt/my data2" must not match "/mnt/my data" by its prefix, a second mount on "/home" must win
// over the first, and "/homework" must fall to "/".
TEST_F(DiskInfoTest, MountsMatchWholeComponentsAndTheLastMountOnAPoint) {
    fake.Mount("/mnt/my data2", "/dev/sdb1", "vfat", 8, 17);
    fake.Mount("/home", "/dev/sdb1", "exfat", 8, 17); // mounted over the first /home
    // The mount names 8:17, but the number expected is the disk's, Disk(8, 16).
    EXPECT_EQ(info("/mnt/my data2/a").DiskNumber, Disk(8, 16));
    EXPECT_EQ(info("/mnt/my data/a").DiskNumber, Disk(8, 0));
    // The ".." is resolved before the mount is looked up.
    EXPECT_EQ(info("/mnt/my data/../my data2/a").Drive, "/mnt/my data2");
    EXPECT_EQ(info("/home/x").FileSystem, "exfat");
    EXPECT_EQ(info("/homework").Drive, "/");
}

TEST_F(DiskInfoTest, WarningsOfEachFailedQuestion) {
    // The disk of this volume is not in sysfs: no descriptor, no extents, a disk of its own.
    const TDiskInfo lost = info("/mnt/lost");
    EXPECT_EQ(lost.DiskNumber, kUnknownDiskNumber);
    // The three failed questions of a disk missing from sysfs, in the order they are asked; the
    // last entry is the trim question's.
    EXPECT_EQ(warnings(), QStringList({"Ln:599", "Ln:626", "Ln:474"}));
    const QStringList all = log.Entries();
    EXPECT_TRUE(all.last().contains("Fct:\"RetriveTrim\""));
    EXPECT_TRUE(all.last().contains("Desc: Error Getting Disk Info. RetriveTrim Method 1"));
    EXPECT_TRUE(all.last().contains("Dump: \"Volume=/mnt/lost\""));

    // A share that stopped answering: not mounted, no sizes, no SSD answer.
    fake.Mount("/mnt/dead", "//gone/x", "cifs", 0, 41);
    // A stat answering EIO makes the volume count as not mounted, with no sizes or file system,
    // while the type still comes from the mount table.
    fake.SetStat("/mnt/dead", {EIO});
    const TDiskInfo dead = info("/mnt/dead/f");
    EXPECT_FALSE(dead.Mounted);
    EXPECT_EQ(dead.DriveType, DRIVE_REMOTE);
    EXPECT_EQ(dead.TotalBytes, 0u);
    EXPECT_EQ(dead.FileSystem, "");
    EXPECT_EQ(IsSSD(dead), 0);
    EXPECT_EQ(warnings().last(), "Ln:699");

    // Without a mount table nothing is asked: the initial values stay.
    fake.write("proc/self/mountinfo", "");
    // With the mount table gone, the fields keep their initial values: type 0, Mounted true, Trim
    // -1, and the asked path as drive.
    QFile::remove(fake.root("proc/self/mountinfo"));
    const TDiskInfo none = info("/home");
    EXPECT_EQ(none.DriveType, 0);
    EXPECT_TRUE(none.Mounted);
    EXPECT_EQ(none.Trim, -1);
    EXPECT_EQ(none.Drive, "/home");
    EXPECT_EQ(warnings().last(), "Ln:785");
}

TEST_F(DiskInfoTest, VolumeSerialAndLabel) {
    // libblkid reads the volume itself when it may.
    fake.write("dev/dm-0", SwapImage(QByteArray::fromHex("1b4e28ba2fa111d2883f0016d3cca427"), "Photos"));
    // The image on the device answers first; once it is removed the next sources answer.
    TDiskInfo d = info("/srv");
    EXPECT_EQ(d.VolumeSerial, 0x1B4E28BAu);
    EXPECT_EQ(d.VolumeName, "Photos");
    // Else udev's own probe, else the file-system id.
    QFile::remove(fake.root("dev/dm-0"));
    d = info("/srv");
    EXPECT_EQ(d.VolumeSerial, 0x0D6F2C1Eu);
    EXPECT_EQ(d.VolumeName, "data");
    fake.SetUdev(8, 17, {{"ID_FS_UUID", "ABCD-12EF"}});
    // The udev UUID read as hex with its dash dropped: "ABCD-12EF" gives 0xABCD12EF.
    EXPECT_EQ(info("/media/usb").VolumeSerial, 0xABCD12EFu);
    EXPECT_EQ(info("/home").VolumeSerial, 0x5EEDu);
}

// The order the cases show: not mounted, CD and RAM disks answer 0; then a known TRIM answer
// decides alone; then rotational 0 answers 1; then the model's words in any case; then "SSD" in
// the file system's name, case respected; else -1.
TEST(DiskInfo, IsSSDRules) {
    struct {
        bool mounted;
        int driveType, trim, rotational;
        const char *product, *fileSystem;
        int answer;
    } const cases[] = {
        {false, DRIVE_FIXED, 1, 0, "SSD", "", 0},
        {true, DRIVE_CDROM, 1, 0, "SSD", "", 0},
        {true, DRIVE_RAMDISK, -1, 0, "", "", 0},
        {true, DRIVE_FIXED, 0, 0, "Solid disk", "", 0}, // the TRIM answer decides alone
        {true, DRIVE_FIXED, 1, 1, "", "", 1},
        {true, DRIVE_FIXED, -1, 0, "", "", 1},           // then the rotational flag
        {true, DRIVE_FIXED, -1, 1, "fast ssd 1", "", 1}, // then the model words, in any case
        {true, DRIVE_REMOVABLE, -1, -1, "Acme Solid", "", 1},
        {true, DRIVE_REMOTE, -1, -1, "nvme box", "", 1},
        {true, DRIVE_FIXED, -1, -1, "WDC WD40", "myssdfs", -1}, // the file system's "SSD" respects case
        {true, DRIVE_FIXED, -1, -1, "WDC WD40", "SSDFS", 1},
        {true, DRIVE_FIXED, -1, -1, "", "", -1},
    };
    for (const auto& c : cases) {
        TDiskInfo d;
        d.Mounted = c.mounted;
        d.DriveType = c.driveType;
        d.Trim = c.trim;
        d.Rotational = c.rotational;
        d.ProductId = c.product;
        d.FileSystem = c.fileSystem;
        EXPECT_EQ(IsSSD(d), c.answer) << c.product << " " << c.fileSystem;
    }
}

TEST(DiskInfo, NameTables) {
    const std::pair<int, const char*> drives[] = {
        {0, "??? (Type 0)"}, {1, "??? (Type 1)"}, {2, "REMOVABLE"},    {3, "FIXED"},        {4, "REMOTE"},
        {5, "CDROM"},        {6, "RAMDISK"},      {7, "??? (Type ?)"}, {-1, "??? (Type ?)"}};
    for (const auto& [value, text] : drives)
        EXPECT_EQ(DriveTypeName(value), text) << value;
    const std::pair<int, const char*> buses[] = {
        {0, "Unknown bus"}, {1, "SCSI bus"},  {2, "ATAPI bus"},    {3, "FIXED bus"},    {4, "IEEE-1394 bus"},
        {5, "SSA bus"},     {6, "Fibre bus"}, {7, "USB bus"},      {8, "RAID bus"},     {9, "iSCSI bus"},
        {10, "SAS bus"},    {11, "SATA bus"}, {12, "Unknown bus"}, {17, "Unknown bus"}, {-1, "Unknown bus"}};
    // 12, 17 and -1 fall outside the table and answer "Unknown bus".
    for (const auto& [value, text] : buses)
        EXPECT_EQ(BusTypeName(value), text) << value;
}

TEST(DiskInfo, BusTypeOfUdev) {
    struct {
        TUdevProperties properties;
        const char* disk;
        int bus;
    } const cases[] = {
        {{{"ID_BUS", "ata"}, {"ID_ATA_SATA", "1"}}, "sda", BusTypeSata},
        {{{"ID_BUS", "ata"}, {"ID_PATH", "pci-0000:00:1f.2-ata-1"}}, "sda", BusTypeSata},
        {{{"ID_BUS", "ata"}}, "hda", BusTypeAta},
        {{{"ID_BUS", "ata"}, {"ID_CDROM", "1"}}, "sr0", BusTypeAtapi},
        {{{"ID_BUS", "usb"}}, "sdb", BusTypeUsb},
        {{{"ID_PATH", "pci-0000:00:14.0-usb-0:2:1.0-scsi-0:0:0:0"}, {"ID_BUS", "scsi"}}, "sdb", BusTypeUsb},
        {{{"ID_BUS", "scsi"}, {"ID_PATH", "pci-0000:03:00.0-sas-0x5000c500a1b2c3d4-lun-0"}},
         "sdc",
         BusTypeSas},
        {{{"ID_BUS", "scsi"}, {"ID_PATH", "ip-10.0.0.2:3260-iscsi-iqn.x-lun-1"}}, "sdd", BusTypeiScsi},
        {{{"ID_BUS", "scsi"}}, "sde", BusTypeScsi},
        {{{"ID_BUS", "ieee1394"}}, "sdf", BusType1394},
        {{}, "nvme0n1", BusTypeNvme},
        {{}, "md0", BusTypeRAID},
        {{}, "mmcblk0", BusTypeSd},
        {{}, "vda", BusTypeVirtual},
        {{}, "loop0", 0},
    };
    // ID_ATA_SATA or an "-ata-" path makes ATA SATA; a USB or SAS part of ID_PATH wins over ID_BUS
    // scsi; with no properties the disk's name decides, and loop0 gets 0.
    for (const auto& c : cases)
        EXPECT_EQ(BusTypeOfUdev(c.properties, c.disk), c.bus) << c.disk;
}

TEST(DiskInfo, NetworkServers) {
    struct {
        const char *type, *source, *target, *path, *server;
    } const cases[] = {
        {"cifs", "//nas/music", "/mnt/music", "/mnt/music/a", "nas"},
        {"smb3", "//NAS2/x", "/mnt/x", "/mnt/x", "NAS2"},
        {"nfs4", "files.lan:/export/home", "/net", "/net/a", "files.lan"},
        {"fuse.sshfs", "ann@box:/home/ann", "/mnt/box", "/mnt/box/a", "box"},
        {"fuse.gvfsd-fuse", "gvfsd-fuse", "/run/user/1000/gvfs",
         "/run/user/1000/gvfs/smb-share:server=nas,share=music/a", "nas"},
        {"fuse.gvfsd-fuse", "gvfsd-fuse", "/run/user/1000/gvfs", "/run/user/1000/gvfs", ""},
        {"ext4", "/dev/sda1", "/", "/a", ""},
    };
    // The server comes from the source (after "//", before ":" or after "@"), or for gvfs from
    // "server=" in the path; the gvfs root itself and a local ext4 mount give none.
    for (const auto& c : cases) {
        TMountEntry m;
        m.FsType = c.type;
        m.Source = c.source;
        m.Target = c.target;
        // Only the ext4 case is marked local, so its empty answer is the local rule's.
        m.Network = QString(c.type) != "ext4";
        EXPECT_EQ(NetworkServerOf(m, c.path), c.server) << c.source;
    }
}

TEST(DiskInfo, ThisMachineAnswersWithoutFailing) {
    // Holds the log entries of this read so they stay out of the process's own log.
    TTestLog log;
    const TDiskInfo root = GetDiskInfo("/");
    EXPECT_EQ(root.Drive, "/");
    EXPECT_TRUE(root.Mounted);
    EXPECT_GT(root.TotalBytes, 0u);
}
